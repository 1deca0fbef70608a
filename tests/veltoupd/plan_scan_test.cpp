// The mirror scan: which entries are read, which packages are kept, and the
// silent form's progress line. (The verbose table is checked byte for byte
// by the process tests of "veltoupd MIRROR".)
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "package_fixture.h"
#include "plan.h"

namespace {

const std::string kErase = "\r                       \r";

// Everything f prints to standard output.
std::string CaptureStdout(const std::function<void()> &f) {
    fflush(stdout);
    int saved = dup(1);
    UniqueFile tmp(tmpfile());
    dup2(fileno(tmp.get()), 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(tmp.get());
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp.get())) > 0)
        s.append(buf, n);
    return s;
}

// The entries of dir in the order readdir yields them.
std::vector<std::string> DirectoryOrder(const std::string &dir) {
    std::vector<std::string> names;
    UniqueDir d(opendir(dir.c_str()));
    while (const struct dirent *e = readdir(d.get()))
        names.push_back(e->d_name);
    return names;
}

// "%-12s" of name.
std::string Padded(const std::string &name) {
    return name.size() >= 12 ? name : name + std::string(12 - name.size(), ' ');
}

class MirrorScan : public PackageDir {
   protected:
    void SetUp() override {
        PackageDir::SetUp();
        memset(&inc_ver, 0, sizeof inc_ver);
        memset(&mod_ver, 0, sizeof mod_ver);
        memset(&app_ver, 0, sizeof app_ver);
        memset(&act_ver, 0, sizeof act_ver);
        strcpy(act_ver.platform, "linux");
        strcpy(act_ver.language, "english");
    }
    std::string Scan(int verbose) {
        return CaptureStdout([&] { ScanUpdates(dir_.c_str(), verbose); });
    }
};

TEST_F(MirrorScan, SilentFormErasesEachNameAndKeepsFaultLines) {
    Mknup("base.nup", "db", "--type base_module --version 5.10 --build 510");
    Mknup("inc.nup", "inc", "--type incremental_update --version 5.12 --build 512");
    Mknup("other.nup", "?", "--type something_else");
    Mknup("env_de.nup", "RAR", "--type VELTO_FOR_LINUX --platform linux --language german");
    Mknup("a_long_package_name.nup", "RAR",
          "--type VELTO_FOR_LINUX --platform linux --language english --app-build 2010");
    Write("broken.nup", "no header here");
    Write("empty.nup", "");
    Write("readme.txt", "not a package");

    std::string want;
    for (const std::string &name : DirectoryOrder(dir_)) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".nup") continue;
        want += kErase + Padded(name);
        if (name == "other.nup") want += " unknown\r\n";
        if (name == "broken.nup") want += " error 101\r\n";
        if (name == "empty.nup") want += " error 100\r\n";
    }
    EXPECT_EQ(Scan(0), want);
    EXPECT_STREQ(mod_ver.version, "5.10");
    EXPECT_STREQ(inc_ver.version, "5.12");
    EXPECT_EQ(app_ver.app_build, 2010u);
    EXPECT_EQ(std::string(app_ver.path), Path("a_long_package_name.nup"));
}

TEST_F(MirrorScan, LastPackageOfAKindWins) {
    Mknup("b510.nup", "a", "--type base_module --version 5.10 --build 510");
    Mknup("b520.nup", "b", "--type base_module --version 5.20 --build 520");
    Mknup("e1.nup", "c",
          "--type VELTO_FOR_LINUX --platform linux --language english "
          "--app-build 3000");
    Mknup("e2.nup", "d",
          "--type VELTO_FOR_LINUX --platform linux --language english "
          "--app-build 1000");
    std::string last_base, last_env;
    for (const std::string &name : DirectoryOrder(dir_)) {
        if (name[0] == 'b') last_base = name;
        if (name[0] == 'e') last_env = name;
    }
    Scan(0);
    EXPECT_EQ(std::string(mod_ver.path), Path(last_base));
    EXPECT_EQ(mod_ver.build, last_base == "b510.nup" ? 510u : 520u);
    EXPECT_EQ(app_ver.app_build, last_env == "e1.nup" ? 3000u : 1000u);
}

TEST_F(MirrorScan, PlatformAndLanguageMatchExactly) {
    Mknup("e1.nup", "c", "--type VELTO_FOR_LINUX --platform linux --language English");
    Mknup("e2.nup", "c", "--type VELTO_FOR_LINUX --platform Linux --language english");
    Mknup("e3.nup", "c", "--type velto_for_linux --platform linux --language english");
    std::string out = Scan(1);
    EXPECT_STREQ(app_ver.type, "");
    EXPECT_NE(out.find("e3.nup       unknown\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("e1.nup       environment       0.000 linux       English   \r\n"),
              std::string::npos)
        << out;
}

TEST_F(MirrorScan, WhichEntriesAreRead) {
    for (const char *name : {"X.NUP", ".nup", "nup", "x.nupx", "x.nu", "y.Nup"})
        Mknup(name, "x", "--type base_module");
    ASSERT_EQ(mkdir(Path("dir.nup").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("fifo.nup").c_str(), 0644), 0);
    ASSERT_EQ(symlink("X.NUP", Path("link.nup").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", Path("dangling.nup").c_str()), 0);

    std::string out = Scan(1);
    std::set<std::string> listed;
    for (size_t at = out.find("==\r\n") + 4; at < out.size(); at = out.find("\r\n", at) + 2)
        listed.insert(out.substr(at, out.find(' ', at) - at));
    // A dangling link is looked at and cannot be read; a directory or FIFO
    // is not a package and is passed over without a line.
    EXPECT_EQ(listed, (std::set<std::string>{"X.NUP", ".nup", "y.Nup", "link.nup", "dangling.nup"}))
        << out;
    for (const char *name : {"X.NUP", ".nup", "y.Nup", "link.nup"})
        EXPECT_NE(out.find(Padded(name) + " base module       \r\n"), std::string::npos) << name;
    EXPECT_NE(out.find(Padded("dangling.nup") + " error 100\r\n"), std::string::npos);
}

TEST_F(MirrorScan, MissingDirectoryPrintsOnlyTheTableHead) {
    memset(&mod_ver, 0x5A, sizeof mod_ver);
    std::string out = CaptureStdout([&] { ScanUpdates((dir_ + "none/").c_str(), 1); });
    EXPECT_EQ(out,
              "File         Type           Version  Platform    Language\r\n"
              "============ ============== ======== =========== ==========\r\n");
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&mod_ver)[0], 0x5A);
    EXPECT_EQ(CaptureStdout([&] { ScanUpdates((dir_ + "none/").c_str(), 0); }), "");
}

}  // namespace
