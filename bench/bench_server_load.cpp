// The ktserver program at scale: library clients in this process, in conferences of ten,
// every client with a text stream. The clients grow through a list of sizes (by default
// 100, 1000 and as many as the limits allow); at each size the benchmark reports the
// set-up time per client added, the server's resident set per idle client (VmRSS above
// that of the server with no client), and, with every client sending one message per
// round that the server relays to the nine others, deliveries per second and the
// server's CPU time per delivery. The server is the real binary, so its figures are its
// own, read from /proc.
//
// "max" grows in batches until the server refuses a connection, this process runs out
// of descriptors (two per client) or the time budget is spent, and reports the size
// reached; a refused batch keeps its complete conferences and ends the rest.
//
//   bench_server_load [--clients 100,1000,max] [--per-conference K] [--budget SECONDS]

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "BenchReport.h"
#include "Fleet.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "load-pw";
// Rounds of one message each until at least this many deliveries, so that even the
// smallest size relays enough for the server's CPU time (in clock ticks) to say something.
constexpr long kDeliveriesPerStep = 100000;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_server_load [--clients N,N,...|max] [--per-conference K] "
                 "[--budget SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ktbench::ScaleRun run;
    run.program = "bench_server_load";
    run.sizes = {100, 1000, 0};
    run.userName = ktbench::numberedUsers("load");
    run.password = kPassword;
    run.what = "clients";
    long k = 10;
    if (!ktbench::parseScaleOptions(argc, argv, "--clients", run, {{"--per-conference", &k}}) ||
        k < 2) {
        return usage();
    }
    run.perConference = k;
    pid_t serverPid = 0;
    ktbench::ProcStats empty;
    run.start = [&](kttest::KtServerProcess& server, ktbench::BenchReport&) {
        serverPid = server.pid();
        empty = ktbench::procStats(serverPid);
    };
    run.measure = [&](ktbench::Fleet& fleet, const ktbench::Growth::Step& step,
                      ktbench::BenchReport& report) {
        const long n = step.members;
        const ktbench::ProcStats idle = ktbench::procStats(serverPid);
        // Rounds of one message from every client.
        const long perRound = n * (k - 1);
        const long rounds = std::max(1L, kDeliveriesPerStep / perRound);
        const auto trafficStart = Clock::now();
        long delivered = 0;
        for (long r = 0; r < rounds; ++r) {
            const long got = fleet.sendOneEach(
                "round " + std::to_string(r),
                Clock::now() + std::chrono::seconds(10) + std::chrono::microseconds(perRound));
            delivered += got;
            if (got < perRound) {
                report.note("round " + std::to_string(r) + " at " + std::to_string(n) +
                            " clients delivered " + std::to_string(got) + " of " +
                            std::to_string(perRound));
                break;
            }
        }
        const double trafficSeconds = ktbench::seconds(Clock::now() - trafficStart);
        const ktbench::ProcStats busy = ktbench::procStats(serverPid);
        if (!idle.ok || !busy.ok) {
            report.note("could not read /proc/" + std::to_string(serverPid));
        }

        const std::string key = "server/" + step.key;
        const std::string at = " at " + std::to_string(n) + " clients";
        if (step.most) {
            report.add(key + "/allowed", static_cast<double>(ktbench::Growth::capacity(k)),
                       "clients", "server: clients the descriptor limit allows");
            report.add(key + "/clients", static_cast<double>(n), "clients",
                       "server: most clients reached (conferences of " + std::to_string(k) + ")",
                       key + "/allowed");
        }
        if (step.added > 0) {
            report.add(key + "/setup", 1e6 * step.setupSeconds / static_cast<double>(step.added),
                       "us", "server: set-up time per client" + at);
        }
        report.add(key + "/rss", (idle.rssKiB - empty.rssKiB) / static_cast<double>(n), "KiB",
                   "server: RSS per idle client" + at);
        report.add(key + "/deliveries", trafficSeconds > 0 ? delivered / trafficSeconds : 0, "1/s",
                   "server: deliveries per second" + at);
        report.add(key + "/cpu",
                   delivered > 0 ? 1e6 * (busy.cpuSeconds - idle.cpuSeconds) / delivered : 0, "us",
                   "server: CPU per delivery" + at);
    };
    return ktbench::runScale(run);
}
