// The update run: the planned steps in their order, and the database steps
// that put a base module or an incremental update live. Uses the plan, the
// environment upgrade, the package reader and the run state.
#ifndef VELTO_VELTOUPD_RUN_H
#define VELTO_VELTOUPD_RUN_H

#include "run_state.h"
#include "version_file.h"

// Perform the planned update steps for the command line cmd (its
// no_setup is set when "-force" overrides a refusal). Sets *touched to 1 when a step was
// attempted (never clears it). Returns 1, 2 or an error value; 105 also
// when the mirror's incremental update could not be planned (it needs a
// base module the mirror does not hold), after the steps that could.
int UpdateIt(t_parms *cmd, int *touched);

// Install the base-module package at path package into the installation
// directory dir (ending in a separator): its payload goes to "velto._00",
// which then replaces "velto.000". On success act's mod_build, build and
// version are set. Returns 0, the package reader's 100, 101, 102 or 111,
// 105 (does not fit the installed environment), 106 (not a base module) or
// 107 (the live file could not be replaced). On failure the live file is
// unchanged and the work file is gone.
int UpdateBase(const char *package, const char *dir, t_act_ver *act);

// The same for an incremental update: "veltoupd._00" replaces
// "veltoupd.000"; 105 when it rests on another base module than act's
// mod_build, 106 when it is not an incremental update. On success act's
// build and version are set.
int UpdateInc(const char *package, const char *dir, t_act_ver *act);

#endif
