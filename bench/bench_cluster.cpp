// Three ktserver nodes on one NATS server: what a conference costs when its members are
// spread over nodes. In one run it measures
//   - what carrying a conference's traffic costs on NATS itself: core publish, JetStream
//     publish to a subscription (the nodes' way) and to an ordered consumer
//     (cluster/transport/...);
//   - what sealing costs: cross-node relay p50 with the key beside the same in-process
//     cluster without, in alternating blocks (cluster/relay/auth_ratio/p50);
//   - same-node relay p99 while NATS is stopped (SIGSTOP) and a client keeps asking for
//     what needs the records, beside its calm value, in turns (cluster/relay/stalled_ratio/p99);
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
#include <atomic>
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

#include <nats/nats.h>

#include "BenchReport.h"
#include "KtServer.h"
#include "ServerEngine.h"
#include "RawClient.h"
#include "REDO_Message.h"
#include "Wire.h"
#include "support/ChildProcess.h"
#include "support/KtServerProcess.h"
#include "support/NatsServerProcess.h"

using ktbench::Clock;
using Json = nlohmann::json;

namespace {

// Shared by both roles of this program: the parent writes it into the accounts and the swarm
// children log in with it. They agree because a child is the same executable started again.
const char kPassword[] = "cluster-pw";
// Also fixes how many port arguments a swarm child expects, since main() recognises the child by
// an argument count of 3 + kNodes.
const int kNodes = 3;
// In a round each member therefore waits for nine messages, one from each of the others.
// kClientsPerSwarm is divided by this to get whole conferences per child, so keep it a multiple.
const long kPerConference = 10;
const long kClientsPerSwarm = 8000;  // two descriptors each, under a limit of 20000

// The parent lists these names in the accounts file and the children log in with them, so both
// must build them here. The letter between the numbers keeps names distinct: conference 12, member
// 3 is "c12m3", while conference 1, member 23 is "c1m23".
std::string userOf(long conference, long member) {
    return "c" + std::to_string(conference) + "m" + std::to_string(member);
}

// One line from fd, or "" at its end or the deadline.
std::string readLine(int fd, Clock::time_point deadline) {
    // A line cut short by the deadline or the end of the stream comes back as far as it got,
    // without a mark. Callers parse what they receive, so an empty line counts as zero clients or
    // zero deliveries in the parent and as an order to finish in a child.
    std::string line;
    for (;;) {
        const int c = kttest::readByte(fd, deadline);
        if (c < 0 || c == '\n') {
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
}

// A failed or short write is only reported on stderr. The side waiting for the line then finds out
// through the deadline of its own readLine().
void writeLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        std::perror("bench_cluster: write");
    }
}

// -1 stands for a missing frame, so no reply and a wrong reply fail the same comparison at the
// caller.
int frameType(const std::optional<kttest::RawFrame>& f) {
    return f ? f->type : -1;
}

// --- the child: conferences [first, first + count) over the nodes' ports -------------

struct SwarmMember {
    // Two connections per client: control goes to a node's base port, text to the port after it.
    // This is where the two descriptors counted for kClientsPerSwarm come from.
    kttest::RawClient control;
    kttest::RawClient text;
};

// Speaks a small line protocol with the parent over the passed descriptor: one "ready <members>
// <reason>" after set-up, then "done <deliveries>" for each "round..." line, until something else
// arrives. The members are owned here, so the connections stay open between rounds and close when
// the function returns.
int swarm(const std::vector<std::uint16_t>& ports, long first, long count) {
    const int parent = kttest::ChildProcess::kPassedFd;
    std::vector<std::unique_ptr<SwarmMember>> members;
    long conferences = 0;
    std::string why;
    for (long c = first; c < first + count && why.empty(); ++c) {
        // Members gather here first and move to the main list only when their whole conference has
        // joined. A conference that fails halfway is dropped with its connections, so the count
        // reported is a multiple of ten and each carried member has nine others to hear from.
        std::vector<std::unique_ptr<SwarmMember>> group;
        const auto portOf = [&](long m) {
            // Neighbouring members land on neighbouring nodes, and the conference number shifts
            // the start so that the organisers are spread too. With three nodes, conference 1 puts
            // member 0 on node 1, member 1 on node 2 and member 2 on node 0.
            return ports[static_cast<std::size_t>((c + m) % kNodes)];
        };
        // Declared outside the member loop because member 0 fills it in and the nine after it need
        // it to join.
        std::string confId;
        for (long m = 0; m < kPerConference && why.empty(); ++m) {
            auto member = std::make_unique<SwarmMember>();
            if (!member->control.logIn(portOf(m), userOf(c, m), kPassword)) {
                why = "login of " + userOf(c, m) + " refused";
                break;
            }
            // Member 0 organises: it creates the conference and names the other nine as
            // participants before its own text join and before any of them connects. It reads both
            // replies in turn, so the later joins find the conference with its list already
            // accepted.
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
                // A reply carries the type of its request plus one, so this accepts only the
                // answer to the add request.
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
    // The reason follows the count and is empty on success, which leaves a trailing space: "ready
    // 8000 ". The parent relies on that form to tell success from a set-up that stopped early.
    writeLine(parent, "ready " + std::to_string(members.size()) + " " + why);
    for (;;) {
        // When the parent goes away the read ends with an empty line, which does not begin with
        // "round", so the child leaves the loop instead of lingering. "quit" takes the same way
        // out.
        const std::string command = readLine(parent, Clock::now() + std::chrono::hours(1));
        if (command.rfind("round", 0) != 0) {
            break;
        }
        const std::string body = ktserver::frame::encode(MT_TEXT, R"({"body":")" + command + "\"}");
        // All members send before any of them reads. What arrives meanwhile waits in the
        // connections until the loop below gets to it, which keeps a child to a single thread for
        // thousands of clients.
        for (auto& m : members) {
            m->text.send(body);
        }
        long delivered = 0;
        for (auto& m : members) {
            // Only text frames advance the count, so notices about joins are read and passed over.
            // A member that hears nothing for 20 seconds is given up for this round, and the
            // shortfall shows in the total: 8000 members with nothing lost make 72000.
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
    // Microseconds from just before the send to the arrival. measure() appends, so several blocks
    // can collect into one object before a percentile is taken.
    std::vector<double> same;
    std::vector<double> cross;
};

// Takes the samples by value, so sorting leaves the caller's order alone. The index is rounded
// down and nothing is interpolated: for 2000 samples and p = 0.99 it is 0.99 * 1999 = 1979.01,
// hence element 1979. No samples give 0, which is why the callers test a base before dividing by
// it. p must lie between 0 and 1.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One sender on node 0, one receiver beside it and one on node 1, all in one conference:
// measure() sends one message at a time, the next once the receivers have the last, each
// receiver stamping arrivals on a thread of its own. Without the receiver across, only
// the one beside is waited for (while NATS is stopped, say).
class LatencyProbe {
  public:
    // Needs at least two ports and must succeed before measure() is called. lat-a holds two
    // connections to node 0, control as organiser and text as sender; lat-b joins on node 0 and
    // lat-c on node 1.
    bool open(const std::vector<std::uint16_t>& ports, std::string* why) {
        if (!organiser_.logIn(ports[0], "lat-a", kPassword)) {
            *why = "latency: login refused";
            return false;
        }
        organiser_.send(ktserver::frame::encode(
            MT_CREATE_CONF,
            Json({{"reqId", "1"}, {"confType", "text"}, {"confSubject", "s"}}).dump()));
        const auto created = organiser_.recvFrame();
        confId_ = created ? Json::parse(created->content, nullptr, false).value("confId", "") : "";
        organiser_.send(ktserver::frame::encode(
            MT_ADD_PARTICIPANT,
            Json({{"reqId", "2"},
                  {"confId", confId_},
                  {"participants", {{{"partId", "lat-b"}}, {{"partId", "lat-c"}}}}})
                .dump()));
        // Waiting for this reply puts the participant list in place before lat-b and lat-c try to
        // join.
        organiser_.recvFrame();
        if (confId_.empty() || !sender_.logIn(ports[0] + 1, "lat-a", kPassword, confId_) ||
            !same_.logIn(ports[0] + 1, "lat-b", kPassword, confId_) ||
            !cross_.logIn(ports[1] + 1, "lat-c", kPassword, confId_)) {
            *why = "latency: joins refused";
            return false;
        }
        return true;
    }
    // The organiser's control connection, for load that needs the records.
    kttest::RawClient& organiser() { return organiser_; }
    const std::string& confId() const { return confId_; }

    // The calling thread sends and one thread per awaited receiver records; they meet through the
    // mutex and the condition variable. Blocks with across set must come before those without:
    // lat-c stays in the conference when it is not waited for, and what reaches it then remains
    // unread, so a later block across nodes could take old messages for new ones.
    bool measure(long samples, bool across, Latencies* out, std::string* why) {
        std::mutex mutex;
        std::condition_variable arrived;
        Clock::time_point sentAt;
        // Without the receiver across, its slot starts at the full count, so the test heard[1] > i
        // holds from the first message to the last: with 40 samples, 40 > 39.
        long heard[2] = {0, across ? 0 : samples};
        bool failed = false;
        auto receiver = [&](kttest::RawClient& client, int slot, std::vector<double>& into) {
            for (long i = 0; i < samples;) {
                const auto f = client.recvFrame(std::chrono::seconds(10));
                // Stamped before the lock is taken, so that waiting for the mutex is not counted
                // as latency.
                const auto now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                if (!f) {
                    failed = true;
                    arrived.notify_all();
                    return;
                }
                if (f->type != MT_TEXT) {
                    // The counter advances only with text frames, so skipping here does not use up
                    // one of the expected samples.
                    continue;  // the join notices
                }
                into.push_back(std::chrono::duration<double, std::micro>(now - sentAt).count());
                // Message i is complete once the slot holds more than i. The sender waits for
                // exactly that, so a single sentAt serves: it is not overwritten until the awaited
                // receivers have used it.
                heard[slot] = ++i;
                arrived.notify_all();
            }
        };
        std::thread a(receiver, std::ref(same_), 0, std::ref(out->same));
        std::thread b;
        if (across) {
            b = std::thread(receiver, std::ref(cross_), 1, std::ref(out->cross));
        }
        const std::string message = ktserver::frame::encode(MT_TEXT, R"({"body":"ping"})");
        for (long i = 0; i < samples; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            sentAt = Clock::now();
            // The lock is dropped around the send, since an arrival may come in before send()
            // returns and its receiver needs the mutex to record it.
            lock.unlock();
            sender_.send(message);
            lock.lock();
            // This wait is longer than the receivers' 10 seconds, so a lost message is normally
            // noticed by the receiver first, which sets failed and wakes the sender.
            if (!arrived.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return failed || (heard[0] > i && heard[1] > i); }) ||
                failed) {
                failed = true;
                break;
            }
        }
        // One receiver may have failed while the other is still blocked in a read, so both
        // connections are closed before the joins. A probe that has failed is therefore finished
        // and cannot measure another block.
        if (failed) {
            // The receivers' reads end with their connections.
            same_.close();
            cross_.close();
        }
        a.join();
        if (b.joinable()) {
            b.join();
        }
        if (failed) {
            *why = "latency: a message was lost";
        }
        return !failed;
    }

  private:
    kttest::RawClient organiser_;
    kttest::RawClient sender_;
    kttest::RawClient same_;
    kttest::RawClient cross_;
    std::string confId_;
};

// Two ktserver nodes in this process on a NATS server of their own, sealing what they
// write or (for the baseline) not.
struct InProcessCluster {
    // Declared before the nodes, so it is destroyed after them: the nodes shut down while their
    // NATS server still exists.
    kttest::NatsServerProcess nats;
    std::vector<std::unique_ptr<ktserver::KtServer>> nodes;

    bool start(bool authenticated, std::string* why) {
        if (!nats.start(why)) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            ktserver::KtServerOptions o;
            for (const char* user : {"lat-a", "lat-b", "lat-c"}) {
                o.accounts[user] = kPassword;
            }
            o.cluster = nats.url();
            o.clusterCredentials = nats.nodeCredentials();
            if (authenticated) {
                o.clusterKey = nats.clusterKey();
            } else {
                o.clusterUnauthenticated = true;
            }
            o.loginDelay = std::chrono::milliseconds(0);
            o.idleTimeout = std::chrono::hours(1);
            bool started = false;
            // A port found free can be taken by another process before the node binds it, so a
            // failed start is tried again with fresh ports, up to five times. The failed node is
            // removed, which leaves only started nodes in the vector.
            for (int attempt = 0; attempt < 5 && !started; ++attempt) {
                o.port = static_cast<std::uint16_t>(kttest::freeLoopbackPorts(3));
                nodes.emplace_back(new ktserver::KtServer(o));
                started = nodes.back()->start(why);
                if (!started) {
                    nodes.pop_back();
                }
            }
            if (!started) {
                return false;
            }
        }
        return true;
    }
    // Valid only after start() has returned true, since it indexes both nodes without a check.
    std::vector<std::uint16_t> ports() const { return {nodes[0]->port(), nodes[1]->port()}; }
};

// What a conference's traffic costs on NATS itself, each way of carrying it measured with
// the same messages in the same run: core publish to a core subscription (what the nodes
// did before, and lost in an outage), JetStream publish (acknowledged and kept) to a core
// subscription (what they do now: the stream fills the gaps), and JetStream publish to an
// ordered push consumer (every node reading the stream itself).
struct TransportFigures {
    double core50 = 0, jsCore50 = 0, jsOrdered50 = 0;
    double core99 = 0, jsCore99 = 0, jsOrdered99 = 0;
    double consumerMicros = 0;  // making one ordered consumer: once per conference and node
};

// The arrivals of one way of carrying messages; run() publishes one at a time, the next
// once the last has arrived, and adds their latencies to the others.
struct TransportTimer {
    // Guards got, sentAt and latencies, which the publishing thread shares with the NATS callback.
    std::mutex mutex;
    std::condition_variable arrived;
    long got = 0;
    Clock::time_point sentAt;
    std::vector<double> latencies;
    // Called by the NATS library on a thread of its own. The handler owns the message and must
    // destroy it. closure is the timer given at subscription, so the timer has to outlive that
    // subscription.
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* t = static_cast<TransportTimer*>(closure);
        const auto now = Clock::now();
        natsMsg_Destroy(msg);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->latencies.push_back(std::chrono::duration<double, std::micro>(now - t->sentAt).count());
        ++t->got;
        t->arrived.notify_all();
    }
    bool run(long samples, const std::function<void()>& publish) {
        for (long i = 0; i < samples; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            sentAt = Clock::now();
            // The target is fixed under the lock before publishing, because the message can arrive
            // before publish() returns. Taken afterwards, it could already include that arrival,
            // and the wait would run into its timeout.
            const long want = got + 1;
            lock.unlock();
            publish();
            lock.lock();
            if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return got >= want; })) {
                return false;
            }
        }
        return true;
    }
};

