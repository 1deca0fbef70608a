#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"
#include "retvals.h"
#include "version_file.h"

namespace {

class VersionFile : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-ver-XXXXXX";
        dir_ = std::string(mkdtemp(tmpl)) + "/";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    void Write(const std::string &text) {
        std::string path = dir_ + "velto.ver";
        ASSERT_EQ(replace_file_atomic(path.c_str(), text.data(), text.size(), 0644), 0);
    }
    std::string Read() {
        UniqueFile f(fopen((dir_ + "velto.ver").c_str(), "rb"));
        std::string s;
        char buf[512];
        size_t n;
        while (f.valid() && (n = fread(buf, 1, sizeof buf, f.get())) > 0)
            s.append(buf, n);
        return s;
    }
    std::string dir_;
};

TEST_F(VersionFile, PlatformRefusal) {
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"platform=WinNT\r\n", kRetRefused},
        {"platform=win\r\n", kRetRefused},
        {"platform=WIN98\r\n", kRetRefused},
        {"platform=win2000\r\n", 0},
        {"platform=linux\r\n", 0},
        {"language=english\r\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        Write(c.text);
        t_act_ver rec;
        EXPECT_EQ(LoadActVersionInfo(dir_.c_str(), &rec), c.want) << c.text;
    }
}

TEST_F(VersionFile, MissingFileGives109WithDefaults) {
    t_act_ver rec;
    memset(&rec, 0x55, sizeof rec);
    EXPECT_EQ(LoadActVersionInfo(dir_.c_str(), &rec), kRetNotInstalled);
    EXPECT_STREQ(rec.version, "?");
    EXPECT_EQ(rec.build, 0u);
    EXPECT_STREQ(rec.platform, "");
}

TEST_F(VersionFile, SubstringKeyLookup) {
    t_act_ver rec;
    // "build" is found inside "app_build" when that line comes first.
    Write("app_build=2005\r\nbuild=7\r\nmod_build=5\r\n");
    ASSERT_EQ(LoadActVersionInfo(dir_.c_str(), &rec), 0);
    EXPECT_EQ(rec.build, 2005u);
    EXPECT_EQ(rec.app_build, 2005u);
    EXPECT_EQ(rec.mod_build, 5u);

    Write("version=1.2 beta\r\nbuild = 5\r\nlanguage=\r\nplatform=\t linux\r\n");
    ASSERT_EQ(LoadActVersionInfo(dir_.c_str(), &rec), 0);
    EXPECT_STREQ(rec.version, "1.2");
    EXPECT_EQ(rec.build, 0u);  // blank before "=" makes the key unreadable
    EXPECT_STREQ(rec.language, "");
    EXPECT_STREQ(rec.platform, "linux");
}

TEST_F(VersionFile, LongValuesAreCutWithoutTouchingNeighbours) {
    std::string longword(200, 'v');
    Write("language=" + std::string(100, 'l') + "\r\nplatform=linux\r\nversion=" + longword +
          "\r\nbuild=4294967295\r\n");
    t_act_ver rec;
    ASSERT_EQ(LoadActVersionInfo(dir_.c_str(), &rec), 0);
    EXPECT_EQ(std::string(rec.version), std::string(63, 'v'));
    EXPECT_EQ(std::string(rec.language), std::string(63, 'l'));
    EXPECT_STREQ(rec.platform, "linux");
    EXPECT_EQ(rec.build, 4294967295u);
}

TEST_F(VersionFile, WriteIsExactAndReadsBack) {
    t_act_ver rec = {};
    rec.mod_build = 520;
    rec.build = 531;
    rec.app_build = 2005;
    strcpy(rec.version, "5.31");
    strcpy(rec.platform, "linux");
    strcpy(rec.language, "english");
    ASSERT_EQ(SaveActVersionInfo(dir_.c_str(), &rec), 0);
    EXPECT_EQ(Read(),
              "#Tento subor je potrebny pre spravnu funkciu automatickej aktualzacie VELTO\r\n"
              "#Nemente udaje obsiahnute v tomto subore\r\n"
              "[info]\r\n"
              "language=english\r\n"
              "platform=linux\r\n"
              "version=5.31\r\n"
              "build=531\r\n"
              "mod_build=520\r\n"
              "app_build=2005\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "velto.ver").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    t_act_ver back;
    ASSERT_EQ(LoadActVersionInfo(dir_.c_str(), &back), 0);
    EXPECT_EQ(memcmp(&rec, &back, sizeof rec), 0);
}

TEST_F(VersionFile, FailedWriteGives110AndKeepsOldFile) {
    Write("build=1\r\n");
    t_act_ver rec = {};
    EXPECT_EQ(SaveActVersionInfo("/nonexistent-velto-dir/", &rec), kRetVersionSaveError);
    if (geteuid() != 0) {  // root ignores the directory's mode
        chmod(dir_.c_str(), 0555);
        EXPECT_EQ(SaveActVersionInfo(dir_.c_str(), &rec), kRetVersionSaveError);
        chmod(dir_.c_str(), 0755);
        EXPECT_EQ(Read(), "build=1\r\n");
    }
}

}  // namespace
