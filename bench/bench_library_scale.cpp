// The library at scale: one process holding N conferences, each with a live text stream,
// against one ktserver, for N = 1000, 3000 and as many as the limits allow. The
// conferences are pairs of this process's clients, so that each one's message is
// delivered to a conference of this process too. At each N: the resident set per
// conference (VmRSS above that of the process with the library's threads running and no
// conference), the process's CPU time over an idle interval as a share of one core, and
// one message sent in each conference and delivered to the other; first of all the idle
// CPU with no conference.
//
// "max" grows in batches until the server refuses a connection, this process runs out
// of descriptors (two per conference) or the time budget is spent, and reports the N
// reached.
//
//   bench_library_scale [--conferences 1000,3000,max] [--idle SECONDS] [--budget SECONDS]

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchReport.h"
#include "Fleet.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "scale-pw";
constexpr long kPerConference = 2;

// The process's CPU time over `idle` as a percentage of one core.
double idleCpuPercent(std::chrono::seconds idle) {
    const double cpu = ktbench::selfCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(idle);
    const double wall = ktbench::seconds(Clock::now() - start);
    return 100.0 * (ktbench::selfCpuSeconds() - cpu) / wall;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_library_scale [--conferences N,N,...|max] [--idle SECONDS] "
                 "[--budget SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ktbench::ScaleRun run;
    run.program = "bench_library_scale";
    run.perConference = kPerConference;
    run.sizes = {1000, 3000, 0};
    run.userName = ktbench::numberedUsers("lib");
    run.password = kPassword;
    run.what = "conferences";
    long idleSeconds = 10;
    if (!ktbench::parseScaleOptions(argc, argv, "--conferences", run, {{"--idle", &idleSeconds}})) {
        return usage();
    }
    const std::chrono::seconds idle(idleSeconds);
    ktbench::ProcStats empty;
    run.start = [&](kttest::KtServerProcess&, ktbench::BenchReport& report) {
        report.add(
            "library/none/idle_cpu", idleCpuPercent(idle), "% core",
            "library: idle CPU with no conference over " + std::to_string(idleSeconds) + " s");
        empty = ktbench::procStats();
    };
    run.measure = [&](ktbench::Fleet& fleet, const ktbench::Growth::Step& step,
                      ktbench::BenchReport& report) {
        const long n = step.members;
        const std::string key = "library/" + step.key;
        const std::string at = " at " + std::to_string(n) + " conferences";
        if (step.most) {
            report.add(key + "/allowed",
                       static_cast<double>(ktbench::Growth::capacity(kPerConference)),
                       "conferences", "library: conferences the descriptor limit allows");
            report.add(key + "/conferences", static_cast<double>(n), "conferences",
                       "library: most conferences with a text stream reached", key + "/allowed");
        }
        const ktbench::ProcStats live = ktbench::procStats();
        report.add(key + "/rss", (live.rssKiB - empty.rssKiB) / static_cast<double>(n), "KiB",
                   "library: RSS per conference" + at);
        report.add(key + "/idle_cpu", idleCpuPercent(idle), "% core",
                   "library: idle CPU over " + std::to_string(idleSeconds) + " s" + at);
        const auto start = Clock::now();
        const long delivered =
            fleet.sendOneEach("one message", Clock::now() + std::chrono::seconds(30));
        const double took = ktbench::seconds(Clock::now() - start);
        report.add(key + "/delivered", static_cast<double>(delivered) / static_cast<double>(n),
                   "of 1", "library: share of conferences that got their message" + at);
        report.add(key + "/delivery_time", 1e3 * took, "ms",
                   "library: time to deliver one message to each" + at);
    };
    return ktbench::runScale(run);
}
