// The signature check of a 256 MiB package (sig_check_fd, the prehashed
// form) against `minisign -V` of the same file, both with the file in the
// page cache, and the CRC-32 pass over it for scale. Target: at most 1.2 x
// minisign's time (it hashes with libsodium, the check with OpenSSL; both
// are bound by BLAKE2b). The verdict is printed after the table, and the
// exit status is 1 when it is missed. Needs minisign; makes its files below
// /tmp and removes them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "fileutil.h"
#include "signature.h"
#include "target_report.h"

extern char **environ;

namespace {

const size_t kSize = 256u << 20;
const size_t kBlock = 1u << 20;

struct Fixture {
    std::string dir, file, sig, pub;
    t_sig_keyring keys;
    bool ok = false;
};

Fixture g_fix;

// Run argv, its output thrown away. Returns its exit status, -1 when it did not run.
int spawn(const std::vector<const char *> &args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (r != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The package, a key pair and the package's signature, made once.
const Fixture &fix() {
    static bool made = false;
    if (made) return g_fix;
    made = true;
    char tmpl[] = "/tmp/velto-sigbench-XXXXXX";
    if (!mkdtemp(tmpl)) return g_fix;
    g_fix.dir = tmpl;
    g_fix.file = g_fix.dir + "/package.nup";
    g_fix.sig = g_fix.file + ".minisig";
    g_fix.pub = g_fix.dir + "/velto.pub";
    std::string key = g_fix.dir + "/velto.key";
    {
        UniqueFd fd(open(g_fix.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::vector<unsigned char> block(kBlock);
        uint32_t x = 1;
        for (size_t done = 0; fd.valid() && done < kSize; done += kBlock) {
            for (auto &c : block)
                c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
            if (write_all(fd.get(), block.data(), block.size()) != 0) return g_fix;
        }
    }
    if (spawn({"minisign", "-G", "-W", "-p", g_fix.pub.c_str(), "-s", key.c_str()}) != 0 ||
        spawn({"minisign", "-S", "-s", key.c_str(), "-m", g_fix.file.c_str()}) != 0 ||
        sig_load_keys(g_fix.pub.c_str(), &g_fix.keys) != kSigOk)
        return g_fix;
    spawn({"cat", g_fix.file.c_str()});  // into the page cache
    g_fix.ok = true;
    return g_fix;
}

void BM_sig_check_fd(benchmark::State &state) {
    const Fixture &f = fix();
    if (!f.ok) return state.SkipWithError("fixture not made (is minisign installed?)");
    for (auto _ : state) {
        UniqueFd fd(open(f.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (sig_check_fd(fd.get(), f.sig.c_str(), &f.keys).result != kSigOk)
            return state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_minisign_verify(benchmark::State &state) {
    const Fixture &f = fix();
    if (!f.ok) return state.SkipWithError("fixture not made (is minisign installed?)");
    for (auto _ : state)
        if (spawn({"minisign", "-V", "-q", "-p", f.pub.c_str(), "-m", f.file.c_str()}) != 0)
            return state.SkipWithError("minisign did not verify");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_crc_pass(benchmark::State &state) {
    const Fixture &f = fix();
    if (!f.ok) return state.SkipWithError("fixture not made (is minisign installed?)");
    std::vector<unsigned char> block(kBlock);
    for (auto _ : state) {
        UniqueFd fd(open(f.file.c_str(), O_RDONLY | O_CLOEXEC));
        uint32_t crc = 0;
        ssize_t n;
        while ((n = read_full(fd.get(), block.data(), block.size())) > 0)
            crc = c_crc32(block.data(), static_cast<uint32_t>(n), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_sig_check_fd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_minisign_verify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_crc_pass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    target_report::Reporter report;
    bool ran = target_report::run_benchmarks(&argc, argv, &report);
    if (!g_fix.dir.empty()) spawn({"rm", "-rf", g_fix.dir.c_str()});
    if (!ran) return 1;
    bool met = report.ratio("sig_check_fd, time against minisign -V", "BM_sig_check_fd/real_time",
                            "BM_minisign_verify/real_time", 1.2);
    return met ? 0 : 1;
}
