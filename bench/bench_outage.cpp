// What a host that does nothing special sees when its network or its server fails for
// real lengths of time, with the library's and ktserver's defaults (a 30 s resume window,
// 10 s of silence): alice and bob, both through a fault-injecting proxy and over TLS, on
// the ktserver program. Alice sends numbered page messages on two threads and numbered
// file blocks on a third, bob sends page messages back, all the time; no application code
// is there for the outages (no connection subscriber, resume left at its default).
//
// The outages, one after the other: every connection reset and the path refused for 3 s;
// a path that carries nothing for 15 s; the server stopped (SIGSTOP) for 20 s. After each,
// once the traffic sent until a little after the path's return has arrived, every number
// sent since the previous outage is checked: arrived exactly once, and in its thread's
// order. Then the server is killed for good: each conference object must hear one
// onCommandFailed(11), within the window plus 15 s.
//
// It takes about 90 s, so `./run bench` leaves it out; run it alone:
//   build/bench/bench_outage [--plain]
// The exit status is 0 only when nothing was lost, duplicated, reordered or refused and
// the server's end was reported once and in time.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "BenchTls.h"
#include "FaultProxy.h"
#include "Fleet.h"
#include "KtSdk/KtLog.h"
#include "support/Subscribers.h"

using ktbench::Clock;
using namespace std::chrono_literals;

namespace {

const char kPassword[] = "outage-pw";
// The library's default window, and how late its report of a server gone for good may be.
constexpr auto kWindow = 30s;
constexpr auto kReportSlack = 15s;
// Each stream's pace: a page message every 10 ms per thread, a file block every 40 ms
// (200 KiB/s, well inside what the library keeps while a connection is away).
constexpr auto kTextPace = 10ms;
constexpr auto kFilePace = 40ms;
// Traffic before an outage, and after its end until the numbers to check are taken.
constexpr auto kBefore = 2s;
constexpr auto kAfter = 3s;
// How long everything sent may take to arrive once the path is back.
constexpr auto kDrain = 60s;

double msSince(Clock::time_point from, Clock::time_point to) {
    return ktbench::seconds(to - from) * 1000;
}

// A file block that carries its number and bytes that depend on it, so that a block
// delivered twice, out of place or damaged shows.
std::string fileBlock(long n) {
    std::string block(MAX_FILE_BLOCK, '\0');
    std::snprintf(&block[0], 16, "%015ld", n);
    for (std::size_t i = 16; i < block.size(); ++i) {
        block[i] = static_cast<char>((n * 131 + static_cast<long>(i)) & 0xff);
    }
    return block;
}

// Every arrival of every numbered stream, with its time.
class Tally {
  public:
    struct Figures {
        long sent = 0;
        long received = 0;  // distinct numbers
        long lost = 0;
        long duplicated = 0;
        long outOfOrder = 0;  // arrivals after a higher number of the same stream
    };

    void arrived(const std::string& stream, long n) {
        std::lock_guard<std::mutex> lock(mutex_);
        Stream& s = streams_[stream];
        if (n < 0) {
            ++s.damaged;
            return;
        }
        if (static_cast<std::size_t>(n) >= s.count.size()) {
            s.count.resize(static_cast<std::size_t>(n) + 1, 0);
            s.late.resize(static_cast<std::size_t>(n) + 1, 0);
        }
        if (n < s.highest) {
            ++s.late[static_cast<std::size_t>(n)];
        }
        s.highest = std::max(s.highest, n);
        ++s.count[static_cast<std::size_t>(n)];
        while (s.prefix < static_cast<long>(s.count.size()) &&
               s.count[static_cast<std::size_t>(s.prefix)] > 0) {
            ++s.prefix;
        }
        s.arrivals.push_back({Clock::now(), n});
        changed_.notify_all();
    }

