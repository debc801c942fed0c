// What ktserver's resumable sessions cost while their clients are away, and how soon a
// client that comes back has its first missed message. Raw clients (the wire by hand)
// and the real ktserver program, whose resident set (VmRSS from /proc) is the measure.
//
// Memory: members join one conference as sessions and go away; a sender then sends
// messages with a 100-byte body, which the server keeps for every member until it comes
// back. The run is made twice against fresh servers, with one member away and with many,
// so that what one more member costs per message kept stands beside what the first costs
// (the frame itself, kept once however many are away). Both stand beside the frame's size
// on the wire, what a copy per member would cost.
//
// Return: a member away comes back (connect, login, join with its token) and the time to
// its first missed message is measured, beside the time of the same handshake for a plain
// join, in rounds against the same server.
//
// After a cut: two library clients, alice through a fault-injecting proxy and bob direct;
// the path is refused for 3 s while bob sends, and the time from the path's return to
// alice's first message is what a user waits once the network is back (the library's
// pauses between tries, then the handshake and the replay), in rounds.
//
//   bench_resume [--members N] [--messages K] [--cuts C]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <functional>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BenchReport.h"
#include "FaultProxy.h"
#include "Fleet.h"
#include "KtSdk/KtLog.h"
#include "KtSdk/KtResume.h"
#include "support/Subscribers.h"
#include "RawPeer.h"
#include "REDO_Message.h"
#include "Wire.h"

using ktbench::Clock;

