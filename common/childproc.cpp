#include "childproc.h"

#include <errno.h>
#include <sys/wait.h>

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == kChildExecFailed ? -1 : code;
}
