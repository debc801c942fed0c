// Three ktserver nodes on one NATS server: what a conference costs when its members are
// spread over nodes. In one run it measures
//   - relay latency, p50 and p99, from one sender to a member on its own node and to a
//     member on another node (cluster/relay/same_node/..., cluster/relay/cross_node/...);
//   - deliveries per second with conferences of ten, each member on the node after the
//     previous one's, every member sending one message per round (cluster/deliveries_per_s);
//   - the clients the cluster carried: each with its control connection logged in and its
//     text connection joined (cluster/max/clients).
// Descriptors bound each process, so the clients live in several child processes
// (this program again, with --swarm), at most 8000 each.
//
//   bench_cluster [--clients N] [--rounds R] [--samples S]
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchReport.h"
#include "RawClient.h"
#include "REDO_Message.h"
#include "Wire.h"
#include "support/ChildProcess.h"
#include "support/KtServerProcess.h"
#include "support/NatsServerProcess.h"

using ktbench::Clock;
using Json = nlohmann::json;

namespace {

const char kPassword[] = "cluster-pw";
const int kNodes = 3;
const long kPerConference = 10;
const long kClientsPerSwarm = 8000;  // two descriptors each, under a limit of 20000

std::string userOf(long conference, long member) {
    return "c" + std::to_string(conference) + "m" + std::to_string(member);
}

// One line from fd, or "" at its end or the deadline.
std::string readLine(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        const int c = kttest::readByte(fd, deadline);
        if (c < 0 || c == '\n') {
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
}

void writeLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        std::perror("bench_cluster: write");
    }
}

int frameType(const std::optional<kttest::RawFrame>& f) {
    return f ? f->type : -1;
}

// --- the child: conferences [first, first + count) over the nodes' ports -------------

struct SwarmMember {
    kttest::RawClient control;
    kttest::RawClient text;
};

int swarm(const std::vector<std::uint16_t>& ports, long first, long count) {
    const int parent = kttest::ChildProcess::kPassedFd;
    std::vector<std::unique_ptr<SwarmMember>> members;
    long conferences = 0;
    std::string why;
    for (long c = first; c < first + count && why.empty(); ++c) {
        std::vector<std::unique_ptr<SwarmMember>> group;
        const auto portOf = [&](long m) {
            return ports[static_cast<std::size_t>((c + m) % kNodes)];
        };
        std::string confId;
        for (long m = 0; m < kPerConference && why.empty(); ++m) {
            auto member = std::make_unique<SwarmMember>();
            if (!member->control.logIn(portOf(m), userOf(c, m), kPassword)) {
                why = "login of " + userOf(c, m) + " refused";
                break;
            }
            if (m == 0) {
                Json people = Json::array();
                for (long other = 1; other < kPerConference; ++other) {
                    people.push_back({{"partId", userOf(c, other)}, {"roles", {"participator"}}});
                }
                member->control.send(ktserver::frame::encode(
                    MT_CREATE_CONF,
                    Json({{"reqId", "1"}, {"confType", "text"}, {"confSubject", "s"}}).dump()));
                const auto created = member->control.recvFrame();
                confId = created ? Json::parse(created->content, nullptr, false).value("confId", "")
                                 : "";
                member->control.send(ktserver::frame::encode(
                    MT_ADD_PARTICIPANT,
                    Json({{"reqId", "2"}, {"confId", confId}, {"participants", people}}).dump()));
                const auto added = member->control.recvFrame();
                if (confId.empty() || frameType(added) != MT_ADD_PARTICIPANT + 1) {
                    why = "conference " + std::to_string(c) + " not made";
                    break;
                }
            }
            if (!member->text.logIn(static_cast<std::uint16_t>(portOf(m) + 1), userOf(c, m),
                                    kPassword, confId)) {
                why = "join of " + userOf(c, m) + " refused";
                break;
            }
            group.push_back(std::move(member));
        }
        if (why.empty()) {
            for (auto& m : group) {
                members.push_back(std::move(m));
            }
            ++conferences;
        }
    }
    writeLine(parent, "ready " + std::to_string(members.size()) + " " + why);
    for (;;) {
        const std::string command = readLine(parent, Clock::now() + std::chrono::hours(1));
        if (command.rfind("round", 0) != 0) {
            break;
        }
        const std::string body = ktserver::frame::encode(MT_TEXT, R"({"body":")" + command + "\"}");
        for (auto& m : members) {
            m->text.send(body);
        }
        long delivered = 0;
        for (auto& m : members) {
            for (long got = 0; got < kPerConference - 1;) {
                const auto f = m->text.recvFrame(std::chrono::seconds(20));
                if (!f) {
                    break;
                }
                if (f->type == MT_TEXT) {
                    ++got;
                    ++delivered;
                }
            }
        }
        writeLine(parent, "done " + std::to_string(delivered));
    }
    return 0;
}

