// Process start, directory erasing and the installation lock: the few places
// where the update applier talks to the operating system directly. Uses
// common/ and the run state's path separator.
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

// Unlink every entry of dir (joined with the path separator) that is not a
// directory; subdirectories are left alone. When remove is set, rmdir dir
// afterwards, which fails silently where something is left. A directory
// that cannot be opened is only rmdir'ed.
void EraseDirectory(const char *dir, int remove);

// Hold an exclusive advisory lock on the installation directory dir until
// the process ends, waiting while another update run holds it. No file is
// created. Returns 0, or -1 when dir cannot be opened or locked.
int LockInstallDirectory(const char *dir);

#endif
