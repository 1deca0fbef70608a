// Locks that only their owner can hold: a lock file inside the directory a
// run works on, created 0600 by the running user, never followed through a
// link, waited for with a time limit and removed when released. Uses
// nothing of the programs.
#ifndef VELTO_LOCKFILE_H
#define VELTO_LOCKFILE_H

#include <stddef.h>

// Results of lock_file_take.
enum {
    kLockTaken = 0,
    kLockCannotOpen = 1,  // the lock file cannot be created or opened (errno set)
    kLockRefused = 2,     // it is a link, not a regular file, or not only ours
    kLockTimedOut = 3,    // another process held it for the whole time limit
    kLockFailed = 4,      // the lock call itself failed (errno set)
};

// A lock taken by lock_file_take; released (the file removed, then closed)
// when it goes out of scope or by lock_file_release.
struct t_lock_file {
    int fd = -1;
    char path[1100] = "";
    t_lock_file() = default;
    t_lock_file(const t_lock_file &) = delete;
    t_lock_file &operator=(const t_lock_file &) = delete;
    ~t_lock_file();
};

// Seconds a run waits for a held lock: VELTO_LOCK_TIMEOUT when it is a
// plain decimal number of up to 9 digits (0: without end), else 3600.
unsigned lock_timeout_seconds(void);

// Open (creating it with mode 0600) the lock file dir + name, where dir is
// empty or ends in a separator, and take an exclusive lock on it into
// *lock (whose path is set whatever the result; its descriptor is closed
// on exec). When another process holds it, waiting(path, arg) is called
// once (a message saying what the run waits for), then the lock is tried
// again until it is free or timeout seconds have passed (0: no limit).
// Returns a kLock* result.
int lock_file_take(const char *dir, const char *name, unsigned timeout,
                   void (*waiting)(const char *path, void *arg), void *arg, t_lock_file *lock);

// Remove the lock file while it is still held, then release the lock.
// Nothing happens when no lock is held.
void lock_file_release(t_lock_file *lock);

#endif
