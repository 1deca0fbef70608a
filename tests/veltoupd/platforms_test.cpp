#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "package_fixture.h"
#include "platforms.h"

namespace {

class Platforms : public PackageDir {
   public:
    // Write name in the test directory; returns its path.
    std::string Put(const std::string &name, const std::string &text, mode_t mode = 0644) {
        Write(name, text);
        EXPECT_EQ(chmod(Path(name).c_str(), mode), 0);
        return Path(name);
    }
    std::string Slurp(const std::string &name) { return ReadFile(Path(name)); }
    bool Exists(const std::string &name) { return ::Exists(Path(name)); }
    std::string At(const std::string &name) const { return Path(name); }
};

TEST_F(Platforms, SpawnPassesOneArgumentAndReturnsTheExitStatus) {
    std::string prog =
        Put("prog.sh",
            "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"\n"
            "exit $(cat \"$(dirname \"$0\")/code\")\n",
            0700);
    const struct {
        const char *code;
        int result;
    } cases[] = {{"0", 0}, {"1", 1}, {"104", 104}, {"255", 255}, {"253", -1}};
    for (const auto &c : cases) {
        Put("code", c.code);
        EXPECT_EQ(
            spawnlp(kSpawnWait, prog.c_str(), " /batch_update=\"/usr/local/velto/\"", nullptr),
            c.result)
            << c.code;
        EXPECT_EQ(Slurp("args"), prog + "|1| /batch_update=\"/usr/local/velto/\"|");
    }
}

TEST_F(Platforms, SpawnFailuresGiveMinusOne) {
    std::string prog = Put("prog.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0700);
    EXPECT_EQ(spawnlp(0, prog.c_str(), "x", nullptr), -1);
    EXPECT_EQ(spawnlp(kSpawnWait, prog.c_str(), "x", "extra"), -1);
    EXPECT_FALSE(Exists("ran"));
    // Not executable, missing, killed by a signal.
    std::string plain = Put("plain.sh", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(spawnlp(kSpawnWait, plain.c_str(), "x", nullptr), -1);
    EXPECT_EQ(spawnlp(kSpawnWait, Path("missing").c_str(), "x", nullptr), -1);
    std::string killer = Put("killer.sh", "#!/bin/sh\nkill -9 $$\n", 0700);
    EXPECT_EQ(spawnlp(kSpawnWait, killer.c_str(), "x", nullptr), -1);
}

// The setup program starts only when its path still names the file that
// was checked: one renamed over it, or a link put in its place, is not run.
TEST_F(Platforms, VerifiedSpawnStartsOnlyTheCheckedFile) {
    const std::string ran = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
    const struct {
        const char *what;
        void (*swap)(Platforms *t, const std::string &prog);
        int result;
    } cases[] = {
        {"unchanged", [](Platforms *, const std::string &) {}, 0},
        {"another file renamed over it",
         [](Platforms *t, const std::string &prog) {
             std::string other =
                 t->Put("other.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0700);
             ASSERT_EQ(rename(other.c_str(), prog.c_str()), 0);
         },
         -1},
        {"a link to it in its place",
         [](Platforms *t, const std::string &prog) {
             std::string kept = t->At("kept.sh");
             ASSERT_EQ(rename(prog.c_str(), kept.c_str()), 0);
             ASSERT_EQ(symlink(kept.c_str(), prog.c_str()), 0);
         },
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(Path("ran").c_str());
        unlink(Path("kept.sh").c_str());
        unlink(Path("prog.sh").c_str());
        std::string prog = Put("prog.sh", ran, 0700);
        struct stat st;
        ASSERT_EQ(stat(prog.c_str(), &st), 0);
        c.swap(this, prog);
        EXPECT_EQ(SpawnVerified(prog.c_str(), "x", &st), c.result);
        EXPECT_EQ(Exists("ran"), c.result == 0);
    }
}

TEST_F(Platforms, EraseDirectoryRemovesFilesButNoSubdirectory) {
    std::string work = Path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    Put("work/a", "1");
    Put("work/$update$.dat", "2");
    ASSERT_EQ(symlink("/nonexistent", (work + "/dangling").c_str()), 0);
    EraseDirectory(work.c_str(), 1);
    EXPECT_FALSE(Exists("work"));

    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    Put("work/a", "1");
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0777), 0);
    Put("work/sub/b", "kept");
    EraseDirectory(work.c_str(), 1);
    EXPECT_FALSE(Exists("work/a"));
    EXPECT_EQ(Slurp("work/sub/b"), "kept");

    Put("work/c", "3");
    EraseDirectory(work.c_str(), 0);
    EXPECT_FALSE(Exists("work/c"));
    EXPECT_TRUE(Exists("work/sub"));
    EraseDirectory(Path("missing").c_str(), 1);  // nothing to do, no crash
}

}  // namespace
