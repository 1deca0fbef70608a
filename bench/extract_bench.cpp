// Package extraction against a plain copy of the same file.
//
//   extract_bench [--size-mib N] [--runs N] [DIR]
//
// Writes a package of an N MiB payload (default 512) into DIR (default
// $TMPDIR or /tmp), then times, each in a process of its own, ExtractFile of
// the payload and a plain copy of the whole package file (read and write in
// 1 MiB blocks), with the package in the page cache ("warm") and evicted
// from it ("cold"). Reports the best wall time of each and the peak resident
// memory of the extracting process. Targets: extraction at most 1.5 x the
// copy's time, peak resident memory under 16 MiB. Exit status 1 when a
// target is missed.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crc.h"
#include "fileutil.h"
#include "package.h"

namespace {

const size_t kBlock = 1u << 20;
const double kMaxRatio = 1.5;
const long kMaxRssKiB = 16 * 1024;

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Write a package of size_mib MiB of pseudo-random payload to path.
bool WritePackage(const std::string &path, size_t size_mib) {
    std::vector<unsigned char> block(kBlock);
    uint32_t x = 12345, crc = 0;
    for (size_t i = 0; i < size_mib; i++) {
        for (auto &c : block)
            c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
        crc = c_crc32(block.data(), kBlock, crc);
    }
    std::string header = "[update_info]\r\ntype=base_module\r\nversion=bench\r\nfilesize=" +
                         std::to_string(size_mib * kBlock) + "\r\ncrc=" + std::to_string(crc) +
                         "\r\n[update_data]\r\n" + '\x1a' + '\0';
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || write_all(fd.get(), header.data(), header.size()) != 0) return false;
    x = 12345;
    for (size_t i = 0; i < size_mib; i++) {
        for (auto &c : block)
            c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
        if (write_all(fd.get(), block.data(), kBlock) != 0) return false;
    }
    return fsync(fd.get()) == 0 && fd.reset() == 0;
}

// The child's work: "extract PKG TARGET" or "copy SRC DST". Exit status 0
// on success.
int Child(const char *what, const char *from, const char *to) {
    if (strcmp(what, "extract") == 0) {
        t_upd_info info;
        return ExtractFile(from, to, &info);
    }
    UniqueFd in(open(from, O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in.valid() || !out.valid()) return 1;
    std::vector<char> buf(kBlock);
    for (;;) {
        ssize_t n = read_full(in.get(), buf.data(), buf.size());
        if (n < 0) return 1;
        if (n == 0) break;
        if (write_all(out.get(), buf.data(), static_cast<size_t>(n)) != 0) return 1;
    }
    return out.reset() == 0 ? 0 : 1;
}

struct Result {
    double seconds;
    long max_rss_kib;
};

// Run this program as "--child what from to"; its wall time and peak RSS.
bool RunChild(const char *self, const char *what, const std::string &from, const std::string &to,
              bool cold, Result *res) {
    unlink(to.c_str());
    sync();
    if (cold) {
        UniqueFd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    double start = Now();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execlp(self, self, "--child", what, from.c_str(), to.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    res->seconds = Now() - start;
    res->max_rss_kib = ru.ru_maxrss;
    unlink(to.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);

    size_t size_mib = 512;
    int runs = 3;
    const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc)
            size_mib = strtoul(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]);
        else
            dir = argv[i];
    }
    // Each run is this program started again as it was started now:
    // argv[0] is found the way the shell found it (execvp), no /proc needed.
    const char *self = argv[0];

    std::string base = std::string(dir) + "/extract_bench." + std::to_string(getpid());
    std::string pkg = base + ".nup", out = base + ".out";
    printf("package: %s, payload %zu MiB\n", pkg.c_str(), size_mib);
    if (!WritePackage(pkg, size_mib)) {
        perror("writing the package");
        unlink(pkg.c_str());
        return 2;
    }

    bool ok = true;
    long peak_rss = 0;
    for (bool cold : {false, true}) {
        double best_copy = 1e30, best_extract = 1e30;
        for (int r = 0; r < runs; r++) {
            Result copy, extract;
            if (!RunChild(self, "copy", pkg, out, cold, &copy) ||
                !RunChild(self, "extract", pkg, out, cold, &extract)) {
                fprintf(stderr, "a run failed\n");
                unlink(pkg.c_str());
                return 2;
            }
            best_copy = std::min(best_copy, copy.seconds);
            best_extract = std::min(best_extract, extract.seconds);
            peak_rss = std::max(peak_rss, extract.max_rss_kib);
        }
        double ratio = best_extract / best_copy;
        printf("%s cache: copy %.3f s, extract %.3f s (%.0f MiB/s), ratio %.2f (target <= %.1f)\n",
               cold ? "cold" : "warm", best_copy, best_extract,
               static_cast<double>(size_mib) / best_extract, ratio, kMaxRatio);
        if (ratio > kMaxRatio) ok = false;
    }
    printf("peak resident memory of the extraction: %ld KiB (target < %ld KiB)\n", peak_rss,
           kMaxRssKiB);
    if (peak_rss >= kMaxRssKiB) ok = false;
    unlink(pkg.c_str());
    printf("%s\n", ok ? "targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