    // Waits until every stream has every number below its target.
    bool waitAll(const std::map<std::string, long>& targets, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            for (const auto& t : targets) {
                if (streams_[t.first].prefix < t.second) {
                    return false;
                }
            }
            return true;
        });
    }

    Figures figures(const std::string& stream, long from, long to) {
        std::lock_guard<std::mutex> lock(mutex_);
        Stream& s = streams_[stream];
        Figures f;
        f.sent = to - from;
        for (long n = from; n < to; ++n) {
            const int c = static_cast<std::size_t>(n) < s.count.size()
                              ? s.count[static_cast<std::size_t>(n)]
                              : 0;
            f.received += c > 0 ? 1 : 0;
            f.duplicated += c > 1 ? c - 1 : 0;
            f.outOfOrder += static_cast<std::size_t>(n) < s.late.size()
                                ? s.late[static_cast<std::size_t>(n)]
                                : 0;
        }
        f.lost = f.sent - f.received;
        return f;
    }

    // The first arrival at or after `from`: its delay from then and its number (-1: none).
    long firstSince(const std::string& stream, Clock::time_point from, double* ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Arrival& a : streams_[stream].arrivals) {
            if (a.at >= from) {
                *ms = msSince(from, a.at);
                return a.n;
            }
        }
        return -1;
    }
    // How many numbers had arrived, counting from 0 without a gap, by `at`.
    long arrivedBy(const std::string& stream, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        long highest = -1;
        for (const Arrival& a : streams_[stream].arrivals) {
            if (a.at >= at) {
                break;
            }
            highest = std::max(highest, a.n);
        }
        return highest + 1;
    }
    long damaged(const std::string& stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_[stream].damaged;
    }

  private:
    struct Arrival {
        Clock::time_point at;
        long n;
    };
    struct Stream {
        std::vector<int> count;
        std::vector<int> late;
        long highest = -1;
        long prefix = 0;
        long damaged = 0;
        std::vector<Arrival> arrivals;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Stream> streams_;
};

// Bob's (or alice's) page messages: "<stream>:<n> " and padding.
class TextArrivals : public ITextStreamSubscriber {
  public:
    explicit TextArrivals(Tally& tally) : tally_(tally) {}
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage> message) override {
        const std::string body = message->getBody();
        const std::size_t colon = body.find(':');
        long n = -1;
        if (colon != std::string::npos) {
            n = std::strtol(body.c_str() + colon + 1, nullptr, 10);
        }
        tally_.arrived(colon == std::string::npos ? "?" : body.substr(0, colon), n);
    }

  private:
    Tally& tally_;
};

// Bob's file blocks, and alice's confirmations of hers.
class FileArrivals : public IFileStreamSubscriber {
  public:
    explicit FileArrivals(Tally& tally) : tally_(tally) {}
    void onReceiveFileBlock(const char* data, int length) override {
        long n = -1;
        if (length == MAX_FILE_BLOCK) {
            n = std::strtol(std::string(data, 15).c_str(), nullptr, 10);
            if (std::memcmp(data, fileBlock(n).data(), MAX_FILE_BLOCK) != 0) {
                n = -1;
            }
        }
        tally_.arrived("file", n);
    }
    void onReceiveFileNotify(int) override { ++notifies; }
    void onSendFileBlock(int) override { ++confirmed; }
    std::atomic<long> confirmed{0};
    std::atomic<long> notifies{0};

  private:
    Tally& tally_;
};