bool measureTransport(long samples, TransportFigures* out, std::string* why) {
    kttest::NatsServerProcess nats;
    if (!nats.start(why)) {
        return false;
    }
    const std::string credentials = nats.intruderCredentials();  // may use any subject
    // Split at the first colon only, so a password may itself contain one.
    const std::string user = credentials.substr(0, credentials.find(':'));
    const std::string password = credentials.substr(credentials.find(':') + 1);
    natsConnection* pub = nullptr;
    natsConnection* sub = nullptr;
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, nats.url().c_str());
    natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
    // Otherwise the client library may hold small messages in its buffer for a background flush,
    // and that delay would be measured instead of the transport.
    natsOptions_SetSendAsap(opts, true);
    const bool connected = natsConnection_Connect(&pub, opts) == NATS_OK &&
                           natsConnection_Connect(&sub, opts) == NATS_OK;
    natsOptions_Destroy(opts);
    jsCtx* jsPub = nullptr;
    jsCtx* jsSub = nullptr;
    bool ok = connected && natsConnection_JetStream(&jsPub, pub, nullptr) == NATS_OK &&
              natsConnection_JetStream(&jsSub, sub, nullptr) == NATS_OK;
    if (ok) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        // Covers bench.js.core and bench.js.ordered but not bench.core.x, so the baseline messages
        // never enter the stream.
        const char* subjects[] = {"bench.js.>"};
        config.Name = "KT_BENCH";
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        // JetStream ages are in nanoseconds: 120000 ms times 1000000 is two minutes. The product
        // does not fit in 32 bits, hence the ll.
        config.MaxAge = 120000ll * 1000000;
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        ok = js_AddStream(&info, jsPub, &config, nullptr, &code) == NATS_OK;
        jsStreamInfo_Destroy(info);
    }
    TransportTimer core;
    TransportTimer jsCore;
    TransportTimer jsOrdered;
    // Starts out as nulls so that the clean-up can skip the subscriptions that were not made when
    // an earlier step failed.
    std::vector<natsSubscription*> subs(3, nullptr);
    ok = ok &&
         natsConnection_Subscribe(&subs[0], sub, "bench.core.x", &TransportTimer::onMessage,
                                  &core) == NATS_OK &&
         natsConnection_Subscribe(&subs[1], sub, "bench.js.core", &TransportTimer::onMessage,
                                  &jsCore) == NATS_OK;
    if (ok) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        // Only messages published after the consumer exists are delivered, so each arrival matches
        // a publish of its own timer.
        so.Config.DeliverPolicy = js_DeliverNew;
        jsErrCode code = static_cast<jsErrCode>(0);
        const auto made = Clock::now();
        ok = js_Subscribe(&subs[2], jsSub, "bench.js.ordered", &TransportTimer::onMessage,
                          &jsOrdered, nullptr, &so, &code) == NATS_OK;
        out->consumerMicros =
            std::chrono::duration<double, std::micro>(Clock::now() - made).count();
        // The subscriptions and the publishes use different connections, between which NATS
        // promises no order. The flush waits until the server has processed the subscriptions, so
        // the first message cannot overtake them.
        ok = ok && natsConnection_Flush(sub) == NATS_OK;
    }
    const std::string payload(200, 'x');  // about a sealed page message
    long sent = 0;
    // One counter numbers the messages of both JetStream subjects. They share a stream, and
    // JetStream discards a message whose Nats-Msg-Id it has seen recently; separate counters would
    // produce "m1" twice, and the second would not be stored for the ordered consumer.
    auto publishJs = [&](const char* subject) {
        natsMsg* msg = nullptr;
        natsMsg_Create(&msg, subject, nullptr, payload.data(), static_cast<int>(payload.size()));
        natsMsgHeader_Set(msg, "Nats-Msg-Id", ("m" + std::to_string(++sent)).c_str());
        js_PublishMsgAsync(jsPub, &msg, nullptr);
        // An accepted asynchronous publish takes the message over and sets the pointer to null,
        // which makes this a no-op. It frees the message only when the publish was refused.
        natsMsg_Destroy(msg);
    };
    // Alternating blocks, so that the machine's moods fall on all three alike.
    const long block = std::max(1L, samples / 10);
    // With 2000 samples this is ten passes of 200 messages for each way. The number is rounded up
    // to whole blocks: 25 samples give blocks of 2 and 13 passes, so 26 messages each.
    for (long done = 0; ok && done < samples; done += block) {
        ok = core.run(block, [&] {
            natsConnection_Publish(pub, "bench.core.x", payload.data(),
                                   static_cast<int>(payload.size()));
        }) && jsCore.run(block, [&] {
            publishJs("bench.js.core");
        }) && jsOrdered.run(block, [&] { publishJs("bench.js.ordered"); });
    }
    out->core50 = percentile(core.latencies, 0.5);
    out->core99 = percentile(core.latencies, 0.99);
    out->jsCore50 = percentile(jsCore.latencies, 0.5);
    out->jsCore99 = percentile(jsCore.latencies, 0.99);
    out->jsOrdered50 = percentile(jsOrdered.latencies, 0.5);
    out->jsOrdered99 = percentile(jsOrdered.latencies, 0.99);
    for (natsSubscription* s : subs) {
        if (s != nullptr) {
            natsSubscription_Unsubscribe(s);
            natsSubscription_Destroy(s);
        }
    }
    // Lets the outstanding asynchronous publishes be acknowledged before their context goes. The
    // order of the clean-up matters: subscriptions first, then contexts, then the connections they
    // were made from.
    js_PublishAsyncComplete(jsPub, nullptr);
    jsCtx_Destroy(jsSub);
    jsCtx_Destroy(jsPub);
    for (natsConnection* c : {pub, sub}) {
        if (c != nullptr) {
            natsConnection_Close(c);
            natsConnection_Destroy(c);
        }
    }
    if (!ok) {
        *why = "transport: a message was lost or NATS refused";
    }
    return ok;
}