// --- the parent -------------------------------------------------------------------

struct Latencies {
    std::vector<double> same;
    std::vector<double> cross;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One sender on node 0, one receiver beside it and one on node 1, each receiver on its
// own thread stamping arrivals; the next message goes once both have the last.
bool measureLatency(const std::vector<std::uint16_t>& ports, long samples, Latencies* out,
                    std::string* why) {
    kttest::RawClient organiser;
    if (!organiser.logIn(ports[0], "lat-a", kPassword)) {
        *why = "latency: login refused";
        return false;
    }
    organiser.send(ktserver::frame::encode(
        MT_CREATE_CONF, Json({{"reqId", "1"}, {"confType", "text"}, {"confSubject", "s"}}).dump()));
    const auto created = organiser.recvFrame();
    const std::string confId =
        created ? Json::parse(created->content, nullptr, false).value("confId", "") : "";
    organiser.send(ktserver::frame::encode(
        MT_ADD_PARTICIPANT, Json({{"reqId", "2"},
                                  {"confId", confId},
                                  {"participants", {{{"partId", "lat-b"}}, {{"partId", "lat-c"}}}}})
                                .dump()));
    organiser.recvFrame();
    kttest::RawClient sender;
    kttest::RawClient same;
    kttest::RawClient cross;
    if (confId.empty() || !sender.logIn(ports[0] + 1, "lat-a", kPassword, confId) ||
        !same.logIn(ports[0] + 1, "lat-b", kPassword, confId) ||
        !cross.logIn(ports[1] + 1, "lat-c", kPassword, confId)) {
        *why = "latency: joins refused";
        return false;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    Clock::time_point sentAt;
    long heard[2] = {0, 0};
    bool failed = false;
    auto receiver = [&](kttest::RawClient& client, int slot, std::vector<double>& into) {
        for (long i = 0; i < samples;) {
            const auto f = client.recvFrame(std::chrono::seconds(10));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            if (!f) {
                failed = true;
                arrived.notify_all();
                return;
            }
            if (f->type != MT_TEXT) {
                continue;  // the join notices
            }
            into.push_back(std::chrono::duration<double, std::micro>(now - sentAt).count());
            heard[slot] = ++i;
            arrived.notify_all();
        }
    };
    std::thread a(receiver, std::ref(same), 0, std::ref(out->same));
    std::thread b(receiver, std::ref(cross), 1, std::ref(out->cross));
    const std::string message = ktserver::frame::encode(MT_TEXT, R"({"body":"ping"})");
    for (long i = 0; i < samples; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        sentAt = Clock::now();
        lock.unlock();
        sender.send(message);
        lock.lock();
        if (!arrived.wait_for(lock, std::chrono::seconds(20),
                              [&] { return failed || (heard[0] > i && heard[1] > i); }) ||
            failed) {
            failed = true;
            break;
        }
    }
    same.close();
    cross.close();
    a.join();
    b.join();
    if (failed) {
        *why = "latency: a message was lost";
    }
    return !failed;
}

int usage() {
    std::fprintf(stderr, "usage: bench_cluster [--clients N] [--rounds R] [--samples S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    if (args.size() == 3 + kNodes && args[0] == "--swarm") {
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < kNodes; ++i) {
            ports.push_back(static_cast<std::uint16_t>(std::atoi(args[3 + i].c_str())));
        }
        return swarm(ports, std::atol(args[1].c_str()), std::atol(args[2].c_str()));
    }
    long clients = 25000;
    long rounds = 3;
    long samples = 2000;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const long value = std::atol(args[i + 1].c_str());
        if (value <= 0) {
            return usage();
        }
        if (args[i] == "--clients") {
            clients = value;
        } else if (args[i] == "--rounds") {
            rounds = value;
        } else if (args[i] == "--samples") {
            samples = value;
        } else {
            return usage();
        }
    }
    if (args.size() % 2 != 0) {
        return usage();
    }
    ktbench::raiseDescriptorLimit();
    ktbench::BenchReport report("bench_cluster");
    const long conferences = (clients + kPerConference - 1) / kPerConference;

