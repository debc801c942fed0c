// The main() of the Google Benchmark programs that start servers. A benchmark that fails
// (a server that does not start, a conference not made, a connection lost midway) says
// why in one line on stderr and skips, and the program then exits non-zero: `./run bench`
// reports it as failed instead of summarising a run with nothing measured.
#ifndef KTSDK_BENCH_BENCHMAIN_H
#define KTSDK_BENCH_BENCHMAIN_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/EventLog.h"

namespace ktbench {

inline std::atomic<int> failures{0};

// `where` names the benchmark, e.g. __func__.
inline void fail(benchmark::State& state, const char* where, const std::string& why) {
    ++failures;
    std::fprintf(stderr, "%s: %s\n", where, why.c_str());
    state.SkipWithError(why.c_str());
}

// Waits for a factory's answer to createConference: true once the conference is made,
// false as soon as the factory reports its failure (or after the tests' generous wait).
inline bool waitCreated(const kttest::EventLog& log) {
    const auto deadline = std::chrono::steady_clock::now() + kttest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log.waitFor("onCreateConference*", 1, std::chrono::milliseconds(50))) {
            return true;
        }
        if (log.count("onConferenceFailed*") > 0) {
            return false;
        }
    }
    return false;
}

}  // namespace ktbench

#define KTBENCH_MAIN()                                            \
    int main(int argc, char** argv) {                             \
        benchmark::Initialize(&argc, argv);                       \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) { \
            return 1;                                             \
        }                                                         \
        benchmark::RunSpecifiedBenchmarks();                      \
        benchmark::Shutdown();                                    \
        return ktbench::failures.load() == 0 ? 0 : 1;             \
    }

#endif
