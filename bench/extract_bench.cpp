// Package extraction against cp + sync of the same file.
//
//   extract_bench [--size-mib N] [--runs N] [DIR]
//
// Writes a package of an N MiB payload (default 512) into DIR (default
// $TMPDIR or /tmp), then times, each in a process of its own, what veltoupd
// does with a base module (ExtractFile of the payload, then fsync of the
// work file before it is renamed live) against cp of the whole package file
// followed by sync, with the package in the page cache ("warm") and evicted
// from it ("cold"). Reports the median wall time of each and the peak
// resident memory of the extracting process. Targets: extraction at most
// 1.1 x the time of cp + sync, peak resident memory under 16 MiB. Exit
// status 1 when a target is missed. (bench/run times the whole veltoupd
// -update the same way.)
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
const double kMaxRatio = 1.1;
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

// The child's work, "extract PKG TARGET": the payload extracted and flushed
// to disk. Exit status 0 on success.
int Child(const char *from, const char *to) {
    t_upd_info info;
    if (ExtractFile(from, to, &info) != 0) return 1;
    UniqueFd fd(open(to, O_RDONLY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0 ? 0 : 1;
}

// Start argv (null-terminated) and wait for it; its peak RSS into *rss_kib.
// True when it exited 0.
bool Run(const char *const *argv, long *rss_kib) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    *rss_kib = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Result {
    double seconds;
    long max_rss_kib;
};

// Time "extract" (this program as "--child from to") or "copy" (cp from to,
// then sync) from the same start: the target gone, nothing left to write
// back, the package evicted when cold. Their wall time and peak RSS.
bool RunTimed(const char *self, const char *what, const std::string &from, const std::string &to,
              bool cold, Result *res) {
    unlink(to.c_str());
    sync();
    if (cold) {
        UniqueFd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    double start = Now();
    bool ok;
    res->max_rss_kib = 0;
    if (strcmp(what, "extract") == 0) {
        const char *argv[] = {self, "--child", from.c_str(), to.c_str(), nullptr};
        ok = Run(argv, &res->max_rss_kib);
    } else {
        const char *cp[] = {"cp", from.c_str(), to.c_str(), nullptr};
        const char *sync_all[] = {"sync", nullptr};
        long rss = 0;
        ok = Run(cp, &rss) && Run(sync_all, &rss);
    }
    res->seconds = Now() - start;
    unlink(to.c_str());
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);

    size_t size_mib = 512;
    int runs = 5;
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
        std::vector<double> copies, extracts;
        for (int r = 0; r < runs; r++) {
            Result copy, extract;
            if (!RunTimed(self, "copy", pkg, out, cold, &copy) ||
                !RunTimed(self, "extract", pkg, out, cold, &extract)) {
                fprintf(stderr, "a run failed\n");
                unlink(pkg.c_str());
                return 2;
            }
            copies.push_back(copy.seconds);
            extracts.push_back(extract.seconds);
            peak_rss = std::max(peak_rss, extract.max_rss_kib);
        }
        double copy = Median(copies), extract = Median(extracts);
        double ratio = extract / copy;
        bool met = ratio <= kMaxRatio;
        printf(
            "%s cache: cp + sync %.3f s, extract + fsync %.3f s (%.0f MiB/s), ratio %.2f "
            "(target <= %.1f): %s\n",
            cold ? "cold" : "warm", copy, extract, static_cast<double>(size_mib) / extract, ratio,
            kMaxRatio, met ? "met" : "missed");
        if (!met) ok = false;
    }
    bool small = peak_rss < kMaxRssKiB;
    printf("peak resident memory of the extraction: %ld KiB (target < %ld KiB): %s\n", peak_rss,
           kMaxRssKiB, small ? "met" : "missed");
    if (!small) ok = false;
    unlink(pkg.c_str());
    printf("%s\n", ok ? "targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
