#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "package_fixture.h"
#include "platforms.h"

namespace {

class Platforms : public PackageDir {
   protected:
    // Write name in the test directory; returns its path.
    std::string Put(const std::string &name, const std::string &text, mode_t mode = 0644) {
        Write(name, text);
        EXPECT_EQ(chmod(Path(name).c_str(), mode), 0);
        return Path(name);
    }
    std::string Slurp(const std::string &name) { return ReadFile(Path(name)); }
    bool Exists(const std::string &name) { return ::Exists(Path(name)); }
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
