// What an update run can do: the planning rule over the installed state and
// the mirror's packages, the mirror scan that chooses those packages, and the
// information display. Uses the package reader, velto.ver and the run state.
#ifndef VELTO_VELTOUPD_PLAN_H
#define VELTO_VELTOUPD_PLAN_H

#include "package.h"
#include "run_state.h"
#include "version_file.h"

// The level asked for on the command line.
enum {
    kModeMinimal = 1,  // the database and what it needs
    kModeFull = 2,     // also the optional environment upgrade
};

// Bits of the update level.
enum {
    kLevelInc = 1,   // install the incremental update (inc_ver)
    kLevelBase = 2,  // install the base module (mod_ver)
    kLevelApp = 4,   // upgrade the environment (app_ver)
};

// How the mirror's incremental update stands to the installation and to
// the mirror's base module.
enum {
    kIncNotNewer,    // not above the installed build: nothing to do
    kIncApplies,     // rests on the installed base module
    kIncWithBase,    // rests on the mirror's base module, which goes in first
    kIncSuperseded,  // rests on another base module, but the mirror's is as new
    kIncWrongBase,   // rests on a base module the mirror does not hold
    kIncBaseTooOld,  // rests on the mirror's base module, below the installed build
};

// Where the incremental update inc stands (kInc*) for the installed state
// act and the mirror's base module mod. Only kIncApplies and kIncWithBase
// are installed: a base module below the installed build is never put in
// as a prerequisite, so a mirror that lacks the right one cannot lower the
// installation. Builds are compared unsigned.
int FitIncremental(const t_act_ver *act, const t_upd_info *inc, const t_upd_info *mod);

// The update level for the installed state act and the mirror's chosen
// packages inc, mod and app; level is kModeFull or kModeMinimal. Builds are
// compared unsigned. *version_out (when not null) receives the version text
// the plan leads to, or "" without a database step; *app_build_out receives
// app's app_build only when kLevelApp is in the result.
unsigned UpdateLevelNeeded(unsigned level, const t_act_ver *act, const t_upd_info *inc,
                           const t_upd_info *mod, const t_upd_info *app, const char **version_out,
                           unsigned *app_build_out);

// When the mirror's incremental update is newer than what the plan reaches
// but cannot be installed (kIncWrongBase, kIncBaseTooOld), name it and the
// base module it needs in one line on standard error. Returns 1 then, else 0.
int ReportRefusedIncremental(const t_act_ver *act, const t_upd_info *inc, const t_upd_info *mod);

// Read the header of every package (a regular file whose name ends in
// ".nup", any case) in dir, which ends in a separator, and keep the last
// incremental update in inc_ver, the last base module in mod_ver and the last
// environment package for act_ver's platform and language in app_ver. With
// verbose set the package table is printed, otherwise a progress line whose
// last name is left for the caller to erase. A dir that cannot be opened or
// read, and a package that cannot be opened or read, are named with the
// reason on standard error; the scan goes on as without them.
void ScanUpdates(const char *dir, int verbose);

// Handle the directory entry name of dir as a package: print its name and,
// as ScanUpdates describes, its table line or its fault, and keep it when it
// is usable.
void ScanNupInfo(const char *dir, const char *name, int verbose);

// Show the installed state, the mirror's packages (cmd->mirror) and what
// can be updated at cmd->level;
// an incremental update the mirror cannot install is named on standard
// error (ReportRefusedIncremental) and not offered. Returns 1 (nothing the
// mirror can install) or 4 (something to update).
int ShowInfo(const t_parms *cmd);

#endif
