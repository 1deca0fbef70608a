#include "lockfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/velto-lock-XXXXXX";
        path = mkdtemp(tmpl);
        path += "/";
    }
    ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
};

struct Take {
    int result;
    int waited = 0;
    t_lock_file lock;
};

void CountWait(const char *, void *arg) {
    ++*static_cast<int *>(arg);
}

void TakeLock(Take *t, const std::string &dir, unsigned timeout) {
    t->result = lock_file_take(dir.c_str(), ".test.lock", timeout, CountWait, &t->waited, &t->lock);
}

// What stands under the lock file's name before the run; every one of them
// is refused and left as it was.
TEST(LockFile, AnythingButOurOwnRegularFileIsRefused) {
    struct Case {
        const char *what;
        void (*plant)(const std::string &lock, const std::string &other);
        bool needs_root;
    };
    const Case cases[] = {
        {"link to a file",
         [](const std::string &lock, const std::string &other) {
             ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
         },
         false},
        {"dangling link",
         [](const std::string &lock, const std::string &) {
             ASSERT_EQ(symlink("/nonexistent-velto/x", lock.c_str()), 0);
         },
         false},
        {"directory",
         [](const std::string &lock, const std::string &) {
             ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
         },
         false},
        {"fifo",
         [](const std::string &lock, const std::string &) {
             ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
         },
         false},
        {"hard link",
         [](const std::string &lock, const std::string &other) {
             ASSERT_EQ(link(other.c_str(), lock.c_str()), 0);
         },
         false},
        {"another user's file",
         [](const std::string &lock, const std::string &) {
             UniqueFd fd(open(lock.c_str(), O_CREAT | O_WRONLY, 0600));
             ASSERT_EQ(fchown(fd.get(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir dir;
        std::string other = dir.path + "other";
        UniqueFd keep(open(other.c_str(), O_CREAT | O_WRONLY, 0644));
        c.plant(dir.path + ".test.lock", other);
        Take t;
        TakeLock(&t, dir.path, 1);
        EXPECT_EQ(t.result, kLockRefused);
        EXPECT_EQ(t.lock.fd, -1);
        EXPECT_EQ(t.waited, 0);
        EXPECT_EQ(std::string(t.lock.path), dir.path + ".test.lock");
        struct stat planted;
        EXPECT_EQ(lstat(t.lock.path, &planted), 0) << "what was planted is left";
        struct stat st;
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_size, 0);
    }
}

TEST(LockFile, CreatedOwnerOnlyWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        mode_t old = umask(mask);
        Take t;
        TakeLock(&t, dir.path, 1);
        umask(old);
        ASSERT_EQ(t.result, kLockTaken);
        struct stat st;
        ASSERT_EQ(stat(t.lock.path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        // Released, the file is gone; a leftover of a killed run is taken.
        lock_file_release(&t.lock);
        EXPECT_NE(stat(t.lock.path, &st), 0);
        UniqueFd(open(t.lock.path, O_CREAT | O_WRONLY, 0644));
        Take again;
        TakeLock(&again, dir.path, 1);
        EXPECT_EQ(again.result, kLockTaken);
        EXPECT_EQ(again.waited, 0);
        ASSERT_EQ(stat(t.lock.path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// A lock held by another process: waited for, said once, and given up
// after the time limit; released in time, taken.
TEST(LockFile, HeldLockIsWaitedForUpToTheLimit) {
    struct Case {
        int hold_ms;
        unsigned timeout;
        int result;
    };
    const Case cases[] = {{3000, 1, kLockTimedOut}, {500, 10, kLockTaken}, {500, 0, kLockTaken}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hold_ms);
        TempDir dir;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((dir.path + ".test.lock").c_str(), O_RDWR | O_CREAT, 0600);
            flock(fd, LOCK_EX);
            (void)!write(ready[1], "x", 1);
            usleep(static_cast<useconds_t>(c.hold_ms) * 1000);
            _exit(0);
        }
        char x;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
        time_t start = time(nullptr);
        Take t;
        TakeLock(&t, dir.path, c.timeout);
        EXPECT_EQ(t.result, c.result);
        EXPECT_EQ(t.waited, 1);
        if (c.result == kLockTimedOut) {
            EXPECT_LE(time(nullptr) - start, 2);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
    }
}

TEST(LockFile, TimeoutComesFromTheEnvironment) {
    const struct {
        const char *value;
        unsigned seconds;
    } cases[] = {
        {nullptr, 3600},       {"0", 0},    {"15", 15}, {"", 3600}, {"-1", 3600}, {"12x", 3600},
        {"99999999999", 3600}, {" 5", 3600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("VELTO_LOCK_TIMEOUT", c.value, 1);
        else
            unsetenv("VELTO_LOCK_TIMEOUT");
        EXPECT_EQ(lock_timeout_seconds(), c.seconds);
    }
    unsetenv("VELTO_LOCK_TIMEOUT");
}

}  // namespace
