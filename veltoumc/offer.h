// veltoumc: what the server's index offers of the virus database: the
// newest one, how old it is by its date, and the file that tells it to the
// update script (--offer). Uses index, messages, texts.h and common/.
#ifndef VELTO_VELTOUMC_OFFER_H
#define VELTO_VELTOUMC_OFFER_H

#include "index.h"

// The newest virus database the server's index offers: its incremental
// update when that is above its base module, else its base module; null
// when it offers neither.
const t_nup *newest_database(void);

// The days from the date text (YYYY-MM-DD) to now_seconds (time()), the
// day itself 0. Returns 0 and sets *days, or -1 when the date does not
// read so.
int database_age_days(const char *date, long long now_seconds, int *days);

// Replace the file at path with what newest_database gives, as the lines
// "version=", "build=" and "date=" (none when nothing is offered). Returns
// 0, or -1 (reported) when it cannot be written.
int write_offer(const char *path);

// Warn when the newest database offered is more than max_days old, or its
// date cannot be read.
void warn_old_offer(int max_days, long long now_seconds);

#endif
