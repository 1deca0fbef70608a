// The RAR reader extracting one 64 MiB stored entry (RAR 2.x with CRC-32,
// RAR 1.x with the 16-bit checksum) into /dev/null against plain reading of
// the same archive with a CRC-32 over it, both from the page cache. Target:
// RAR 2.x extraction at least 0.8 x the plain read's throughput; the verdict
// is printed after the table, and the exit status is 1 when it is missed.
// (bench/run compares the whole environment upgrade with unrar.)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "fileutil.h"
#include "rar/archive.h"
#include "rar/extract.h"
#include "rar_writer.h"
#include "target_report.h"

namespace {

const size_t kSize = 64u << 20;

std::string MakeArchive(int format) {
    std::string data(kSize, '\0');
    uint32_t x = 1;
    for (auto &c : data)
        c = (char)((x = x * 1664525u + 1013904223u) >> 24);
    t_rar_spec s;
    s.format = format;
    s.entries.push_back(rar_file("big.bin", data));
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                       "/velto-rar-bench-" + std::to_string(format) + ".rar";
    std::string bytes = rar_build(s);
    replace_file_atomic(path.c_str(), bytes.data(), bytes.size(), 0644);
    return path;
}

std::string paths[3];

const std::string &Archive(int format) {
    if (paths[format].empty()) paths[format] = MakeArchive(format);
    return paths[format];
}

void BM_rar_extract(benchmark::State &state) {
    const std::string &path = Archive((int)state.range(0));
    UniqueFd null_out(open("/dev/null", O_WRONLY));
    for (auto _ : state) {
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        t_rar_arch *h = nullptr;
        if (rar_open(fd.get(), &h) != RAR_ST_OK || rar_next_file(h, nullptr) != RAR_ST_OK ||
            rar_extract_current(h, null_out.get()) != RAR_ST_OK)
            state.SkipWithError("extraction failed");
        rar_close(h);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

void BM_plain_read_crc32(benchmark::State &state) {
    const std::string &path = Archive(2);
    std::vector<unsigned char> buf(32768);
    for (auto _ : state) {
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        uint32_t crc = 0;
        ssize_t n;
        while ((n = read(fd.get(), buf.data(), buf.size())) > 0)
            crc = c_crc32(buf.data(), (uint32_t)n, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_rar_extract)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_crc32)->Unit(benchmark::kMillisecond);
int main(int argc, char **argv) {
    target_report::Reporter report;
    if (!target_report::run_benchmarks(&argc, argv, &report)) return 1;
    for (const std::string &p : paths)
        if (!p.empty()) unlink(p.c_str());
    bool met = report.ratio("RAR 2.x stored extraction, throughput against plain read + CRC",
                            "BM_rar_extract/2", "BM_plain_read_crc32", 0.8, false);
    return met ? 0 : 1;
}
