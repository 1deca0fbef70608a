// The state of one update run that several units share: the command line,
// the installed state and the packages the mirror scan chose. Records only;
// uses the version file's and the package reader's records.
#ifndef VELTO_VELTOUPD_RUN_STATE_H
#define VELTO_VELTOUPD_RUN_STATE_H

#include <stdint.h>

#include "package.h"
#include "version_file.h"

// Printed over a progress line (a package or entry name) to clear it.
const char kProgressErase[] = "\r                       \r";

// The parsed command line.
struct t_parms {
    char mirror[1024];     // mirror directory, ends in a separator unless empty
    char directory[1024];  // installation directory, likewise
    uint32_t level;        // kModeFull or kModeMinimal
    int32_t no_setup;
    int32_t do_update;
    int32_t show_retvals;
    int32_t help;
    int32_t force;
    int32_t no_signature;  // recorded; nothing verifies signatures
    int32_t dir_given;     // directory named on the command line
};

extern char this_file[1024];                  // path the program was started by
extern char oddelovac[2];                     // path separator appended by chkslash
extern t_parms parms;                         // this run's command line
extern t_act_ver act_ver;                     // the installation as velto.ver records it
extern t_upd_info inc_ver, mod_ver, app_ver;  // packages the mirror scan chose

#endif