namespace {

const char kPassword[] = "resume-pw";
const std::string kBody(100, 'x');
constexpr int kReturns = 50;

std::string userName(long i) {
    return i == 0 ? "sender" : "m" + std::to_string(i);
}

struct Away {
    kttest::KtServerProcess server;
    std::string confId;
    std::vector<std::string> tokens;  // of members 1..n
    std::string why;
};

// A server with `members` sessions away and a plain observer, and `messages` sent
// (the observer has them all, so the server has kept them); the server's growth in KiB.
bool keepWhileAway(long members, long messages, Away& run, double* grewKiB) {
    const std::vector<std::string> options = {"--resume-window", "3600", "--resume-buffer", "4096",
                                              "--memory-budget", "0"};
    if (!ktbench::startKtServer(run.server, members + 2, userName, kPassword, &run.why, nullptr,
                                options)) {
        return false;
    }
    const int port = run.server.port();
    std::vector<std::string> others;
    for (long i = 1; i <= members + 1; ++i) {
        others.push_back(userName(i));
    }
    run.confId = ktbench::rawConference(port, "sender", kPassword, others);
    ktbench::RawPeer sender;
    ktbench::RawPeer observer;
    if (run.confId.empty() ||
        !sender.join(port + 1, "sender", kPassword, run.confId, std::string()) ||
        !observer.join(port + 1, userName(members + 1), kPassword, run.confId, std::string())) {
        run.why = "cannot set the conference up";
        return false;
    }
    for (long i = 1; i <= members; ++i) {
        ktbench::RawPeer member;
        std::string verdict;
        if (!member.join(port + 1, userName(i), kPassword, run.confId, "resume/1 new", &verdict) ||
            verdict.find("token=") == std::string::npos) {
            run.why = "no session for " + userName(i);
            return false;
        }
        run.tokens.push_back(verdict.substr(verdict.find("token=") + 6, 32));
    }  // each goes away as it closes
    // A message through the observer says the server has taken everything before it.
    const std::string frame = ktserver::frame::text("sender", kBody);
    const auto drained = [&](const std::string& body) {
        if (!sender.send(ktserver::frame::text("sender", body))) {
            return false;
        }
        std::string in;
        int type = -1;
        while (observer.recvFrame(in, &type)) {
            if (type == MT_TEXT && in.find(body) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (!drained("ready")) {
        run.why = "the observer heard nothing";
        return false;
    }
    const ktbench::ProcStats before = ktbench::procStats(run.server.pid());
    for (long m = 0; m < messages; ++m) {
        if (!sender.send(frame)) {
            run.why = "the sender was cut";
            return false;
        }
    }
    if (!drained("done")) {
        run.why = "the observer did not have every message";
        return false;
    }
    const ktbench::ProcStats after = ktbench::procStats(run.server.pid());
    *grewKiB = after.rssKiB - before.rssKiB;
    return before.ok && after.ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Comes back as member 1 and as the plain observer in turns: the time to the first
// missed message, and to the plain join's verdict, in milliseconds.
bool comeBack(long members, Away& run, double* resumeMs, double* plainMs) {
    const int port = run.server.port() + 1;
    const std::string ask = "resume/1 token=" + run.tokens[0] + " received=0";
    std::vector<double> resumed;
    std::vector<double> plain;
    for (int round = 0; round < kReturns; ++round) {
        {
            ktbench::RawPeer member;
            std::string in;
            int type = -1;
            const Clock::time_point start = Clock::now();
            if (!member.join(port, userName(1), kPassword, run.confId, ask) ||
                !member.recvFrame(in, &type)) {
                run.why = "member 1 could not come back";
                return false;
            }
            resumed.push_back(ktbench::seconds(Clock::now() - start) * 1000);
        }  // it goes away again, having acknowledged nothing: the next round gets it all
        ktbench::RawPeer observer;
        const Clock::time_point start = Clock::now();
        if (!observer.join(port, userName(members + 1), kPassword, run.confId, std::string())) {
            run.why = "the observer could not join";
            return false;
        }
        plain.push_back(ktbench::seconds(Clock::now() - start) * 1000);
    }
    *resumeMs = median(resumed);
    *plainMs = median(plain);
    return true;
}

// ---------------------------------------------------------------- after a cut

// Alice's messages as they arrive, with the time of each.
class Arrivals : public ITextStreamSubscriber {
  public:
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
        changed_.notify_all();
    }
    bool waitFor(std::size_t n, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return times_.size() >= n; })) {
            return false;
        }
        *at = times_[n - 1];
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

// Whether the library has noticed the cut.
class Interruptions : public IConnectionSubscriber {
  public:
    void onInterrupted(IConference*, int) override { ++count; }
    void onResumed(IConference*) override {}
    void onGivenUp(IConference*, int) override { ++givenUp; }
    std::atomic<int> count{0};
    std::atomic<int> givenUp{0};
};

bool waitUntil(const std::function<bool()>& done) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// `cuts` rounds of: the path refused for 3 s while bob sends 10 messages, then back; the
// time from its return to alice's first message of the round, in milliseconds.
bool afterACut(int cuts, std::vector<double>* returnMs, std::string* why) {
    const auto users = [](long i) { return std::string(i == 0 ? "alice" : "bob"); };
    kttest::KtServerProcess server;
    if (!ktbench::startKtServer(server, 2, users, kPassword, why)) {
        return false;
    }
    ktserver::FaultProxy proxy;
    if (!proxy.start("127.0.0.1", static_cast<std::uint16_t>(server.port()), why)) {
        return false;
    }
    KT_ConferenceFacade::instance()->init();
    IConferenceFactoryCreator* creator = OpenConferenceFactoryCreator();
    IConferenceFactory* alice = creator->createConferenceFactory("alice", kPassword);
    IConferenceFactory* bob = creator->createConferenceFactory("bob", kPassword);
    kttest::FactorySubscriber aliceMade(1);
    kttest::FactorySubscriber bobMade(2);
    kttest::ConferenceSubscriber aliceSub;
    kttest::ConferenceSubscriber bobSub;
    Arrivals arrivals;
    Interruptions interruptions;
    alice->registerSubscriber(&aliceMade);
    bob->registerSubscriber(&bobMade);
    KtSdk_SetConnectionSubscriber(alice, &interruptions);
    IConference* aliceConf = nullptr;
    IConference* bobConf = nullptr;
    bool ok = alice->createConference(proxy.address(), "text", "cut", "", "", false, 1, "") &&
              aliceMade.log.waitFor("onCreateConference*");
    if (ok) {
        aliceConf = aliceMade.conference();
        aliceConf->registerSubscriber(&aliceSub);
        ok = aliceConf->addParticipant("bob", "participator") &&
             aliceSub.log.waitFor("onAddParticipant*") && aliceConf->createTextStream("both") &&
             aliceSub.log.waitFor("onCreateTextStream*");
    }
    if (ok) {
        aliceSub.textStream()->registerSubscriber(&arrivals);
        ok = bob->joinConference(server.address(), aliceConf->getConfId(), 2, "") &&
             bobMade.log.waitFor("onJoinConference");
    }
    if (ok) {
        bobConf = bobMade.conference();
        bobConf->registerSubscriber(&bobSub);
        ok = bobConf->createTextStream("both") && bobSub.log.waitFor("onCreateTextStream*") &&
             aliceSub.log.waitFor("onParticipantJoined bob");
    }
    if (!ok) {
        *why = "cannot set the conference up";
    }
    std::size_t sent = 0;
    for (int round = 0; ok && round < cuts; ++round) {
        const int before = interruptions.count.load();
        proxy.refuse(std::chrono::minutes(1));
        const Clock::time_point cut = Clock::now();
        ok = waitUntil([&] { return interruptions.count.load() > before; });
        for (int m = 0; ok && m < 10; ++m) {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody(kBody);
            ok = bobSub.textStream()->sendTextMessage(page);
        }
        std::this_thread::sleep_until(cut + std::chrono::seconds(3));
        const Clock::time_point back = Clock::now();
        proxy.heal();
        Clock::time_point first;
        Clock::time_point last;
        ok = ok && arrivals.waitFor(sent + 1, &first) && arrivals.waitFor(sent + 10, &last);
        sent += 10;
        if (ok) {
            returnMs->push_back(ktbench::seconds(first - back) * 1000);
        } else {
            *why = "round " + std::to_string(round) + ": alice did not get bob's messages";
        }
    }
    if (ok && interruptions.givenUp.load() != 0) {
        ok = false;
        *why = "the library gave up";
    }
    for (IConference* conference : {aliceConf, bobConf}) {
        if (conference != nullptr) {
            (conference == aliceConf ? alice : bob)->endConference(conference, true);
        }
    }
    KT_ConferenceFacade::instance()->fini();
    KtSdk_SetConnectionSubscriber(alice, nullptr);
    alice->unregisterSubscriber(&aliceMade);
    bob->unregisterSubscriber(&bobMade);
    creator->closeConferenceFactory(alice);
    creator->closeConferenceFactory(bob);
    delete alice;
    delete bob;
    CloseConferenceFactoryCreator();
    proxy.stop();
    server.stopCleanly(why);
    return ok;
}

int usage() {
    std::fprintf(stderr, "usage: bench_resume [--members N] [--messages K] [--cuts C]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long members = 200;
    long messages = 2000;
    long cuts = 5;
    const std::vector<std::string> args = ktbench::ownArguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const long value = i + 1 < args.size() ? std::atol(args[i + 1].c_str()) : 0;
        if (args[i] == "--members" && value > 1) {
            members = value;
        } else if (args[i] == "--messages" && value > 0) {
            messages = value;
        } else if (args[i] == "--cuts" && value > 0) {
            cuts = value;
        } else {
            return usage();
        }
    }
    ktbench::BenchReport report("bench_resume");
    Away one;
    Away many;
    double oneKiB = 0;
    double manyKiB = 0;
    bool ok = keepWhileAway(1, messages, one, &oneKiB);
    one.server.stopCleanly(&one.why);
    ok = ok && keepWhileAway(members, messages, many, &manyKiB);
    double resumeMs = 0;
    double plainMs = 0;
    ok = ok && comeBack(members, many, &resumeMs, &plainMs);
    many.server.stopCleanly(&many.why);
    if (!ok) {
        const std::string why = !one.why.empty() ? one.why : many.why;
        std::fprintf(stderr, "bench_resume: %s\n", why.c_str());
        report.note("resume: " + why);
        report.write();
        return 1;
    }
    const double frameBytes = static_cast<double>(ktserver::frame::text("sender", kBody).size());
    const double first = oneKiB * 1024 / static_cast<double>(messages);
    const double more = (manyKiB - oneKiB) * 1024 / static_cast<double>((members - 1) * messages);
    const std::string n = " (" + std::to_string(messages) + " messages kept, 100-byte body)";
    report.add("resume/kept/first_member", first, "B",
               "server memory per message kept for one member away" + n);
    report.add("resume/kept/more_members", more, "B",
               "server memory per message kept for each more member away (" +
                   std::to_string(members) + " away)");
    report.add("resume/kept/frame", frameBytes, "B", "the message's frame on the wire");
    report.add("resume/kept/more_members_ratio", more / frameBytes, "x",
               "memory per more member away / a copy of the frame");
    report.add("resume/return/first_replayed", resumeMs, "ms",
               "connect, login and resumption to the first missed message (median of " +
                   std::to_string(kReturns) + ")");
    report.add("resume/return/plain_join", plainMs, "ms",
               "connect, login and a plain join to its verdict (median)");
    report.add("resume/return/ratio", plainMs > 0 ? resumeMs / plainMs : 0, "x",
               "first missed message after a resumption / a plain join's verdict");
    std::vector<double> returns;
    std::string why;
    // Each failed try while the path is refused logs a line; the figure needs none.
    KtSdk_SetLogLevel(LM_CRITICAL);
    const bool cutOk = afterACut(static_cast<int>(cuts), &returns, &why);
    KtSdk_SetLogLevel(LM_ERROR);
    if (cutOk) {
        report.add("resume/after_cut/first_message", median(returns), "ms",
                   "library: the path back after a 3 s cut to the first message missed (median "
                   "of " +
                       std::to_string(cuts) + ")");
        report.add("resume/after_cut/slowest", *std::max_element(returns.begin(), returns.end()),
                   "ms", "library: the same, the slowest round");
    } else {
        std::fprintf(stderr, "bench_resume: after a cut: %s\n", why.c_str());
        report.note("resume after a cut: " + why);
        report.write();
        return 1;
    }
    return report.write() ? 0 : 1;
}
