#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fileutil.h"
#include "numparse.h"

namespace {

const unsigned kDefaultTimeout = 3600;
// How often a held lock is tried again.
const long kRetryNanoseconds = 100 * 1000 * 1000;

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 0 taken, 1 held by another process, -1 error.
int TryLock(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EWOULDBLOCK) return 1;
        if (errno != EINTR) return -1;
    }
}

// Whether path still names the file open on fd: a run that released the
// lock removed the file, and the lock on a removed file excludes nobody.
bool StillNamed(int fd, const char *path) {
    struct stat ours, named;
    return fstat(fd, &ours) == 0 && lstat(path, &named) == 0 && ours.st_dev == named.st_dev &&
           ours.st_ino == named.st_ino;
}

// Open the lock file at path as ours: 0 with *fd set, or a kLock* result.
int OpenOwn(const char *path, UniqueFd *fd) {
    // O_NOFOLLOW: a link planted under the name could send the creation
    // elsewhere or lend us a file another user controls. O_NONBLOCK: a FIFO
    // must not hang the open.
    fd->reset(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // A link gives ELOOP (FreeBSD: EMLINK), a directory EISDIR.
    if (!fd->valid())
        return errno == ELOOP || errno == EMLINK || errno == EISDIR ? kLockRefused
                                                                    : kLockCannotOpen;
    struct stat st;
    if (fstat(fd->get(), &st) != 0) return kLockCannotOpen;
    // Anybody who can make the file can hold it for ever: only a file of
    // our own counts. A hard link to another user's file fails the owner
    // test, one to another file of ours the link count.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) return kLockRefused;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd->get(), 0600) != 0) return kLockCannotOpen;
    return 0;
}

}  // namespace

t_lock_file::~t_lock_file() {
    lock_file_release(this);
}

unsigned lock_timeout_seconds(void) {
    const char *text = getenv("VELTO_LOCK_TIMEOUT");
    if (!text) return kDefaultTimeout;
    size_t digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9')
        digits++;
    // Up to 9 digits always fit: a longer value is no time limit of ours.
    uint32_t v = 0;
    if (digits == 0 || digits > 9 || text[digits] != '\0' || !parse_number32(text, &v, nullptr))
        return kDefaultTimeout;
    return v;
}

int lock_file_take(const char *dir, const char *name, unsigned timeout,
                   void (*waiting)(const char *path, void *arg), void *arg, t_lock_file *lock) {
    lock_file_release(lock);
    int n = snprintf(lock->path, sizeof lock->path, "%s%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof lock->path) {
        errno = ENAMETOOLONG;
        return kLockCannotOpen;
    }
    double deadline = Now() + timeout;
    bool said = false;
    for (;;) {
        UniqueFd fd;
        int r = OpenOwn(lock->path, &fd);
        if (r != 0) return r;
        r = TryLock(fd.get());
        while (r == 1) {
            if (!said && waiting) waiting(lock->path, arg);
            said = true;
            if (timeout != 0 && Now() >= deadline) return kLockTimedOut;
            struct timespec pause = {0, kRetryNanoseconds};
            nanosleep(&pause, nullptr);
            r = TryLock(fd.get());
        }
        if (r != 0) return kLockFailed;
        if (StillNamed(fd.get(), lock->path)) {
            lock->fd = fd.release();
            return kLockTaken;
        }
        // Released and removed by its holder while we waited: the next
        // holder locks the file under the name, so we try that one.
    }
}

void lock_file_release(t_lock_file *lock) {
    if (lock->fd < 0) return;
    // Removed while held, so that a run waiting on it sees it gone and
    // takes the new file: two runs never hold different files at once.
    if (StillNamed(lock->fd, lock->path)) unlink(lock->path);
    close(lock->fd);
    lock->fd = -1;
}