struct Named {
    const char* name;
    const char* label;
};

// A figure, its baseline from the same run, and their ratio.
void addBeside(ktbench::BenchReport& report, Named figure, double value, Named baseline,
               double base, Named ratio) {
    report.add(figure.name, value, "us", figure.label, baseline.name);
    report.add(baseline.name, base, "us", baseline.label);
    // A base of 0 means there was nothing to measure, since percentile() returns 0 for no samples;
    // the ratio is then reported as 0 instead of dividing by it.
    report.add(ratio.name, base > 0 ? value / base : 0, "x", ratio.label, baseline.name);
}

int usage() {
    std::fprintf(stderr, "usage: bench_cluster [--clients N] [--rounds R] [--samples S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    // Tested before the options are parsed, because "--swarm" is not one of them and would end in
    // usage(). The order is first conference, count, then the ports, as the parent lays them out
    // when it starts a swarm.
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
    // Options are read in pairs. atol() gives 0 for text that is not a number, so such a value is
    // refused together with zero and negatives. A last argument without a partner is not visited
    // here; the check for an odd count after the loop catches it.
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
    // Done before any child is started, because child processes inherit the descriptor limits of
    // their parent.
    ktbench::raiseDescriptorLimit();
    ktbench::BenchReport report("bench_cluster");
    // Rounded up to whole conferences: 25000 clients make 2500, while 25 make 3, so 30 accounts
    // and clients.
    const long conferences = (clients + kPerConference - 1) / kPerConference;
    ktserver::setLogLevel(ktserver::LogLevel::Warning);
    std::string why;

    TransportFigures transport;
    if (measureTransport(samples, &transport, &why)) {
        report.add("cluster/transport/core/p50", transport.core50, "us",
                   "NATS core publish to a subscription, p50");
        report.add("cluster/transport/js_core/p50", transport.jsCore50, "us",
                   "JetStream publish to a subscription (the nodes' way), p50",
                   "cluster/transport/core/p50");
        report.add("cluster/transport/js_ordered/p50", transport.jsOrdered50, "us",
                   "JetStream publish to an ordered consumer, p50", "cluster/transport/core/p50");
        report.add("cluster/transport/js_core/p99", transport.jsCore99, "us",
                   "JetStream publish to a subscription, p99");
        report.add("cluster/transport/js_ordered/p99", transport.jsOrdered99, "us",
                   "JetStream publish to an ordered consumer, p99");
        report.add("cluster/transport/js_core_ratio/p50",
                   transport.core50 > 0 ? transport.jsCore50 / transport.core50 : 0, "x",
                   "JetStream to a subscription / core, p50", "cluster/transport/core/p50");
        report.add("cluster/transport/js_ordered_ratio/p50",
                   transport.core50 > 0 ? transport.jsOrdered50 / transport.core50 : 0, "x",
                   "JetStream to an ordered consumer / core, p50", "cluster/transport/core/p50");
        report.add("cluster/transport/consumer_create", transport.consumerMicros, "us",
                   "making one ordered consumer (per conference and node)");
    } else {
        report.note(why);
    }

    // Sealing: the same two-node cluster with and without the key, in alternating blocks
    // of the same run; then NATS is stopped under the sealed one while a client keeps
    // asking for what needs the records.
    {
        // These live in a block of their own, so both clusters and their probes are gone before
        // the separate node processes are started and measured.
        InProcessCluster sealed;
        InProcessCluster open;
        LatencyProbe sealedProbe;
        LatencyProbe openProbe;
        if (!sealed.start(true, &why) || !open.start(false, &why) ||
            !sealedProbe.open(sealed.ports(), &why) || !openProbe.open(open.ports(), &why)) {
            report.note("sealing: " + why);
        } else {
            Latencies withKey;
            Latencies without;
            // The default 2000 samples give 50 pairs of blocks of 40 messages. Short blocks let a
            // slow spell of the machine fall on both clusters and not on one side of the ratio.
            const long block = std::max(1L, samples / 50);
            bool measured = true;
            for (long done = 0; measured && done < samples; done += block) {
                measured = sealedProbe.measure(block, true, &withKey, &why) &&
                           openProbe.measure(block, true, &without, &why);
            }
            if (measured) {
                addBeside(report,
                          {"cluster/relay/sealed/cross_node/p50",
                           "relay p50 across nodes, sealed (in-process nodes)"},
                          percentile(withKey.cross, 0.5),
                          {"cluster/relay/unsealed/cross_node/p50",
                           "relay p50 across nodes, no key (baseline)"},
                          percentile(without.cross, 0.5),
                          {"cluster/relay/auth_ratio/p50", "cross-node p50, sealed / not sealed"});
                report.add("cluster/relay/auth_ratio/p99",
                           percentile(without.cross, 0.99) > 0
                               ? percentile(withKey.cross, 0.99) / percentile(without.cross, 0.99)
                               : 0,
                           "x", "cross-node p99, sealed / not sealed");
            } else {
                report.note("sealing: " + why);
            }
            Latencies calm;
            Latencies stalled;
            // Calm and stalled in turns, each stall long enough for the requests asking for
            // records to time out in it; one client keeps asking throughout.
            std::atomic<bool> asking{true};
            // The asker is the sole user of the organiser's connection while it runs; measure()
            // works on the probe's other three, so the threads share no client. It has to be
            // joined before the probe goes out of scope.
            std::thread asker([&] {
                kttest::RawClient& c = sealedProbe.organiser();
                const std::string list = ktserver::frame::encode(
                    MT_LIST_PARTICIPANT,
                    Json({{"reqId", "l"}, {"confId", sealedProbe.confId()}}).dump());
                while (asking) {
                    c.send(list);
                    c.recvFrame(std::chrono::seconds(5));
                }
            });
            // A quarter of the samples, so the default makes four turns, each with 500 calm
            // messages, 500 right after the stop and 126 more later in the stall.
            const long turn = std::max(1L, samples / 4);
            bool ok = measured;
            for (long done = 0; ok && done < samples; done += turn) {
                ok = sealedProbe.measure(turn, false, &calm, &why);
                // pause() and resume() run even after a failed measurement. The pair must stay
                // together, or NATS would be left stopped while the cluster is taken down.
                sealed.nats.pause();
                const auto stalledSince = Clock::now();
                ok = ok && sealedProbe.measure(turn, false, &stalled, &why);
                // At least two request timeouts of stall, whatever the turn took.
                std::this_thread::sleep_until(stalledSince + std::chrono::seconds(2));
                // These come at least two seconds into the stall, after the requests for records
                // have begun to time out. On a fast machine the block before may be over sooner
                // than that. The + 1 keeps at least one message here when the turn is small.
                ok = ok && sealedProbe.measure(turn / 4 + 1, false, &stalled, &why);
                sealed.nats.resume();
                std::this_thread::sleep_for(std::chrono::seconds(1));  // caught up again
            }
            // The asker notices only after its current read, which can last up to 5 seconds, so
            // the join may take that long.
            asking = false;
            asker.join();
            {
                if (ok) {
                    addBeside(
                        report,
                        {"cluster/relay/stalled/same_node/p99",
                         "relay p99 on one node, NATS stopped (SIGSTOP)"},
                        percentile(stalled.same, 0.99),
                        {"cluster/relay/calm/same_node/p99", "relay p99 on one node, NATS running"},
                        percentile(calm.same, 0.99),
                        {"cluster/relay/stalled_ratio/p99",
                         "same-node p99, NATS stopped / running"});
                } else {
                    report.note("stalled NATS: " + why);
                }
            }
        }
    }

    kttest::NatsServerProcess nats;
    if (!nats.start(&why)) {
        std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    // The process id in the name keeps two runs at the same time from overwriting each other's
    // accounts.
    const std::string accounts = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                 "/bench_cluster_accounts_" + std::to_string(::getpid());
    {
        // The inner block closes the stream, and so flushes it, before a node is started with this
        // file.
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
    // Declared after nats, so on an early return the node processes are destroyed before the NATS
    // server they use.
    std::vector<std::unique_ptr<kttest::KtServerProcess>> nodes;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kNodes; ++i) {
        nodes.emplace_back(new kttest::KtServerProcess);
        std::vector<std::string> args = nats.nodeArguments();
        // All clients connect from this machine, thousands to a node, so the options per address
        // decide whether the swarms get in at all.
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
    LatencyProbe probe;
    if (probe.open(ports, &why) && probe.measure(samples, true, &latencies, &why)) {
        const double same50 = percentile(latencies.same, 0.5);
        const double cross50 = percentile(latencies.cross, 0.5);
        report.add("cluster/relay/same_node/p50", same50, "us", "relay p50, same node");
        report.add("cluster/relay/same_node/p99", percentile(latencies.same, 0.99), "us",
                   "relay p99, same node");
        report.add("cluster/relay/cross_node/p50", cross50, "us", "relay p50, across nodes",
                   "cluster/relay/same_node/p50");
        report.add("cluster/relay/cross_node/p99", percentile(latencies.cross, 0.99), "us",
                   "relay p99, across nodes");
        report.add("cluster/relay/cross_ratio", same50 > 0 ? cross50 / same50 : 0, "x",
                   "cross-node p50 / same-node p50", "cluster/relay/same_node/p50");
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
        // Close-on-exec keeps a later child from inheriting the parent's ends of earlier pairs,
        // which would hold those connections open. The child's own end is handed over explicitly
        // through passFd.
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
        // On Linux this path is the running executable itself, so the child is the same build
        // whatever the working directory or argv[0].
        if (!s->process.start("/proc/self/exe", options, &why)) {
            std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
            return 1;
        }
        ::close(pair[1]);
        // The parent's copy of the child's end is closed by now, so if the child dies readLine()
        // sees the end of the stream at once instead of waiting for its deadline.
        s->fd = pair[0];
        swarms.push_back(std::move(s));
    }
    long carried = 0;
    // The children set up in parallel, so reading them one after another takes about as long as
    // the slowest.
    for (auto& s : swarms) {
        const std::string line = readLine(s->fd, Clock::now() + std::chrono::minutes(10));
        // Skips the six characters of "ready "; for "ready 8000 " atol() then reads 8000 and stops
        // at the space. The min() keeps the pointer inside an empty line, which counts as 0.
        carried += std::atol(line.c_str() + std::min<std::size_t>(6, line.size()));
        // Looks for text after the space that follows the count. "ready 8000 " ends at that space
        // and gives no note; a line with a reason after it is passed on to the report.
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
        // Every child gets its order before the first answer is awaited, so the swarms load the
        // nodes together.
        for (auto& s : swarms) {
            writeLine(s->fd, "round" + std::to_string(r));
        }
        for (auto& s : swarms) {
            const std::string line = readLine(s->fd, Clock::now() + std::chrono::minutes(5));
            delivered += std::atol(line.c_str() + std::min<std::size_t>(5, line.size()));
        }
    }
    const double trafficSeconds = ktbench::seconds(Clock::now() - trafficStart);
    // Each carried member should hear nine messages a round: 3 rounds with 25000 clients make
    // 675000. It counts the clients that got in, so refused ones are not reported as lost
    // messages.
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
        // Waiting reaps the child and lets its connections close before the nodes are told to
        // stop.
        s->process.wait(status, std::chrono::seconds(60));
        ::close(s->fd);
    }
    bool clean = true;
    for (auto& node : nodes) {
        // stopCleanly() stands on the left of &&, so the remaining nodes are still stopped after
        // one has failed.
        clean = node->stopCleanly(&why, std::chrono::seconds(60)) && clean;
    }
    std::remove(accounts.c_str());
    if (!clean) {
        report.note("a node did not stop cleanly: " + why);
    }
    // write() is evaluated first, so the report is written even when a node did not stop cleanly;
    // the exit code is 0 only if both went well.
    return report.write() && clean ? 0 : 1;
}
