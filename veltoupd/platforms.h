// Process start, directory erasing, the installation lock and the checks of
// who may write to the installation and the mirror: the few places where
// the update applier talks to the operating system directly. Uses common/
// and the run state's path separator.
#ifndef VELTO_VELTOUPD_PLATFORMS_H
#define VELTO_VELTOUPD_PLATFORMS_H

// Mode of spawnlp: start the program and wait for its end.
enum { kSpawnWait = 1 };

// Start program (its path, not searched in PATH) with the single argument
// arg and wait for it. Standard output is flushed first. Returns the exit
// status (0 to 255), or -1 when mode is not kSpawnWait, terminator is not
// null, the start failed, the program exited with 253 (what a child whose
// exec failed exits with) or it was ended by a signal.
int spawnlp(int mode, const char *program, const char *arg, const char *terminator);

// As spawnlp, starting program only when, right before it is started, its
// path names the very file expect describes (device and inode; a link or
// another file in its place is not started: -1).
struct stat;
int SpawnVerified(const char *program, const char *arg, const struct stat *expect);

// Unlink every entry of dir (joined with the path separator) that is not a
// directory; subdirectories are left alone. When remove is set, rmdir dir
// afterwards, which fails silently where something is left. A directory
// that cannot be opened is only rmdir'ed.
void EraseDirectory(const char *dir, int remove);

// Whether the installation directory dir may be updated: not when group or
// others may write to it (they could plant what root then installs or
// runs) or when it belongs to a user other than the running one or root.
// Returns 0 (also when dir cannot be looked at), or 102 after naming dir
// on standard error.
int CheckInstallDirectory(const char *dir);

// Whether the update run may install from path, the mirror directory or a
// package in it: when users other than the running one and root may write
// to it (its mode, or another owner), they could plant what root installs.
// With signatures_checked that is only told (a warning on standard error,
// for the directory: the signatures protect it); without, the run is
// refused. Returns 0 (also when path cannot be looked at, which the scan
// and the package reader report), or 112 after naming path, its mode and
// its owner on standard error.
int CheckMirrorWriters(const char *path, bool is_directory, bool signatures_checked);

// The lock file of an installation directory.
extern const char kInstallLock[];

// Hold an exclusive lock on the installation directory dir until the
// process ends: on its lock file dir + kInstallLock, created 0600 when
// missing and removed at the end. While another update run holds it, say so on standard error and
// wait, up to lock_timeout_seconds(). Returns 0, or -1 after a message on
// standard error when the lock file cannot be opened, is refused (a link,
// not a regular file, another user's) or stayed held too long.
int LockInstallDirectory(const char *dir);

#endif
