// Throughput of the HTTP client alone against curl, in one run: the same
// 256 MiB file served by nginx on 127.0.0.1, each fetch written to a fresh
// local file (the previous one is removed outside the timing). The client
// runs inside this process, without what the mirror run adds around it (the
// CRC check of the package, the move into the mirror, admin.ver); curl runs
// as a process of its own. bench/run compares the whole mirror run with
// curl. Targets: the client at most 1.0 x curl's time, and with its
// progress display (into /dev/null) at most 1.1 x without; the verdicts are
// printed after the table, and the exit status is 1 when one is missed. The
// memory counters show that the client's footprint does not grow with the
// file (maxrss_kB is the peak resident size of the fetching process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutil.h"
#include "http.h"
#include "messages.h"
#include "target_report.h"

namespace {

const size_t kFileSize = 256u << 20;

// The served file and the nginx runner (tests/lib/nginx.py), alive for the
// whole run.
struct Server {
    std::string dir;
    std::string host;  // "127.0.0.1:PORT"
    pid_t pid = -1;
    int to_child = -1;
    bool ok = false;
};

Server g_server;
bool g_started = false;

Server &server() {
    Server &s = g_server;
    if (g_started) return s;
    g_started = true;
    char tmpl[] = "/tmp/velto-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return s;
    s.dir = tmpl;
    {
        UniqueFd fd(open((s.dir + "/big.nup").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::vector<unsigned char> block(1 << 20);
        unsigned x = 12345;
        for (auto &b : block)
            b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
        for (size_t done = 0; done < kFileSize; done += block.size()) {
            block[0] = static_cast<unsigned char>(done >> 20);
            if (!fd.valid() || write_all(fd.get(), block.data(), block.size()) != 0) return s;
        }
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return s;
    std::string runner = std::string(VELTO_SOURCE_DIR) + "/tests/lib/nginx.py";
    s.pid = fork();
    if (s.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execlp("python3", "python3", runner.c_str(), "serve", s.dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    s.to_child = in[1];
    UniqueFile from(fdopen(out[0], "r"));
    char line[64] = "";
    if (from.valid() && fgets(line, sizeof line, from.get()) && strncmp(line, "PORT ", 5) == 0) {
        line[strcspn(line, "\r\n")] = 0;
        s.host = std::string("127.0.0.1:") + (line + 5);
        s.ok = true;
    }
    return s;
}

void stop_server() {
    if (!g_started) return;
    Server &s = g_server;
    if (s.to_child >= 0) close(s.to_child);  // the runner stops nginx at EOF
    if (s.pid > 0) waitpid(s.pid, nullptr, 0);
    if (!s.dir.empty()) {
        unlink((s.dir + "/big.nup").c_str());
        unlink((s.dir + "/out.bin").c_str());
        rmdir(s.dir.c_str());
    }
}

long max_rss_kb(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_maxrss;
}

void fetch_with_client(benchmark::State &state, bool progress) {
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string out = s.dir + "/out.bin";
    set_quiet(progress ? 0 : 1);
    int saved = -1;
    if (progress) {  // the progress text goes to /dev/null, not the report
        fflush(stdout);
        saved = dup(1);
        UniqueFd null(open("/dev/null", O_WRONLY));
        dup2(null.get(), 1);
    }
    for (auto _ : state) {
        state.PauseTiming();
        unlink(out.c_str());
        sync();  // no write-back of the last fetch runs into this one
        state.ResumeTiming();
        int r = download_http_file(s.host.c_str(), "/big.nup", "", "", out.c_str());
        if (r != kDownloadOk) {
            state.SkipWithError(dlu_result_txt[r]);
            break;
        }
    }
    if (saved >= 0) {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    state.counters["maxrss_kB"] = static_cast<double>(max_rss_kb(RUSAGE_SELF));
}

void BM_download_http_file(benchmark::State &state) {
    fetch_with_client(state, false);
}

void BM_download_http_file_progress(benchmark::State &state) {
    fetch_with_client(state, true);
}

void BM_curl(benchmark::State &state) {
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string url = "http://" + s.host + "/big.nup";
    std::string out = s.dir + "/out.bin";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(out.c_str());
        sync();  // no write-back of the last fetch runs into this one
        state.ResumeTiming();
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), (char *)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    state.counters["maxrss_kB"] = static_cast<double>(max_rss_kb(RUSAGE_CHILDREN));
}

BENCHMARK(BM_download_http_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_download_http_file_progress)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    target_report::Reporter report;
    if (!target_report::run_benchmarks(&argc, argv, &report)) return 1;
    stop_server();
    const std::string runs = "/iterations:8/real_time";
    bool met = report.ratio("client against curl -o", "BM_download_http_file" + runs,
                            "BM_curl" + runs, 1.0);
    met = report.ratio("client with progress against without",
                       "BM_download_http_file_progress" + runs, "BM_download_http_file" + runs,
                       1.1) &&
          met;
    return met ? 0 : 1;
}
