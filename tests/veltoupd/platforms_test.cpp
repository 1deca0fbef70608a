#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"
#include "platforms.h"

namespace {

class Platforms : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-plat-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string Put(const std::string &name, const std::string &text, mode_t mode = 0644) {
        std::string path = dir_ + "/" + name;
        EXPECT_EQ(replace_file_atomic(path.c_str(), text.data(), text.size(), mode), 0);
        return path;
    }
    std::string Slurp(const std::string &name) {
        UniqueFile f(fopen((dir_ + "/" + name).c_str(), "rb"));
        std::string s;
        char buf[256];
        size_t n;
        while (f.valid() && (n = fread(buf, 1, sizeof buf, f.get())) > 0)
            s.append(buf, n);
        return s;
    }
    bool Exists(const std::string &name) {
        struct stat st;
        return lstat((dir_ + "/" + name).c_str(), &st) == 0;
    }
    std::string dir_;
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
    EXPECT_EQ(spawnlp(kSpawnWait, (dir_ + "/missing").c_str(), "x", nullptr), -1);
    std::string killer = Put("killer.sh", "#!/bin/sh\nkill -9 $$\n", 0700);
    EXPECT_EQ(spawnlp(kSpawnWait, killer.c_str(), "x", nullptr), -1);
}

TEST_F(Platforms, EraseDirectoryRemovesFilesButNoSubdirectory) {
    std::string work = dir_ + "/work";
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
    EraseDirectory((dir_ + "/missing").c_str(), 1);  // nothing to do, no crash
}

}  // namespace
