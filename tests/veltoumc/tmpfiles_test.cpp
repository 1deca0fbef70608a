// veltoumc's temporary files: TMPDIR, the name pattern, the sweep of files
// left by killed runs, and the removal on a signal.
#include "tmpfiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

std::string MakeTempDir() {
    char tmpl[] = "/tmp/velto-tmpfiles-XXXXXX";
    return mkdtemp(tmpl);
}

void Touch(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A process id that has just ended (and so belongs to no live process).
long DeadPid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST(TmpFiles, Directory) {
    const char *old = getenv("TMPDIR");
    std::string keep = old ? old : "";
    unsetenv("TMPDIR");
    EXPECT_STREQ(tmp_directory(), "/tmp");
    setenv("TMPDIR", "", 1);
    EXPECT_STREQ(tmp_directory(), "/tmp");
    setenv("TMPDIR", "/var/tmp//", 1);
    EXPECT_STREQ(tmp_directory(), "/var/tmp");
    setenv("TMPDIR", "/", 1);
    EXPECT_STREQ(tmp_directory(), "");
    if (old)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(TmpFiles, NamePattern) {
    struct Case {
        const char *name;
        long pid;
    } cases[] = {
        {"veltoumc123.tmp", 123},
        {"veltoumc123_base.tmp", 123},
        {"veltoumc123_inc.tmp", 123},
        {"veltoumc7_nup003.tmp", 7},
        {"veltoumc7_nup003.tmp.aZ09xy", 7},
        {"veltoumc7_nup1234.tmp", 7},  // the 1235th environment package
        {"veltoumc7_base.tmp.minisig", 7},
        {"veltoumc7_base.tmp.aZ09xy.minisig", 7},
        {"veltoumc7_base.tmp.minisig.aZ09xy", 7},
        {"veltoumc7_base.tmp.minisig.minisig", -1},
        {"veltoumc7_base.tmp.aZ09xy.aZ09xy.aZ09xy", -1},
        {"veltoumc7_base.tmp.aZ09x", -1},
        {"veltoumc123.tmp.ab", -1},
        {"veltoumc123.tmp.abcdef.g", -1},
        {"veltoumc_base.tmp", -1},
        {"veltoumc12x.tmp", -1},
        {"veltoumc7_nup03.tmp", -1},
        {"veltoumc7_other.tmp", -1},
        {"veltoumc99999999999.tmp", -1},
        {"xveltoumc1.tmp", -1},
        {"veltoumc1.tmpx", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tmp_name_pid(c.name), c.pid) << c.name;
}

TEST(TmpFiles, SweepTakesOnlyDeadRunsOfThisUser) {
    std::string dir = MakeTempDir();
    long dead = DeadPid();
    std::string mine = std::to_string(getpid());
    std::string gone = std::to_string(dead);
    std::string removed[] = {dir + "/veltoumc" + gone + ".tmp",
                             dir + "/veltoumc" + gone + "_nup001.tmp.Ab12cd"};
    std::string kept[] = {dir + "/veltoumc" + mine + "_base.tmp",  // this run
                          dir + "/veltoumc1_inc.tmp",              // init is alive
                          dir + "/veltoumc" + gone + "_other.tmp", dir + "/unrelated.tmp"};
    for (const std::string &p : removed)
        Touch(p);
    for (const std::string &p : kept)
        Touch(p);
    // A link and a directory with the pattern's name are never removed.
    std::string link = dir + "/veltoumc" + gone + "_inc.tmp";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    std::string sub = dir + "/veltoumc" + gone + "_base.tmp";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Another user's file stays (only root can make one here).
    std::string other = dir + "/veltoumc" + gone + "_nup002.tmp";
    bool root = geteuid() == 0;
    if (root) {
        Touch(other);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(tmp_sweep_leftovers(dir.c_str()), 2);
    for (const std::string &p : removed)
        EXPECT_FALSE(Exists(p)) << p;
    for (const std::string &p : kept)
        EXPECT_TRUE(Exists(p)) << p;
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(sub));
    if (root) {
        EXPECT_TRUE(Exists(other));
    }
    EXPECT_EQ(tmp_sweep_leftovers((dir + "/none").c_str()), -1);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// In a child: track two files, forget one, and raise sig. Returns the
// child's wait status.
int RaiseInChild(int sig, const std::string &a, const std::string &b, bool ignore_first) {
    pid_t p = fork();
    if (p == 0) {
        if (ignore_first) signal(sig, SIG_IGN);
        tmp_cleanup_on_signals();
        tmp_track(a.c_str());
        tmp_track(b.c_str());
        tmp_untrack(b.c_str());
        raise(sig);
        _exit(0);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return status;
}

TEST(TmpFiles, SignalsRemoveTrackedFilesAndStillEndTheRun) {
    std::string dir = MakeTempDir();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::string a = dir + "/a", b = dir + "/b";
        Touch(a);
        Touch(b);
        int status = RaiseInChild(sig, a, b, false);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(Exists(a)) << sig;
        EXPECT_TRUE(Exists(b)) << sig;  // forgotten: moved into the mirror
    }
    // A signal ignored when the run began (nohup) stays ignored.
    std::string a = dir + "/a", b = dir + "/b";
    Touch(a);
    int status = RaiseInChild(SIGHUP, a, b, true);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A mirror of many packages holds many temporary files at once: a signal
// removes every one of them, however many were tracked.
TEST(TmpFiles, SignalsRemoveEveryFileOfALargeRun) {
    std::string dir = MakeTempDir();
    const int kFiles = 500;
    pid_t p = fork();
    if (p == 0) {
        tmp_cleanup_on_signals();
        for (int i = 0; i < kFiles; i++) {
            std::string f = dir + "/f" + std::to_string(i);
            int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || close(fd) != 0 || tmp_track(f.c_str()) != 0) _exit(1);
        }
        raise(SIGTERM);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    int left = 0;
    for (int i = 0; i < kFiles; i++)
        left += Exists(dir + "/f" + std::to_string(i));
    EXPECT_EQ(left, 0);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
