#include "fileutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

namespace {

std::string MakeTempDir() {
    char tmpl[] = "/tmp/velto-fileutil-XXXXXX";
    return mkdtemp(tmpl);
}

std::string Slurp(const std::string &path) {
    UniqueFile f(fopen(path.c_str(), "rb"));
    std::string s;
    if (!f.valid()) return s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        s.append(buf, n);
    return s;
}

int CountEntries(const std::string &dir) {
    UniqueDir d(opendir(dir.c_str()));
    int n = 0;
    while (dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    return n;
}

TEST(Fileutil, ReplaceAtomicWritesWholeFileWithModeAndLeavesNoTemp) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/velto.ver";
    ASSERT_EQ(replace_file_atomic(path.c_str(), "first longer text", 17, 0644), 0);
    ASSERT_EQ(replace_file_atomic(path.c_str(), "second", 6, 0644), 0);
    EXPECT_EQ(Slurp(path), "second");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(CountEntries(dir), 1);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(Fileutil, ReplaceAtomicFailsCleanlyInMissingDirectory) {
    EXPECT_EQ(replace_file_atomic("/nonexistent-velto/x", "a", 1, 0644), -1);
}

}  // namespace
