// The environment upgrade: an environment package's RAR payload unpacked
// into a work directory, then its setup program run or its inner archive
// extracted. Uses the package reader, the RAR reader, platforms and the run
// state (separator, progress line).
#ifndef VELTO_VELTOUPD_ENVIRONMENT_H
#define VELTO_VELTOUPD_ENVIRONMENT_H

#include "version_file.h"

// Install the environment package at path package into dir: unpack its RAR
// payload below dir + "veltoupd.$$$", then run the setup program named
// setup_program there with " /batch_update=\"dir\"", or, when setup_program
// is null or empty, extract the inner archive "data1.dat" into dir. The
// work directory is erased afterwards. On success act's app_build is set to
// the package's. Returns 0, 100, 101, 102, 103 (setup program not started,
// killed or exited with 253), 104 (it exited with another non-zero status)
// or 111.
int UpdateApp(const char *package, const char *setup_program, const char *dir, t_act_ver *act);

// Extract every file entry of the RAR archive at path archive into
// destination (ending in a separator), each under its stored name. Returns
// 0, 100 (archive unreadable), 101 (archive damaged) or 102 (an output
// could not be written, or its name would leave the destination).
int ExtractRar(const char *archive, const char *destination);

// As ExtractRar, for the archive that begins at the current offset of the
// open descriptor fd and runs to the end of its file.
int ExtractRarAt(int fd, const char *destination);

// The return value for a RAR reader status: 0 and 1 give 0, 21 gives 100,
// 4 gives 102, any other 101.
int arch2upd(int status);

#endif
