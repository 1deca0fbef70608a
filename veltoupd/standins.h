// Stand-ins for the package reader, the mirror scan and the RAR reader until
// they land; replaced, not kept.
#ifndef VELTO_VELTOUPD_STANDINS_H
#define VELTO_VELTOUPD_STANDINS_H

#include <stdint.h>

#include "update.h"

enum { kLevelInc = 1, kLevelBase = 2, kLevelApp = 4 };

void ScanUpdates(const char *dir, int verbose);
unsigned UpdateLevelNeeded(unsigned level, const t_act_ver *act, const t_upd_info *inc,
                           const t_upd_info *mod, const t_upd_info *app, const char **version_out,
                           unsigned *app_build_out);

struct t_rar_arch;
int rar_open(int fd, t_rar_arch **h);
int rar_next_file(t_rar_arch *h, char *name);
int rar_extract_current(t_rar_arch *h, int out);
int rar_close(t_rar_arch *h);

#endif
