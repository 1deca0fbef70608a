// Shared by the package tests: a temporary directory in which packages are
// built with mknup or written as raw bytes.
#ifndef VELTO_TESTS_VELTOUPD_PACKAGE_FIXTURE_H
#define VELTO_TESTS_VELTOUPD_PACKAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "crc.h"
#include "fileutil.h"

// The 17-byte data marker.
inline const std::string kDataMarker = std::string("[update_data]\r\n") + '\x1a' + '\0';

// The whole content of path ("" when it cannot be read).
inline std::string ReadFile(const std::string &path) {
    UniqueFile f(fopen(path.c_str(), "rb"));
    std::string s;
    char buf[65536];
    size_t n;
    while (f.valid() && (n = fread(buf, 1, sizeof buf, f.get())) > 0)
        s.append(buf, n);
    return s;
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A package of raw bytes: lead, the header marker, the lines, the data
// marker and the payload.
inline std::string RawPackage(const std::string &lines, const std::string &payload,
                              const std::string &lead = "") {
    return lead + "[update_info]\r\n" + lines + kDataMarker + payload;
}

// The CRC-32 of s in decimal, as a header gives it.
inline std::string CrcText(const std::string &s) {
    return std::to_string(c_crc32(s.data(), static_cast<uint32_t>(s.size()), 0));
}

class PackageDir : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-nup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string Path(const std::string &name) const { return dir_ + name; }
    void Write(const std::string &name, const std::string &data) {
        ASSERT_EQ(replace_file_atomic(Path(name).c_str(), data.data(), data.size(), 0644), 0);
    }
    // Build name with mknup from payload and the options in args.
    void Mknup(const std::string &name, const std::string &payload, const std::string &args) {
        const char *bin = getenv("VELTO_BIN_DIR");
        ASSERT_NE(bin, nullptr) << "run through ctest";
        Write(".payload", payload);
        std::string cmd = std::string(bin) + "/mknup " + args + " '" + Path(".payload") + "' -o '" +
                          Path(name) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        unlink(Path(".payload").c_str());
    }
    std::string dir_;
};

#endif
