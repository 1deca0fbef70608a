// veltoumc: the freshness of a signed index. A mirror remembers, in its
// index time file, when the newest signed index it accepted was signed, and
// refuses an index signed earlier: one a machine on the way, or a mirror
// upstream that stopped, plays again. Uses index_signature's record,
// messages and common/.
#ifndef VELTO_VELTOUMC_INDEX_FRESHNESS_H
#define VELTO_VELTOUMC_INDEX_FRESHNESS_H

#include <stddef.h>
#include <stdint.h>

#include "index_signature.h"

// The index time file in the mirror directory.
const char kIndexTimeFile[] = ".veltoumc.index-time";

// Results of check_index_freshness.
enum {
    kFreshOk = 0,           // fresh (recorded when newer and record is set)
    kFreshRefused = 1,      // older than the one accepted, or the file is refused: reported
    kFreshNotRecorded = 2,  // fresh, but the file could not be written: reported
};

// Seconds since 1970 as an administrator reads them, in UTC ISO 8601
// ("2026-12-19T00:14:45Z"), into out (size bytes); a time the calendar
// cannot show is written as its number.
void format_utc(int64_t seconds, char *out, size_t size);

// Check the index described by trust against the index time file of the
// mirror directory dir (ending in "/"): a signed index older than the
// newest one accepted is refused ("index of DATE is older than the one
// accepted on DATE"); a newer one is recorded when record is set (the file
// replaced in one step and flushed to disk). An unsigned index is taken as
// before, with a warning when a signed one was accepted earlier. A file
// that is a link, not a regular file, not the running user's or root's, or
// holds no timestamp is refused. Returns a kFresh* result.
int check_index_freshness(const char *dir, const t_index_trust *trust, bool record);

#endif
