#include "platforms.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childproc.h"
#include "fileutil.h"
#include "run_state.h"

int spawnlp(int mode, const char *program, const char *arg, const char *terminator) {
    if (mode != kSpawnWait || terminator != nullptr) return -1;
    // The child inherits our buffers: flushed now, our progress lines come
    // before the setup program's output and are not printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execl(program, program, arg, static_cast<char *>(nullptr));
        _exit(kChildExecFailed);
    }
    return wait_child(pid);
}

void EraseDirectory(const char *dir, int remove) {
    UniqueDir d(opendir(dir));
    if (d.valid()) {
        char path[1024];
        while (struct dirent *e = readdir(d.get())) {
            int n = snprintf(path, sizeof path, "%s%s%s", dir, oddelovac, e->d_name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
            struct stat st;
            if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) continue;
            unlink(path);
        }
    }
    if (remove) rmdir(dir);
}

int LockInstallDirectory(const char *dir) {
    // Kept open for the rest of the process: closing it ends the lock. It is
    // closed on exec, so a setup program does not carry it.
    static UniqueFd lock;
    if (lock.valid()) return 0;
    lock.reset(lock_directory(dir));
    return lock.valid() ? 0 : -1;
}