    kttest::NatsServerProcess nats;
    std::string why;
    if (!nats.start(&why)) {
        std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string accounts = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                 "/bench_cluster_accounts_" + std::to_string(::getpid());
    {
        std::ofstream out(accounts);
        for (const char* user : {"lat-a", "lat-b", "lat-c"}) {
            out << user << ":" << kPassword << "\n";
        }
        for (long c = 0; c < conferences; ++c) {
            for (long m = 0; m < kPerConference; ++m) {
                out << userOf(c, m) << ":" << kPassword << "\n";
            }
        }
    }
    std::vector<std::unique_ptr<kttest::KtServerProcess>> nodes;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kNodes; ++i) {
        nodes.emplace_back(new kttest::KtServerProcess);
        std::vector<std::string> args = nats.nodeArguments();
        args.insert(args.end(), {"--accounts", accounts, "--log-level", "warning",
                                 "--max-per-address", "0", "--max-handshakes-per-address", "0",
                                 "--login-delay", "0", "--idle-timeout", "3600"});
        if (!nodes.back()->start(args, "", &why)) {
            std::fprintf(stderr, "bench_cluster: node %d: %s\n", i, why.c_str());
            return 1;
        }
        ports.push_back(static_cast<std::uint16_t>(nodes.back()->port()));
    }

    Latencies latencies;
    if (measureLatency(ports, samples, &latencies, &why)) {
        const double same50 = percentile(latencies.same, 0.5);
        const double cross50 = percentile(latencies.cross, 0.5);
        report.add("cluster/relay/same_node/p50", same50, "us", "relay p50, same node");
        report.add("cluster/relay/same_node/p99", percentile(latencies.same, 0.99), "us",
                   "relay p99, same node");
        report.add("cluster/relay/cross_node/p50", cross50, "us", "relay p50, across nodes");
        report.add("cluster/relay/cross_node/p99", percentile(latencies.cross, 0.99), "us",
                   "relay p99, across nodes");
        report.add("cluster/relay/cross_ratio", same50 > 0 ? cross50 / same50 : 0, "x",
                   "cross-node p50 / same-node p50");
    } else {
        report.note(why);
    }

    // The swarms, each with its share of the conferences.
    const long perSwarm = kClientsPerSwarm / kPerConference;
    struct Swarm {
        kttest::ChildProcess process;
        int fd = -1;
    };
    std::vector<std::unique_ptr<Swarm>> swarms;
    const auto setupStart = Clock::now();
    for (long first = 0; first < conferences; first += perSwarm) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("bench_cluster: socketpair");
            return 1;
        }
        auto s = std::make_unique<Swarm>();
        kttest::ChildProcess::Options options;
        options.args = {"--swarm", std::to_string(first),
                        std::to_string(std::min(perSwarm, conferences - first))};
        for (const std::uint16_t p : ports) {
            options.args.push_back(std::to_string(p));
        }
        options.passFd = pair[1];
        if (!s->process.start("/proc/self/exe", options, &why)) {
            std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
            return 1;
        }
        ::close(pair[1]);
        s->fd = pair[0];
        swarms.push_back(std::move(s));
    }
    long carried = 0;
    for (auto& s : swarms) {
        const std::string line = readLine(s->fd, Clock::now() + std::chrono::minutes(10));
        carried += std::atol(line.c_str() + std::min<std::size_t>(6, line.size()));
        if (line.find(' ', 6) != std::string::npos && line.size() > line.find(' ', 6) + 1) {
            report.note("swarm: " + line);
        }
    }
    const double setupSeconds = ktbench::seconds(Clock::now() - setupStart);
    report.add("cluster/max/clients", static_cast<double>(carried), "clients",
               "clients carried by three nodes (of " + std::to_string(clients) + " tried)");
    report.add("cluster/setup_per_client", carried > 0 ? setupSeconds * 1e6 / carried : 0, "us",
               "set-up time per client (swarms in parallel)");

    const auto trafficStart = Clock::now();
    long delivered = 0;
    for (long r = 0; r < rounds; ++r) {
        for (auto& s : swarms) {
            writeLine(s->fd, "round" + std::to_string(r));
        }
        for (auto& s : swarms) {
            const std::string line = readLine(s->fd, Clock::now() + std::chrono::minutes(5));
            delivered += std::atol(line.c_str() + std::min<std::size_t>(5, line.size()));
        }
    }
    const double trafficSeconds = ktbench::seconds(Clock::now() - trafficStart);
    const long expected = rounds * carried * (kPerConference - 1);
    if (delivered < expected) {
        report.note("delivered " + std::to_string(delivered) + " of " + std::to_string(expected));
    }
    report.add("cluster/deliveries_per_s", trafficSeconds > 0 ? delivered / trafficSeconds : 0,
               "1/s",
               "deliveries per second, conferences of 10 over three nodes, " +
                   std::to_string(carried) + " clients");
    for (auto& s : swarms) {
        writeLine(s->fd, "quit");
        int status = 0;
        s->process.wait(status, std::chrono::seconds(60));
        ::close(s->fd);
    }
    bool clean = true;
    for (auto& node : nodes) {
        clean = node->stopCleanly(&why, std::chrono::seconds(60)) && clean;
    }
    std::remove(accounts.c_str());
    if (!clean) {
        report.note("a node did not stop cleanly: " + why);
    }
    return report.write() && clean ? 0 : 1;
}
