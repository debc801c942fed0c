/*
 * Gathers a benchmark's figures and notes in memory until write() prints them and saves them as
 * one JSON file named after the program. Beside that stand the measuring helpers: time left to a
 * deadline, memory and CPU time of a process from /proc or getrusage, and the set-up of arguments
 * and descriptor limit. Apart from the report object, the helpers share no state, so they can be
 * called in any order.
 */
#include "BenchReport.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ktbench {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A deadline already past gives zero, not a negative wait; part of a millisecond is cut off, so
// 0.9 ms left is zero too.
std::chrono::milliseconds left(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}

void BenchReport::add(const std::string& name, double value, const std::string& unit,
                      const std::string& label, const std::string& anchor) {
    figures_.push_back({name, value, unit, label, anchor});
}

void BenchReport::note(const std::string& text) {
    notes_.push_back(text);
}

namespace {

std::string resultsDirectory() {
    const char* dir = std::getenv("KTSDK_BENCH_RESULTS");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    char self[4096];
    // readlink() adds no terminating NUL, so the string is built from the returned length. A
    // program at /b/bench_x gets /b/results; if the link can't be read, the result is ./results.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(".");
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/results";
}

}  // namespace

bool BenchReport::write() const {
    nlohmann::json figures = nlohmann::json::array();
    for (const Figure& f : figures_) {
        std::printf("%-58s %12.3f %s\n", f.label.c_str(), f.value, f.unit.c_str());
        figures.push_back(
            {{"name", f.name}, {"value", f.value}, {"unit", f.unit}, {"label", f.label}});
        // The key is left out, not written empty, for a figure that is compared with no other.
        if (!f.anchor.empty()) {
            figures.back()["anchor"] = f.anchor;
        }
    }
    for (const std::string& n : notes_) {
        std::printf("note: %s\n", n.c_str());
    }
    std::fflush(stdout);
    const std::string dir = resultsDirectory();
    // The directory may not exist on a first run outside ./run bench.
    std::error_code error;
    // This overload reports through error instead of throwing. Its result is not looked at,
    // because a directory that is still missing makes the open fail and the stream test below
    // catches that.
    std::filesystem::create_directories(dir, error);
    const std::string path = dir + "/" + program_ + ".json";
    std::ofstream out(path);
    out << nlohmann::json{{"program", program_}, {"figures", figures}, {"notes", notes_}}.dump(2)
        << "\n";
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", program_.c_str(), path.c_str());
        return false;
    }
    return true;
}

// Pid 0 stands for the calling process. The CPU time is a running total, so a caller takes two
// readings and subtracts; ok is set only when both memory lines and the CPU fields were read.
ProcStats procStats(pid_t pid) {
    ProcStats s;
    const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    int found = 0;
    while (std::getline(status, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) {
            s.rssKiB = static_cast<double>(kib);
            ++found;
        } else if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) {
            s.peakKiB = static_cast<double>(kib);
            ++found;
        }
    }
    std::ifstream statFile(base + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The command name may hold spaces; the fields after it are numbered from 3.
    const std::size_t close = stat.rfind(')');
    // The search runs from the end because the name may itself contain a parenthesis. Skipping two
    // characters passes ") ", so "7 (a b) S 1" leaves "S 1" and f[0] is field 3.
    if (close == std::string::npos || close + 2 > stat.size()) {
        return s;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) {
        f.push_back(field);
    }
    if (f.size() < 13) {
        return s;
    }
    // Both fields count clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;  // 14, 15
    s.ok = found == 2;
    return s;
}

double selfCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Leaves out the program name and whatever starts with --benchmark_, so a program's own parser
// doesn't reject the flags meant for Google Benchmark.
std::vector<std::string> ownArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_", 0) != 0) {
            args.push_back(argv[i]);
        }
    }
    return args;
}

long raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    // A process may raise its soft limit up to the hard one without privileges; if that fails, the
    // old soft limit is returned.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace ktbench
