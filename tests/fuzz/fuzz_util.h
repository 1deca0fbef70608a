// Helpers of the fuzz targets: one private temporary directory per process,
// removed at exit, and the fuzz input written to a file in it.
#ifndef VELTO_TESTS_FUZZ_UTIL_H
#define VELTO_TESTS_FUZZ_UTIL_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"

// The process's temporary directory, ending in "/"; created on first use.
inline const std::string &fuzz_dir() {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/velto-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = std::string(tmpl) + "/";
        atexit([] {
            std::string cmd = "rm -rf '" + fuzz_dir() + "'";
            (void)system(cmd.c_str());
        });
    }
    return dir;
}

// Write size bytes of data to name in the temporary directory; returns the
// full path.
inline std::string fuzz_put(const char *name, const uint8_t *data, size_t size) {
    std::string path = fuzz_dir() + name;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) abort();
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fd.get(), data + off, size - off);
        if (n <= 0) abort();
        off += static_cast<size_t>(n);
    }
    return path;
}

#endif
