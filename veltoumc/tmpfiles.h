// veltoumc's temporary files: where they go, their removal when the run is
// ended by a signal, and the removal of those left by earlier runs that
// were killed.
#ifndef VELTO_VELTOUMC_TMPFILES_H
#define VELTO_VELTOUMC_TMPFILES_H

#include <stddef.h>

// The directory for temporary files: $TMPDIR when set and not empty, else
// "/tmp"; trailing "/" removed ("" stands for the root).
const char *tmp_directory(void);

// Remember path (a file this run created) for removal on SIGINT, SIGTERM or
// SIGHUP. Returns 0, or -1 when the table is full or path too long (the file
// is then not removed on a signal).
int tmp_track(const char *path);

// Forget path (moved away or removed).
void tmp_untrack(const char *path);

// Remove the file path and forget it. Returns unlink()'s result.
int tmp_remove(const char *path);

// Make SIGINT, SIGTERM and SIGHUP remove the tracked files before they end
// the program as they would have; a signal that was ignored stays ignored.
//
void tmp_cleanup_on_signals(void);

// Does name follow this program's temporary name pattern ("veltoumcPID.tmp",
// "veltoumcPID_base.tmp", "veltoumcPID_inc.tmp", "veltoumcPID_nupNNN.tmp",
// each perhaps with a ".XXXXXX" suffix, and their signatures, the same with
// ".minisig" and perhaps ".XXXXXX" after it)? Returns the PID, or -1.
long tmp_name_pid(const char *name);

// Remove from dir the files of that pattern that belong to the running user
// and whose process is no longer alive. Returns the number removed, or -1
// when dir cannot be read.
int tmp_sweep_leftovers(const char *dir);

#endif
