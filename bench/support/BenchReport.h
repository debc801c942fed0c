// What the benchmark programs with their own main() share: the figures they hand to the
// summary table of `./run bench`, the server's and their own usage read from /proc, and
// the descriptor limit raised for thousands of connections.
#ifndef KTSDK_BENCH_BENCHREPORT_H
#define KTSDK_BENCH_BENCHREPORT_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ktbench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
// What is left of a deadline, never negative.
std::chrono::milliseconds left(Clock::time_point deadline);

// The figures of one program, written as JSON to $KTSDK_BENCH_RESULTS/<program>.json (the
// directory `./run bench` reads them from) or, without it, to results/ beside the program.
class BenchReport {
  public:
    explicit BenchReport(std::string program) : program_(std::move(program)) {}
    // A number: `name` is the key the summary knows it by (e.g. "relay/library/p50");
    // `anchor`, if any, names the figure of the same run it is measured against, which the
    // summary shows beside it.
    void add(const std::string& name, double value, const std::string& unit,
             const std::string& label, const std::string& anchor = "");
    // Something the reader should know about the run, e.g. why a step was not reached.
    void note(const std::string& text);
    // Prints every figure and writes the file; false when it cannot be written.
    bool write() const;

  private:
    struct Figure {
        std::string name;
        double value;
        std::string unit;
        std::string label;
        std::string anchor;
    };
    std::string program_;
    std::vector<Figure> figures_;
    std::vector<std::string> notes_;
};

struct ProcStats {
    double rssKiB = 0;
    double peakKiB = 0;
    double cpuSeconds = 0;  // user + system
    bool ok = false;
};
// From /proc/PID/status and /proc/PID/stat; pid 0 is this process.
ProcStats procStats(pid_t pid = 0);
// This process's user + system time from getrusage, finer than /proc's clock ticks.
double selfCpuSeconds();

// The command line without Google Benchmark's --benchmark_* options, which `./run bench`
// passes to every program.
std::vector<std::string> ownArguments(int argc, char** argv);

// Raises the soft limit on open descriptors to the hard one; returns the new soft limit.
long raiseDescriptorLimit();

}  // namespace ktbench

#endif
