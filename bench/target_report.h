// The benchmarks' verdicts: a console reporter that also keeps the real
// time of every benchmark that ran without error, so that a benchmark's main
// can say after the run whether each target against its yardstick is met.
#ifndef VELTO_BENCH_TARGET_REPORT_H
#define VELTO_BENCH_TARGET_REPORT_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace target_report {

// Google Benchmark 1.7 marks a failed run with error_occurred, 1.8 with
// skipped.
template <class R>
auto failed(const R &r, int) -> decltype(bool(r.error_occurred)) {
    return r.error_occurred;
}
template <class R>
bool failed(const R &r, long) {
    return r.skipped != 0;
}

class Reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!failed(r, 0) && r.run_type == Run::RT_Iteration)
                seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Real time per iteration of the named benchmark (as printed, e.g.
    // "BM_curl/iterations:8/real_time"), or 0 when it did not run.
    double time(const std::string &name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

    // Print "what: ratio R (target <= T): met" for the time of a over that
    // of b (at_most), or of b over a (at least: a faster is more). Returns
    // false when the target is missed or a time is missing.
    bool ratio(const char *what, const std::string &a, const std::string &b, double target,
               bool at_most = true) {
        double ta = time(a), tb = time(b);
        if (ta <= 0 || tb <= 0) {
            printf("%s: not measured\n", what);
            return false;
        }
        double r = at_most ? ta / tb : tb / ta;
        bool met = at_most ? r <= target : r >= target;
        printf("%s: %.2f (target %s %.2f): %s\n", what, r, at_most ? "<=" : ">=", target,
               met ? "met" : "missed");
        return met;
    }

   private:
    std::map<std::string, double> seconds_;
};

// Initialize the library with the command line and run the chosen
// benchmarks through report. Returns false (having said why) on an argument
// it does not know.
inline bool run_benchmarks(int *argc, char **argv, Reporter *report) {
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(report);
    benchmark::Shutdown();
    return true;
}

}  // namespace target_report

#endif
