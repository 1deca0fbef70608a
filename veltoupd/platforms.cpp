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
#include "lockfile.h"
#include "report.h"
#include "retvals.h"
#include "run_state.h"
#include "writers.h"

const char kInstallLock[] = ".veltoupd.lock";

namespace {

// Start program with arg and wait; with expect set, the child starts it only
// when the path still names that very file (device and inode, not a link).
int Spawn(const char *program, const char *arg, const struct stat *expect) {
    // The child inherits our buffers: flushed now, our progress lines come
    // before the setup program's output and are not printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        struct stat now;
        if (expect && (lstat(program, &now) != 0 || !S_ISREG(now.st_mode) ||
                       now.st_dev != expect->st_dev || now.st_ino != expect->st_ino))
            _exit(kChildExecFailed);
        execl(program, program, arg, static_cast<char *>(nullptr));
        _exit(kChildExecFailed);
    }
    return wait_child(pid);
}

}  // namespace

int spawnlp(int mode, const char *program, const char *arg, const char *terminator) {
    if (mode != kSpawnWait || terminator != nullptr) return -1;
    return Spawn(program, arg, nullptr);
}

int SpawnVerified(const char *program, const char *arg, const struct stat *expect) {
    return Spawn(program, arg, expect);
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

int CheckInstallDirectory(const char *dir) {
    struct stat st;
    // What cannot be looked at is left to the lock and velto.ver (109).
    if (stat(dir, &st) != 0) return 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Report(kMsgDirWritable, dir);
        return kRetSaveError;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        Report(kMsgDirForeignOwner, dir);
        return kRetSaveError;
    }
    return 0;
}

int CheckMirrorWriters(const char *path, bool is_directory, bool signatures_checked) {
    struct stat st;
    if (stat(path, &st) != 0 || !others_may_write(&st)) return 0;
    char who[kModeOwnerTextSize];
    describe_mode_and_owner(&st, who, sizeof who);
    if (!signatures_checked) {
        Report(kMsgMirrorWritable, path, who);
        return kRetNotSigned;
    }
    if (is_directory) Report(kMsgMirrorWritableSigned, path, who);
    return 0;
}

namespace {

void SayWaiting(const char *path, void *) {
    Report(kMsgLockWaiting, path);
}

}  // namespace

int LockInstallDirectory(const char *dir) {
    // Held for the rest of the process, and released (its file removed) as
    // the process ends. Its descriptor is closed on exec, so a setup
    // program does not carry it.
    static t_lock_file lock;
    if (lock.fd >= 0) return 0;
    unsigned timeout = lock_timeout_seconds();
    int r = lock_file_take(dir, kInstallLock, timeout, SayWaiting, nullptr, &lock);
    if (r == kLockTaken) return 0;
    if (r == kLockRefused)
        Report(kMsgLockRefused, lock.path);
    else if (r == kLockTimedOut)
        Report(kMsgLockTimedOut, lock.path, timeout);
    else
        ReportPathError(lock.path);
    return -1;
}
