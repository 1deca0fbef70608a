// The environment upgrade: an environment package's RAR payload unpacked
// into a work directory, then its setup program run or its inner archive
// installed as a staged upgrade. Uses the package reader, the RAR reader,
// the staged upgrade, the directory walk, platforms and the run state
// (separator, progress line).
#ifndef VELTO_VELTOUPD_ENVIRONMENT_H
#define VELTO_VELTOUPD_ENVIRONMENT_H

#include "package.h"
#include "version_file.h"

// An environment package checked before its step: CheckPayload's result,
// the header it read and the package kept open.
struct t_env_package {
    int result;
    t_upd_info rec;
    t_checked_payload checked;
};

// Install the environment package at path package into dir: unpack its RAR
// payload into a fresh work directory dir + "veltoupd.$$$" (a leftover is
// removed first, the new one is 0700), then run the setup program named
// setup_program there with " /batch_update=\"dir\"", or, when
// setup_program is null or empty, install the files of the inner archive
// "data1.dat" as a staged upgrade (staged.h): all of them extracted and
// checked first, then renamed into dir, put back if one rename fails. The
// work directory is erased afterwards, unless it keeps the staged upgrade's
// journal for the next run. On success act's app_build is set to the
// package's. Returns 0, 100, 101 (also for an archive without a single
// file), 102, 103 (setup program not started, killed or exited with 253),
// 104 (it exited with another non-zero status), 107 (a rename into dir
// failed and every file is as it was, or the next run completes what could
// not be: see CommitStaged) or 111. Until the first rename nothing in dir is
// changed.
int UpdateApp(const char *package, const char *setup_program, const char *dir, t_act_ver *act);

// UpdateApp for a package checked beforehand into *pkg (its result is the
// step's when it is not 0). Returns as UpdateApp.
int UpdateAppChecked(t_env_package *pkg, const char *setup_program, const char *dir,
                     t_act_ver *act);

// Finish an environment upgrade that a killed or failed run left in dir's
// work directory with its journal (CompleteStaged): when its new files are
// proven whole they are put in place, act's app_build is set to the
// package's and *touched to 1; otherwise the originals are put back and act
// is left as it is, for the upgrade to be planned again. A work directory
// without a journal is removed. Returns 0 (also when there is nothing to
// finish), 102 (dir too long) or 107.
int CompleteEnvironmentUpgrade(const char *dir, t_act_ver *act, int *touched);

// Extract every file entry of the RAR archive at path archive into the
// directory destination, each under its stored name (directories on the
// way must exist and are never followed through a link). Returns 0, 100
// (archive unreadable), 101 (archive damaged or without a file) or 102 (an
// output could not be written, or its name would leave the destination).
int ExtractRar(const char *archive, const char *destination);

// The return value for a RAR reader status: 0 and 1 give 0, 21 gives 100,
// 4 gives 102, any other 101.
int arch2upd(int status);

#endif
