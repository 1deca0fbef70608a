// Helpers of the RAR reader tests: archives in a temporary directory and a
// walk that extracts every entry the way the environment upgrade does.
#ifndef VELTO_TESTS_RAR_TEST_UTIL_H
#define VELTO_TESTS_RAR_TEST_UTIL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutil.h"
#include "rar/archive.h"
#include "rar/extract.h"

// A descriptor every write to fails on: /dev/full, a full disk, where the
// system has one; else (FreeBSD has none) one opened for reading only.
inline int OpenFailingWrite() {
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
}

struct t_walk {
    std::vector<std::string> names;
    std::vector<std::string> data;
    std::vector<int> extract;  // status of each extraction
    int end = -1;              // the status that ended the walk
};

class RarTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-rar-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string Put(const std::string &bytes, const char *name = "a.rar") {
        std::string path = dir_ + "/" + name;
        UniqueFile f(fopen(path.c_str(), "wb"));
        EXPECT_TRUE(f.valid());
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
        return path;
    }
    static std::string Slurp(int fd) {
        std::string s;
        char buf[65536];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, (size_t)n);
        return s;
    }
    // Open, then read and extract every entry until a status other than 0.
    t_walk Walk(const std::string &path, bool extract = true) {
        t_walk w;
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        t_rar_arch *h = nullptr;
        int st = rar_open(fd.get(), &h);
        if (st != RAR_ST_OK) {
            w.end = st;
            return w;
        }
        char name[RAR_NAME_BUF];
        std::string out_path = dir_ + "/out";
        while ((st = rar_next_file(h, name)) == RAR_ST_OK) {
            w.names.push_back(name);
            if (!extract) continue;
            UniqueFd out(open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
            st = rar_extract_current(h, out.get());
            w.extract.push_back(st);
            w.data.push_back(Slurp(out.get()));
            if (st != RAR_ST_OK) break;
        }
        w.end = st;
        rar_close(h);
        return w;
    }
    std::string dir_;
};

#endif
