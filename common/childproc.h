// Waiting for a program started with fork and exec.
#ifndef VELTO_CHILDPROC_H
#define VELTO_CHILDPROC_H

#include <sys/types.h>

// Exit status a forked child uses when its program cannot be started.
enum { kChildExecFailed = 253 };

// Wait for the child pid to end, retrying interrupted waits. Returns its exit
// status (0 to 255), or -1 when waiting failed, the child was ended by a
// signal, or it exited with kChildExecFailed (its program did not start).
int wait_child(pid_t pid);

#endif
