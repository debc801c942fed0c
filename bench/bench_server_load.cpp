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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BenchReport.h"
#include "Fleet.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "load-pw";
// Rounds of one message each until at least this many deliveries, so that even the
// smallest size relays enough for the server's CPU time (in clock ticks) to say something.
constexpr long kDeliveriesPerStep = 100000;
// Clients added at a time toward any size: a batch refused at the limit loses at most this many.
constexpr long kMaxBatch = 500;
constexpr std::chrono::seconds kCleanupTimeout{30};

// A batch of n clients gets this long to log in, meet and open their streams.
Clock::time_point batchDeadline(long n) {
    return Clock::now() + std::chrono::seconds(20) + std::chrono::milliseconds(5 * n);
}

std::string userName(long i) {
    char name[32];
    std::snprintf(name, sizeof name, "load%05ld", i);
    return name;
}

struct Options {
    std::vector<long> sizes;  // 0 stands for "max"
    long perConference = 10;
    long budgetSeconds = 150;
};

bool parseSizes(const std::string& text, std::vector<long>& sizes) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const long n = item == "max" ? 0 : std::atol(item.c_str());
        if (n < 0 || (n == 0 && item != "max")) {
            return false;
        }
        sizes.push_back(n);
    }
    return !sizes.empty();
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_server_load [--clients N,N,...|max] [--per-conference K] "
                 "[--budget SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& arg = args[i];
        if (i + 1 >= args.size()) {
            return usage();
        }
        const std::string& value = args[i + 1];
        if (arg == "--clients") {
            if (!parseSizes(value, options.sizes)) {
                return usage();
            }
        } else if (arg == "--per-conference") {
            options.perConference = std::atol(value.c_str());
        } else if (arg == "--budget") {
            options.budgetSeconds = std::atol(value.c_str());
        } else {
            return usage();
        }
    }
    if (options.sizes.empty()) {
        options.sizes = {100, 1000, 0};
    }
    const long k = options.perConference;
    if (k < 2 || options.budgetSeconds <= 0) {
        return usage();
    }
    // "max" last; explicit sizes in order.
    std::sort(options.sizes.begin(), options.sizes.end(),
              [](long a, long b) { return a != 0 && (b == 0 || a < b); });
    // A server that dies mid-run must still leave a report.
    std::signal(SIGPIPE, SIG_IGN);

    // Two sockets a client here, and a few for everything else; ktserver inherits the limit.
    const long descriptors = ktbench::raiseDescriptorLimit();
    const long capacity = std::max(k, (descriptors - 100) / 2 / k * k);
    const auto budgetEnd = Clock::now() + std::chrono::seconds(options.budgetSeconds);

    ktbench::BenchReport report("bench_server_load");
    kttest::KtServerProcess server;
    std::string why;
    if (!ktbench::startKtServer(server, capacity, userName, kPassword, &why)) {
        std::fprintf(stderr, "bench_server_load: %s\n", why.c_str());
        return 1;
    }
    const pid_t serverPid = server.pid();
    const ktbench::ProcStats empty = ktbench::procStats(serverPid);

    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    bool measuredAll = true;
    {
        ktbench::Fleet fleet(creator, server.address(), kPassword, k);
        bool refused = false;
        for (const long size : options.sizes) {
            const bool max = size == 0;
            const long target = std::min(capacity, max ? capacity : size / k * k);
            const long before = fleet.members();
            double setupSeconds = 0;
            while (!refused && fleet.members() < target && Clock::now() < budgetEnd) {
                const long batch = std::min(target - fleet.members(), kMaxBatch);
                const auto start = Clock::now();
                why.clear();
                const long made = fleet.grow(batch / k, userName, batchDeadline(batch), &why);
                setupSeconds += ktbench::seconds(Clock::now() - start);
                if (made * k < batch) {
                    refused = true;
                    report.note("at " + std::to_string(fleet.members()) + " clients the next " +
                                std::to_string(batch - made * k) + " were refused (" + why + ")");
                }
            }
            const long n = fleet.members();
            if (n == 0 || (n == before && !max)) {
                measuredAll = false;
                report.note(std::to_string(size) + " clients not reached");
                continue;
            }
            if (max && fleet.members() < capacity && !refused) {
                report.note("the time budget ended the growth at " + std::to_string(n) +
                            " clients");
            }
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

            // A size the server refused reports what it did reach as the maximum.
            const bool most = max || refused;
            if (refused && !max) {
                report.note(std::to_string(size) + " clients not reached");
            }
            const std::string key =
                "server/" + (most ? std::string("max") : "n" + std::to_string(size));
            const std::string at = " at " + std::to_string(n) + " clients";
            if (most) {
                report.add(
                    key + "/clients", static_cast<double>(n), "clients",
                    "server: most clients reached (conferences of " + std::to_string(k) + ")");
            }
            if (n > before) {
                report.add(key + "/setup", 1e6 * setupSeconds / static_cast<double>(n - before),
                           "us", "server: set-up time per client" + at);
            }
            report.add(key + "/rss", (idle.rssKiB - empty.rssKiB) / static_cast<double>(n), "KiB",
                       "server: RSS per idle client" + at);
            report.add(key + "/deliveries", trafficSeconds > 0 ? delivered / trafficSeconds : 0,
                       "1/s", "server: deliveries per second" + at);
            report.add(key + "/cpu",
                       delivered > 0 ? 1e6 * (busy.cpuSeconds - idle.cpuSeconds) / delivered : 0,
                       "us", "server: CPU per delivery" + at);
            if (refused || (max && Clock::now() >= budgetEnd)) {
                break;
            }
        }
        // Everybody leaves; the library frees its objects on its own threads.
        if (!fleet.endAll(Clock::now() + kCleanupTimeout)) {
            report.note("the library did not free every conference in time");
        }
        KT_ConferenceFacade::instance()->fini();
        fleet.closeFactories();
    }
    CloseConferenceFactoryCreator();
    int status = 0;
    const bool stopped = server.stop(&status, std::chrono::seconds(10));
    const bool clean = stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
        report.note("ktserver did not exit cleanly (" +
                    (stopped ? kttest::describeStatus(status) : std::string("still running")) +
                    "); its stderr is in " + server.stderrPath());
    }
    const auto sanitizer = server.sanitizerLines();
    for (const std::string& line : sanitizer) {
        std::fprintf(stderr, "ktserver: %s\n", line.c_str());
    }
    if (ktbench::Fleet::logRecords() > 0) {
        report.note("the library logged " + std::to_string(ktbench::Fleet::logRecords()) +
                    " error records");
    }
    const bool written = report.write();
    if (clean && sanitizer.empty()) {
        std::remove(server.stderrPath().c_str());
    }
    return measuredAll && clean && sanitizer.empty() && written ? 0 : 1;
}
