// c_crc32 against libdeflate and zlib over a 64 MiB buffer in memory.
// Target: c_crc32 at least 0.9 x libdeflate's throughput; the verdict is
// printed after the table, and the exit status is 1 when it is missed.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <vector>

#include "crc.h"
#include "target_report.h"

namespace {

const size_t kSize = 64u << 20;

const std::vector<unsigned char> &Buffer() {
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(kSize);
        uint32_t x = 1;
        for (auto &c : b)
            c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
        return b;
    }();
    return buf;
}

void BM_c_crc32(benchmark::State &state) {
    const auto &b = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(c_crc32(b.data(), kSize, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_libdeflate_crc32(benchmark::State &state) {
    const auto &b = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(libdeflate_crc32(0, b.data(), kSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_zlib_crc32(benchmark::State &state) {
    const auto &b = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, b.data(), kSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_table_loop(benchmark::State &state) {
    const auto &b = Buffer();
    for (auto _ : state) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char x : b)
            c = (c >> 8) ^ crc32tab[(c ^ x) & 0xFF];
        benchmark::DoNotOptimize(~c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_c_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libdeflate_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_loop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    target_report::Reporter report;
    if (!target_report::run_benchmarks(&argc, argv, &report)) return 1;
    bool met = report.ratio("c_crc32, throughput against libdeflate_crc32", "BM_c_crc32",
                            "BM_libdeflate_crc32", 0.9, false);
    return met ? 0 : 1;
}
