#include "launch.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "childproc.h"
#include "helpfunc.h"

int try_to_update(const char *dir, const char *packagedir) {
    char program[1024], mirror[1024];
    // A package in the current directory names its mirror "mirror/", as the
    // applier has always been given it.
    if (strcmp(packagedir, "./") == 0) packagedir = "";
    if (!join_path(program, sizeof program, dir, "veltoupd") ||
        !join_path(mirror, sizeof mirror, packagedir, "mirror/"))
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Output is discarded through /dev/null rather than by closing the
        // descriptors: a closed 1 or 2 would be handed to the next file the
        // applier opens, and its messages would land in that file.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(kChildExecFailed);
        if (null_fd > 2) close(null_fd);
        execl(program, program, mirror, "-update", (char *)nullptr);
        _exit(kChildExecFailed);
    }
    return wait_child(pid);
}
