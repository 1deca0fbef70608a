// Running the installation's update applier once.
#ifndef VELTO_INSTALL_LAUNCH_H
#define VELTO_INSTALL_LAUNCH_H

// Run dir + "veltoupd" with the arguments packagedir + "mirror/" ("mirror/"
// when packagedir is "./"; it ends in "/") and "-update", its output
// discarded, and wait for it.
// Returns its exit status (0 to 255), or -1 when it could not be started
// (fork or exec failed, a path too long) or was ended by a signal.
int try_to_update(const char *dir, const char *packagedir);

#endif
