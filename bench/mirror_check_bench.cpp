// The local check of veltoumc (-c) on a mirror of 1 GiB of packages against
// reading the same files with cat into /dev/null, in one run. veltoumc
// fetches its index from tools/vendor_server.py on 127.0.0.1 and then reads
// and checks every package's payload. Both run as processes of their own
// with their output in /dev/null.
//
// Two settings: "warm", the files in the page cache (read once before
// timing), where the CRC's speed decides; and "cold", the files' pages
// dropped from the cache before every iteration (posix_fadvise DONTNEED on
// these files only), as a cron run on a large mirror meets them. Targets:
// at most 1.2 x cat's time warm, 1.1 x cold; the verdicts are printed after
// the table, and the exit status is 1 when one is missed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "fileutil.h"
#include "target_report.h"

namespace {

const int kPackages = 16;
const size_t kPayload = 64u << 20;  // 16 x 64 MiB = 1 GiB

struct Fixture {
    std::string dir, mirror, host;
    std::vector<std::string> files;
    pid_t server = -1;
    bool ok = false;
};

Fixture g_fix;
bool g_started = false;

bool write_file(const std::string &path, const std::string &data) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.valid() && write_all(fd.get(), data.data(), data.size()) == 0;
}

// One package of kPayload bytes whose header declares its true CRC.
bool write_package(const std::string &path, int n, const std::vector<unsigned char> &block) {
    uint32_t crc = 0;
    for (size_t done = 0; done < kPayload; done += block.size())
        crc = c_crc32(block.data(), static_cast<uint32_t>(block.size()), crc);
    char header[256];
    int len = snprintf(header, sizeof header,
                       "[update_info]\r\ntype=VELTO_FOR_P%02d\r\napp_build=2005\r\n"
                       "filesize=%zu\r\ncrc=%u\r\n[update_data]\r\n\x1a",
                       n, kPayload, crc);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || write_all(fd.get(), header, static_cast<size_t>(len) + 1) != 0) return false;
    for (size_t done = 0; done < kPayload; done += block.size())
        if (write_all(fd.get(), block.data(), block.size()) != 0) return false;
    return true;
}

pid_t spawn(const std::vector<std::string> &args, int out_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) dup2(out_fd, 1);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool wait_ok(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

Fixture &fixture() {
    Fixture &f = g_fix;
    if (g_started) return f;
    g_started = true;
    char tmpl[] = "/tmp/velto-mcbench-XXXXXX";
    if (!mkdtemp(tmpl)) return f;
    f.dir = tmpl;
    f.mirror = f.dir + "/mirror/";
    if (mkdir(f.mirror.c_str(), 0755) != 0 || mkdir((f.dir + "/vendor").c_str(), 0755) != 0 ||
        mkdir((f.dir + "/vendor/upd_info").c_str(), 0755) != 0)
        return f;
    std::vector<unsigned char> block(1 << 20);
    unsigned x = 777;
    for (auto &b : block)
        b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    for (int i = 0; i < kPackages; i++) {
        char name[64];
        snprintf(name, sizeof name, "p%02d.nup", i);
        f.files.push_back(f.mirror + name);
        if (!write_package(f.files.back(), i, block)) return f;
    }
    // The server offers nothing newer: the run ends "up to date" after the
    // whole scan, which is the work being measured.
    if (!write_file(f.dir + "/vendor/upd_info/admin.ver", "[base]\nbuild=0\n")) return f;

    int out[2];
    if (pipe(out) != 0) return f;
    std::string script = std::string(VELTO_SOURCE_DIR) + "/tools/vendor_server.py";
    f.server = spawn({"python3", script, "--root", f.dir + "/vendor", "--port", "0"}, out[1]);
    close(out[1]);
    UniqueFile from(fdopen(out[0], "r"));
    char line[32] = "";
    if (!from.valid() || !fgets(line, sizeof line, from.get())) return f;
    line[strcspn(line, "\r\n")] = 0;
    f.host = std::string("127.0.0.1:") + line;
    f.ok = true;
    return f;
}

void stop_fixture() {
    if (!g_started) return;
    Fixture &f = g_fix;
    if (f.server > 0) {
        kill(f.server, SIGTERM);
        waitpid(f.server, nullptr, 0);
    }
    if (!f.dir.empty()) {
        std::string cmd = "rm -rf '" + f.dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", f.dir.c_str());
    }
}

// Drop the mirror files' pages from the page cache.
void drop_cache(const Fixture &f) {
    for (const auto &file : f.files) {
        UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
}

void run_timed(benchmark::State &state, const std::vector<std::string> &args, bool cold) {
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture could not be made");
        return;
    }
    UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!wait_ok(spawn(args, null.get()))) {  // warms the page cache
        state.SkipWithError("command failed");
        return;
    }
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_cache(f);
            state.ResumeTiming();
        }
        if (!wait_ok(spawn(args, null.get()))) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackages * kPayload);
}

void BM_veltoumc_check(benchmark::State &state) {
    Fixture &f = fixture();
    run_timed(state, {std::string(VELTO_BIN_DIR) + "/veltoumc", "-c", "-s", f.host, f.mirror},
              state.range(0) != 0);
}

void BM_cat_to_dev_null(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), f.files.begin(), f.files.end());
    run_timed(state, args, state.range(0) != 0);
}

// Argument 0: warm page cache; 1: cold.
BENCHMARK(BM_veltoumc_check)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_cat_to_dev_null)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char **argv) {
    target_report::Reporter report;
    if (!target_report::run_benchmarks(&argc, argv, &report)) return 1;
    stop_fixture();
    const std::string runs = "/iterations:10/real_time";
    bool met = report.ratio("veltoumc -c against cat, warm", "BM_veltoumc_check/0" + runs,
                            "BM_cat_to_dev_null/0" + runs, 1.2);
    met = report.ratio("veltoumc -c against cat, cold", "BM_veltoumc_check/1" + runs,
                       "BM_cat_to_dev_null/1" + runs, 1.1) &&
          met;
    return met ? 0 : 1;
}