// One thread sending a numbered stream at a pace until told to stop.
class Sender {
  public:
    Sender(std::string name, Clock::duration pace, std::function<bool(long)> send)
        : name(std::move(name)), pace_(pace), send_(std::move(send)) {}
    ~Sender() { stop(); }
    void start() {
        thread_ = std::thread([this] {
            Clock::time_point next = Clock::now();
            for (long n = 0; !stopping_.load(); ++n) {
                if (!send_(n)) {
                    ++refused;
                }
                sent.store(n + 1);
                next += pace_;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // One more send from the caller's thread, once the sending thread has stopped.
    void send(long n) {
        if (!send_(n)) {
            ++refused;
        }
    }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    const std::string name;
    std::atomic<long> sent{0};
    std::atomic<long> refused{0};

  private:
    Clock::duration pace_;
    std::function<bool(long)> send_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One user: a factory, a conference object for the text stream and one for the file
// stream (a conference object carries one kind at a time), and their recorders.
struct Host {
    explicit Host(std::string name) : name(std::move(name)) {}
    const std::string name;
    IConferenceFactory* factory = nullptr;
    kttest::FactorySubscriber made{1};
    kttest::ConferenceSubscriber textSub;
    kttest::ConferenceSubscriber fileSub;
    IConference* text = nullptr;
    IConference* file = nullptr;
};

// Anything a host heard that says the session broke.
std::string complaints(Host& host) {
    std::string out;
    for (kttest::ConferenceSubscriber* sub : {&host.textSub, &host.fileSub}) {
        for (const std::string& e : sub->log.events()) {
            if (e.rfind("onCommandFailed", 0) == 0 || e.rfind("onParticipantLeft", 0) == 0 ||
                e.rfind("onConnectionTimeout", 0) == 0 || e.rfind("onServerShutdown", 0) == 0 ||
                e.rfind("onParticipantRemoved", 0) == 0) {
                out += (out.empty() ? "" : ", ") + host.name + " " + e;
            }
        }
    }
    return out;
}

bool openStream(Host& host, IConference* conference, bool text) {
    kttest::ConferenceSubscriber& sub = text ? host.textSub : host.fileSub;
    conference->registerSubscriber(&sub);
    (text ? host.text : host.file) = conference;
    return text ? conference->createTextStream("both") && sub.log.waitFor("onCreateTextStream*")
                : conference->createFileStream("both") && sub.log.waitFor("onCreateFileStream*");
}

// Alice creates the conference and adds bob; each then has a text and a file conference
// object, all through `address`.
bool setUp(Host& alice, Host& bob, const std::string& address, std::string* why) {
    if (!alice.factory->createConference(address, "text", "outages", "", "", false, 1, "") ||
        !alice.made.log.waitFor("onCreateConference*") ||
        !openStream(alice, alice.made.conference(), true)) {
        *why = "alice cannot create the conference";
        return false;
    }
    if (!alice.text->addParticipant("bob", "participator") ||
        !alice.textSub.log.waitFor("onAddParticipant*")) {
        *why = "alice cannot add bob";
        return false;
    }
    const std::string confId = alice.text->getConfId();
    for (Host* host : {&alice, &bob, &bob}) {
        const size_t before = host->made.log.count("onJoinConference");
        if (!host->factory->joinConference(address, confId, 1, "") ||
            !host->made.log.waitFor("onJoinConference", before + 1) ||
            !openStream(*host, host->made.conference(), host == &bob && host->text == nullptr)) {
            *why = host->name + " cannot join the conference";
            return false;
        }
    }
    if (!alice.textSub.log.waitFor("onParticipantJoined bob")) {
        *why = "alice did not hear bob join";
        return false;
    }
    return true;
}

struct Outage {
    const char* key;   // the figures' name
    const char* what;  // what the transcript says
    Clock::duration length;
    std::function<void()> begin;
    std::function<void()> end;
};

}  // namespace

int main(int argc, char** argv) {
    bool plain = false;
    for (const std::string& arg : ktbench::ownArguments(argc, argv)) {
        if (arg == "--plain") {
            plain = true;
        } else {
            std::fprintf(stderr, "usage: bench_outage [--plain]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ktbench::BenchReport report("bench_outage");
    ktbench::RunCertificates certs;
    if (!plain && !certs.ok()) {
        std::fprintf(stderr, "bench_outage: cannot make the run's certificates\n");
        return 1;
    }
    const auto users = [](long i) { return std::string(i == 0 ? "alice" : "bob"); };
    kttest::KtServerProcess server;
    std::string why;
    if (!ktbench::startKtServer(server, 2, users, kPassword, &why, plain ? nullptr : &certs)) {
        std::fprintf(stderr, "bench_outage: %s\n", why.c_str());
        return 1;
    }
    ktserver::FaultProxy proxy;
    if (!proxy.start("127.0.0.1", static_cast<std::uint16_t>(server.port()), &why)) {
        std::fprintf(stderr, "bench_outage: %s\n", why.c_str());
        return 1;
    }
    std::printf(
        "ktserver (pid %d) on %s, its defaults (resume window 30 s, silence 10 s); "
        "alice and bob through a fault proxy on %s, %s\n",
        static_cast<int>(server.pid()), server.address().c_str(), proxy.address().c_str(),
        plain ? "plain TCP" : "TLS end to end");
    // The library's records are kept rather than shown (each failed try while a path is
    // refused logs a line); they tell how many connections it got back by itself.
    kttest::LogCapture libraryLog(LM_INFO);
    const char kResumed[] = "Data connection resumed";

    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    Host alice("alice");
    Host bob("bob");
    Tally atBob;
    Tally atAlice;
    TextArrivals bobText(atBob);
    FileArrivals bobFile(atBob);
    TextArrivals aliceText(atAlice);
    FileArrivals aliceFile(atAlice);
    bool ok = true;
    for (Host* host : {&alice, &bob}) {
        host->factory = creator->createConferenceFactory(host->name, kPassword);
        host->factory->registerSubscriber(&host->made);
        ok = ok && (plain || ktbench::useTls(host->factory, certs));
    }
    ok = ok && setUp(alice, bob, proxy.address(), &why);
    if (ok) {
        alice.textSub.textStream()->registerSubscriber(&aliceText);
        alice.fileSub.fileStream()->registerSubscriber(&aliceFile);
        bob.textSub.textStream()->registerSubscriber(&bobText);
        bob.fileSub.fileStream()->registerSubscriber(&bobFile);
    } else {
        std::fprintf(stderr, "bench_outage: %s\n", why.c_str());
    }

    const auto text = [](Host& host, const std::string& stream) {
        return [&host, stream](long n) {
            Sptr<PageMessage> page = PageMessage::create();
            std::string body = stream + ":" + std::to_string(n) + " ";
            body.resize(100, '.');
            page->setBody(body);
            return host.textSub.textStream()->sendTextMessage(page);
        };
    };
    // Who receives each stream.
    std::vector<std::pair<std::unique_ptr<Sender>, Tally*>> senders;
    if (ok) {
        senders.emplace_back(new Sender("a1", kTextPace, text(alice, "a1")), &atBob);
        senders.emplace_back(new Sender("a2", kTextPace, text(alice, "a2")), &atBob);
        senders.emplace_back(new Sender("file", kFilePace,
                                        [&alice](long n) {
                                            const std::string block = fileBlock(n);
                                            return alice.fileSub.fileStream()->sendFileBlock(
                                                block.data(), MAX_FILE_BLOCK);
                                        }),
                             &atBob);
        senders.emplace_back(new Sender("b1", kTextPace, text(bob, "b1")), &atAlice);
        for (auto& s : senders) {
            s.first->start();
        }
    }
    const auto streamName = [](const Sender& s) {
        return s.name == "file"
                   ? std::string("alice's file blocks")
                   : (s.name[0] == 'a' ? "alice's page messages " : "bob's page messages ") +
                         s.name;
    };

    const Outage outages[] = {
        {"cut_3s", "every connection reset, then the path refused for 3 s", 3s,
         [&] { proxy.refuse(std::chrono::minutes(1)); }, [&] { proxy.heal(); }},
        {"blackhole_15s", "the path carries nothing either way for 15 s", 15s,
         [&] { proxy.blackhole(std::chrono::minutes(1)); }, [&] { proxy.heal(); }},
        {"frozen_20s", "the server stopped (SIGSTOP) for 20 s", 20s,
         [&] { ::kill(server.pid(), SIGSTOP); }, [&] { ::kill(server.pid(), SIGCONT); }},
    };
    std::map<std::string, long> checkedTo;  // per stream, the numbers checked so far
    long faults = 0;
    for (const Outage& outage : outages) {
        if (!ok) {
            break;
        }
        std::this_thread::sleep_for(kBefore);
        std::printf("\n%s\n", outage.what);
        const size_t resumedBefore = libraryLog.count(kResumed);
        const Clock::time_point down = Clock::now();
        outage.begin();
        std::this_thread::sleep_until(down + outage.length);
        outage.end();
        const Clock::time_point back = Clock::now();
        std::this_thread::sleep_for(kAfter);
        std::map<std::string, long> targets;
        long faultsHere = 0;
        double slowestMs = 0;
        for (auto& s : senders) {
            targets[s.first->name] = s.first->sent.load();
        }
        const Clock::time_point drainBy = Clock::now() + kDrain;
        const bool bobHasAll = atBob.waitAll(
            {{"a1", targets["a1"]}, {"a2", targets["a2"]}, {"file", targets["file"]}}, drainBy);
        const bool aliceHasAll = atAlice.waitAll({{"b1", targets["b1"]}}, drainBy);
        if (!bobHasAll || !aliceHasAll) {
            std::printf(
                "  not everything arrived within %lld s of the path's return\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(kDrain + kAfter).count()));
        }
        for (auto& s : senders) {
            Tally& tally = *s.second;
            const std::string& name = s.first->name;
            const Tally::Figures f = tally.figures(name, checkedTo[name], targets[name]);
            double firstMs = 0;
            const long first = tally.firstSince(name, back, &firstMs);
            const long had = tally.arrivedBy(name, down);
            std::printf(
                "  %-28s sent %5ld  received %5ld  lost %ld  duplicated %ld  out of "
                "order %ld  refused %ld",
                streamName(*s.first).c_str(), f.sent, f.received, f.lost, f.duplicated,
                f.outOfOrder, s.first->refused.load());
            if (first >= 0) {
                std::printf(
                    "\n  %-28s first after the return: #%ld, %.0f ms after it (the next "
                    "due when the path went down: #%ld)",
                    "", first, firstMs, had);
            }
            std::printf("\n");
            faults += f.lost + f.duplicated + f.outOfOrder + s.first->refused.exchange(0) +
                      tally.damaged(name);
            faultsHere += f.lost + f.duplicated + f.outOfOrder;
            slowestMs = std::max(slowestMs, first >= 0 ? firstMs : 0.0);
            checkedTo[name] = targets[name];
        }
        const std::string key = "outage/" + std::string(outage.key);
        report.add(key + "/faults", static_cast<double>(faultsHere), "",
                   std::string(outage.what) +
                       ": messages and blocks lost, duplicated or "
                       "out of order");
        report.add(key + "/first_missed", slowestMs, "ms",
                   std::string(outage.what) +
                       ": the path's return to the first message missed (the slowest stream)");
        std::printf("  the library got %zu of the 4 data connections back by itself\n",
                    libraryLog.count(kResumed) - resumedBefore);
        const std::string heard = complaints(alice) + complaints(bob);
        std::printf("  the hosts heard: %s\n", heard.empty() ? "nothing" : heard.c_str());
        if (!heard.empty()) {
            ++faults;
        }
    }
    for (auto& s : senders) {
        s.first->stop();
    }
    // Each block alice sent is confirmed to her once.
    if (ok) {
        const bool confirmed = kttest::eventually(
            [&] { return aliceFile.confirmed.load() >= senders[2].first->sent.load(); });
        std::printf("\nalice's file blocks confirmed: %ld of %ld sent%s\n",
                    aliceFile.confirmed.load(), senders[2].first->sent.load(),
                    confirmed && aliceFile.confirmed.load() == senders[2].first->sent.load()
                        ? ""
                        : "  <- not once each");
        if (aliceFile.confirmed.load() != senders[2].first->sent.load()) {
            ++faults;
        }
    }

    // The server gone for good: every conference object hears it once, within the window
    // and the slack.
    bool reportedInTime = false;
    if (ok) {
        std::printf("\nthe server killed (SIGKILL) for good\n");
        const Clock::time_point killed = Clock::now();
        ::kill(server.pid(), SIGKILL);
        std::vector<std::pair<std::string, kttest::ConferenceSubscriber*>> all = {
            {"alice's text conference", &alice.textSub},
            {"alice's file conference", &alice.fileSub},
            {"bob's text conference", &bob.textSub},
            {"bob's file conference", &bob.fileSub}};
        reportedInTime = true;
        double latest = 0;
        for (auto& one : all) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                killed + kWindow + kReportSlack - Clock::now());
            const bool heard =
                one.second->log.waitFor("onCommandFailed 11", 1, std::max(left, 0ms));
            const double at = msSince(killed, Clock::now());
            latest = std::max(latest, at);
            if (!heard) {
                reportedInTime = false;
                std::printf("  %s: no onCommandFailed(11) within %lld s\n", one.first.c_str(),
                            static_cast<long long>((kWindow + kReportSlack).count()));
            } else {
                std::printf("  %s: onCommandFailed(11) %.1f s after the kill\n", one.first.c_str(),
                            at / 1000);
            }
        }
        // Sends after the report are refused, and report nothing more; a second report
        // would come at once, so a few seconds show there is none.
        std::vector<long> after;
        for (auto& s : senders) {
            after.push_back(s.first->refused.load());
            s.first->send(s.first->sent.load());
        }
        std::this_thread::sleep_for(3s);
        for (std::size_t i = 0; i < senders.size(); ++i) {
            if (senders[i].first->refused.load() != after[i] + 1) {
                reportedInTime = false;
                std::printf("  %s: a send after the report was not refused\n",
                            streamName(*senders[i].first).c_str());
            }
        }
        for (auto& one : all) {
            const size_t failures = one.second->log.count("onCommandFailed*");
            if (failures != 1) {
                reportedInTime = false;
                std::printf("  %s: %zu failures reported, wanted exactly one\n", one.first.c_str(),
                            failures);
            }
        }
        std::printf(
            "  reported once each, the last %.1f s after the kill (the bound: %lld s); "
            "a send on each stream after it refused\n",
            latest / 1000, static_cast<long long>((kWindow + kReportSlack).count()));
        report.add("outage/gone/reported", latest, "ms",
                   "the server killed for good to the last conference's onCommandFailed(11)");
        server.kill();
    }

    for (Host* host : {&alice, &bob}) {
        for (IConference* conference : {host->text, host->file}) {
            if (conference != nullptr) {
                host->factory->endConference(conference, true);
            }
        }
    }
    KT_ConferenceFacade::instance()->fini();
    for (Host* host : {&alice, &bob}) {
        if (host->factory != nullptr) {
            host->factory->unregisterSubscriber(&host->made);
            creator->closeConferenceFactory(host->factory);
            delete host->factory;
        }
    }
    CloseConferenceFactoryCreator();
    proxy.stop();
    report.write();
    const bool passed = ok && faults == 0 && reportedInTime;
    std::printf("\n%s\n", passed ? "bench_outage: nothing lost, duplicated or reordered; the "
                                   "server's end reported once and in time"
                                 : "bench_outage: FAILED");
    return passed ? 0 : 1;
}
