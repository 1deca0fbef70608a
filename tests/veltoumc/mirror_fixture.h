// The fixture of the index and inventory tests: a fresh temporary mirror
// directory per test, with the progress messages on. Test code only.
#ifndef VELTO_TESTS_VELTOUMC_MIRROR_FIXTURE_H
#define VELTO_TESTS_VELTOUMC_MIRROR_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "messages.h"

// Gives each test its own directory, made before the test body and removed with all its contents
// afterwards. The path in dir_ ends in a slash, so write and read simply append a file name to it.
class Mirror : public testing::Test {
   public:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/velto-upd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        set_quiet(0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    // Returns the full path. An existing file is truncated and rewritten, keeping its inode.
    std::string write(const std::string &name, const std::string &data) {
        std::string p = dir_ + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }
    std::string read(const std::string &name) {
        std::string out;
        FILE *f = fopen((dir_ + name).c_str(), "rb");
        // A marker instead of an empty string, so an absent file differs from an empty one.
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string dir_;
};

#endif
