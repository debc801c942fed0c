// The seeded torture run of resumable sessions: eight application threads send page
// messages and file blocks both ways in several conferences of alice (whose connections go
// through a proxy) and bob (direct), on the reference server, while a fault thread cuts,
// refuses, blackholes (within and past the silence) and cuts logins midway, all within
// the window. It prints its seed ("resume torture seed: N"); KTSDK_TORTURE_SEED=N replays
// a run.
//
// What it asserts:
//  - Every send returned true, and every message and block arrives exactly once and in
//    each sending thread's order, with no onCommandFailed anywhere and every block
//    confirmed once.
//  - Per conference, every interruption is followed by exactly one resumption; nobody
//    gives up; bob never hears alice leave.
//  - Then the path stays refused past the window while half of alice's conferences end:
//    each of the others reports its loss exactly once (onCommandFailed 11, the window's
//    reason, one onGivenUp), the ended ones report nothing, and bob hears alice leave in
//    every text conference.
//  - At the end every conference and connection object is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultProxy.h"
#include "KtServer.h"
#include "KtSdk/KtResume.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "support/LibraryFixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Conferences 0 to 3 carry text and 4 and 5 carry files. The window has to stay longer than the
// longest fault that faults() makes, a blackhole of at most 900 + 1599 = 2499 ms, or a conference
// would give up while the test still expects each loss to be resumed.
constexpr int kThreads = 8;
constexpr int kTextConferences = 4;
constexpr int kFileConferences = 2;
constexpr int kConferences = kTextConferences + kFileConferences;
constexpr int kWindowSeconds = 5;
constexpr auto kSilence = 900ms;

// An unset or empty variable gives a seed from the clock. Text that does not start with a number
// is read as 0, which is a valid seed like the others.
std::uint64_t seedOfRun() {
    const char* env = std::getenv("KTSDK_TORTURE_SEED");
    if (env != nullptr && *env != '\0') {
        return std::strtoull(env, nullptr, 10);
    }
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

// What the library tells alice's factory about her connections, per conference.
class Connections : public IConnectionSubscriber {
  public:
    // Each event becomes a letter, so that a whole history can be compared as one string. The
    // reason of an interruption is dropped, while the one of a giving up is kept after its G.
    void onInterrupted(IConference* conference, int) override { add(conference, "I"); }
    void onResumed(IConference* conference) override { add(conference, "R"); }
    void onGivenUp(IConference* conference, int reason) override {
        add(conference, "G" + std::to_string(reason));
    }
    // The conference's events in order, e.g. "IRIRG15".
    std::string of(IConference* conference) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up with find, so that asking about a conference without events gives an empty
        // string and adds no entry.
        auto it = events_.find(conference);
        return it == events_.end() ? std::string() : it->second;
    }

  private:
    void add(IConference* conference, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_[conference] += what;
    }
    // The library reports events while the test is reading them in of(), which therefore returns a
    // copy made under the lock.
    mutable std::mutex mutex_;
    // The pointers serve as keys and are never followed here, so an entry stays readable after its
    // conference has ended.
    std::map<IConference*, std::string> events_;
};

// One user's end of one conference.
struct End {
    kttest::FactorySubscriber factorySub;
    kttest::ConferenceSubscriber sub;
    kttest::TextSubscriber text;
    kttest::FileSubscriber file;
    IConference* conference = nullptr;
    // The id is handed to createConference or joinConference along with the request, so each end
    // needs one of its own within its factory, where six of these subscribers are registered side
    // by side.
    explicit End(int id) : factorySub(id) {}
};

struct Conference {
    bool files = false;
    std::unique_ptr<End> alice;
    std::unique_ptr<End> bob;
    // What each thread sent, per direction: the next number.
    std::mutex mutex;
    // Each map goes from the sending thread to the number it will use next, which is also how many
    // it has sent. The mutex covers both maps and the block count, since all eight threads may
    // insert into them.
    std::map<int, int> aliceSent;
    // Stays empty in a file conference, because application() sends blocks from alice's end alone.
    std::map<int, int> bobSent;
    int blocks = 0;
};

// "t:n" bodies (or block lines) in arrival order: each thread's numbers must run 0, 1, ...
// with nothing missing against `sent`.
::testing::AssertionResult inThreadOrder(const std::vector<std::string>& got,
                                         const std::map<int, int>& sent) {
    // The number due next from each thread, starting at 0 through the map's default. After 3:0 and
    // 3:1, next[3] is 2: another 3:1 is below it and reported as a duplicate, while 3:3 is above
    // it and reported as a gap. Items of different threads may interleave freely.
    std::map<int, int> next;
    for (const std::string& item : got) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            return ::testing::AssertionFailure() << "not a numbered item: " << item;
        }
        const int thread = std::atoi(item.substr(0, colon).c_str());
        const int n = std::atoi(item.substr(colon + 1).c_str());
        if (n != next[thread]) {
            return ::testing::AssertionFailure()
                   << "thread " << thread << ": got " << n << ", expected " << next[thread]
                   << (n < next[thread] ? " (a duplicate)" : " (a gap)");
        }
        ++next[thread];
    }
    // Messages missing at the end of a thread's run leave no gap for the loop above to see, so the
    // totals are compared too. A thread of which nothing arrived counts as 0 here.
    for (const auto& [thread, count] : sent) {
        if (next[thread] != count) {
            return ::testing::AssertionFailure()
                   << "thread " << thread << ": " << next[thread] << " of " << count << " arrived";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> bodies(const kttest::TextSubscriber& sub) {
    std::vector<std::string> out;
    for (const Sptr<PageMessage>& m : sub.messages()) {
        out.push_back(m->getBody());
    }
    return out;
}

// Blocks are "t:n" padded with '.' and ended by '\n', so the bytes split back into them.
std::vector<std::string> blockLines(const std::string& bytes) {
    std::vector<std::string> out;
    std::stringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        // With no padding at all, find returns npos and substr keeps the whole line, so both
        // "3:12" and "3:12...." give "3:12".
        out.push_back(line.substr(0, line.find('.')));
    }
    return out;
}

class ResumeTortureTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        seed_ = seedOfRun();
        // Printed and flushed before anything else is set up, so the seed is on the output even if
        // the run later crashes or hangs.
        std::printf("resume torture seed: %llu\n", static_cast<unsigned long long>(seed_));
        std::fflush(stdout);
        RecordProperty("torture_seed", std::to_string(seed_));
        LibraryTest::SetUp();
        bob_ = creator_->createConferenceFactory("bob", "bobs-secret");
        ASSERT_NE(nullptr, bob_);
        // Both factories get the window and the connection subscriber before open() creates the
        // first conference. The server is given the same window, so both ends allow a lost
        // connection the same time.
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(factory_, kWindowSeconds));
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(bob_, kWindowSeconds));
        ASSERT_EQ(KTSDK_OK, KtSdk_SetConnectionSubscriber(factory_, &aliceConnections_));
        ASSERT_EQ(KTSDK_OK, KtSdk_SetConnectionSubscriber(bob_, &bobConnections_));
        ktserver::KtServerOptions options;
        options.accounts = {{"alice", "secret"}, {"bob", "bobs-secret"}};
        options.resumeWindow = std::chrono::seconds(kWindowSeconds);
        options.silence = kSilence;
        options.loginDelay = 0ms;
        server_.reset(new ktserver::KtServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;
        // The proxy comes after the server because it needs the port the server is listening on.
        ASSERT_TRUE(proxy_.start("127.0.0.1", server_->port(), &why)) << why;
    }
    void TearDown() override {
        for (auto& c : conferences_) {
            for (End* end : {c->alice.get(), c->bob.get()}) {
                if (end != nullptr) {
                    factory_->unregisterSubscriber(&end->factorySub);
                    bob_->unregisterSubscriber(&end->factorySub);
                }
            }
        }
        // The subscribers are members of this fixture, so they are taken off the factories before
        // the fixture is destroyed.
        KtSdk_SetConnectionSubscriber(factory_, nullptr);
        KtSdk_SetConnectionSubscriber(bob_, nullptr);
        creator_->closeConferenceFactory(bob_);
        LibraryTest::TearDown();
        // Closing bob's factory through the creator does not end the test's ownership of the
        // object, which is deleted here once the base class has torn down.
        delete bob_;
        proxy_.stop();
        server_->stop();
    }

    void open(Conference& c, int index) {
        // The ids keep the two users and the conferences apart: index 2 gives 102 for alice and
        // 202 for bob.
        c.alice.reset(new End(100 + index));
        c.bob.reset(new End(200 + index));
        factory_->registerSubscriber(&c.alice->factorySub);
        bob_->registerSubscriber(&c.bob->factorySub);
        // Alice goes through the proxy's address and bob, below, through the server's own, so the
        // faults hit her connections and not his. Each request waits for its answer, because the
        // next step uses what it brought: the conference object, its id, or bob's place among the
        // participants.
        ASSERT_TRUE(factory_->createConference(proxy_.address(), "text", "torture", "", "", false,
                                               c.alice->factorySub.getSubscriberId(), ""));
        ASSERT_TRUE(c.alice->factorySub.log.waitFor("onCreateConference*"));
        c.alice->conference = c.alice->factorySub.conference();
        c.alice->conference->registerSubscriber(&c.alice->sub);
        ASSERT_TRUE(c.alice->conference->addParticipant("bob", "participator"));
        ASSERT_TRUE(c.alice->sub.log.waitFor("onAddParticipant*"));
        ASSERT_TRUE(bob_->joinConference(server_->address(), c.alice->conference->getConfId(),
                                         c.bob->factorySub.getSubscriberId(), ""));
        ASSERT_TRUE(c.bob->factorySub.log.waitFor("onJoinConference"));
        c.bob->conference = c.bob->factorySub.conference();
        c.bob->conference->registerSubscriber(&c.bob->sub);
        for (End* end : {c.alice.get(), c.bob.get()}) {
            if (c.files) {
                ASSERT_TRUE(end->conference->createFileStream("both"));
                ASSERT_TRUE(end->sub.log.waitFor("onCreateFileStream*"));
                end->sub.fileStream()->registerSubscriber(&end->file);
            } else {
                ASSERT_TRUE(end->conference->createTextStream("both"));
                ASSERT_TRUE(end->sub.log.waitFor("onCreateTextStream*"));
                end->sub.textStream()->registerSubscriber(&end->text);
            }
        }
        // Traffic starts only after alice has heard of bob. File conferences skip this wait, as
        // presence is not told on their connections and it would run into its timeout.
        if (!c.files) {
            ASSERT_TRUE(c.alice->sub.log.waitFor("onParticipantJoined bob"));
        }
    }

    // One application thread: sends into random conferences, both ways, with short seeded
    // pauses, until the faults are over (or it has sent its most).
    void application(int thread, const std::atomic<bool>& done) {
        // A generator per thread needs no lock and makes the same choices whenever the seed is the
        // same. How the threads interleave, and after how many sends each one sees done, still
        // differs from run to run.
        std::mt19937_64 rng(seed_ * 7919u + static_cast<std::uint64_t>(thread));
        const int most = 5000;
        for (int op = 0; op < most && !done.load(); ++op) {
            Conference& c = *conferences_[rng() % conferences_.size()];
            bool sent = false;
            {
                // Held from reading the number until the count is raised, as other threads insert
                // into the same maps. Sends into one conference therefore take turns, while those
                // into different conferences run at the same time.
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.files) {
                    const int n = c.aliceSent[thread];
                    std::string block = std::to_string(thread) + ":" + std::to_string(n);
                    // Adds 0 to 3999 dots, so block sizes vary: "3:12" becomes a block of 5 to
                    // 4004 bytes with its newline. The dots and the newline are what blockLines()
                    // later takes apart.
                    block.resize(block.size() + rng() % 4000, '.');
                    block += '\n';
                    sent = c.alice->sub.fileStream()->sendFileBlock(block.data(), block.size());
                    // Counted even when the send was refused, so a refused block shows up twice:
                    // in refused_ and as something that never reaches bob.
                    ++c.aliceSent[thread];
                    ++c.blocks;
                } else {
                    const bool fromAlice = rng() % 2 == 0;
                    std::map<int, int>& counts = fromAlice ? c.aliceSent : c.bobSent;
                    Sptr<PageMessage> page = PageMessage::create();
                    page->setBody(std::to_string(thread) + ":" + std::to_string(counts[thread]));
                    End& from = fromAlice ? *c.alice : *c.bob;
                    sent = from.sub.textStream()->sendTextMessage(page);
                    ++counts[thread];
                }
            }
            if (!sent) {
                ++refused_;
            }
            // About one send in four is followed by a pause of up to 30 ms, taken after the
            // conference's lock is released so that it holds up no other thread.
            if (rng() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
            }
        }
    }

    // The network's bad day, within the window: every fault ends before the next begins,
    // and a calm spell of at least the resumption's pause follows each.
    void faults(int count) {
        // Runs on the test's own thread, so faultCount_ needs no lock, and the return of this
        // method is what lets the test stop the senders.
        std::mt19937_64 rng(seed_);
        for (int fault = 0; fault < count; ++fault) {
            // A pause of 250 to 649 ms before each fault, the first included, in which the
            // connections can come back.
            std::this_thread::sleep_for(std::chrono::milliseconds(250 + rng() % 400));
            switch (rng() % 6) {
                case 0:
                    proxy_.cut();
                    ++faultCount_["cut"];
                    break;
                case 1: {
                    const auto time = std::chrono::milliseconds(100 + rng() % 1400);
                    proxy_.refuse(time);
                    // The proxy keeps refusing in the background, so the wait of the same length
                    // is what keeps the next fault from starting inside this one. The blackholes
                    // below do the same.
                    std::this_thread::sleep_for(time);
                    ++faultCount_["refuse"];
                    break;
                }
                case 2: {
                    // At most 449 ms, well under the 900 ms silence, so the path comes back before
                    // the quiet counts as a loss.
                    const auto time = std::chrono::milliseconds(50 + rng() % 400);
                    proxy_.blackhole(time);
                    std::this_thread::sleep_for(time);
                    ++faultCount_["short blackhole"];
                    break;
                }
                case 3: {
                    // Between 1000 and 2499 ms: longer than the silence, so the dead path is
                    // noticed, and still well inside the 5 s window.
                    const auto time = kSilence + std::chrono::milliseconds(100 + rng() % 1500);
                    proxy_.blackhole(time);
                    std::this_thread::sleep_for(time);
                    ++faultCount_["long blackhole"];
                    break;
                }
                case 4:
                    // Set up before the cut, so that the logins the cut brings about already run
                    // into it. In the other order the first of them could slip through whole.
                    proxy_.cutNextData(1 + static_cast<int>(rng() % 3), 1 + rng() % 80);
                    proxy_.cut();
                    ++faultCount_["login cut"];
                    break;
                default:
                    ++faultCount_["calm"];
                    break;
            }
        }
        // Leaves the path open, since what was sent during the last fault still has to arrive.
        proxy_.heal();
    }

    // Compares totals alone and accepts more than was sent, so it tells when to start checking and
    // not whether the traffic was right. A duplicate passes here and is caught by inThreadOrder()
    // afterwards.
    bool everythingArrived() {
        for (auto& c : conferences_) {
            std::lock_guard<std::mutex> lock(c->mutex);
            size_t toBob = 0;
            size_t toAlice = 0;
            for (const auto& [t, n] : c->aliceSent) {
                toBob += static_cast<size_t>(n);
            }
            for (const auto& [t, n] : c->bobSent) {
                toAlice += static_cast<size_t>(n);
            }
            if (c->files) {
                // A block counts as done when bob has received it and alice has had it confirmed,
                // as the checks that follow look at both.
                if (c->bob->file.log.count("onReceiveFileBlock*") < toBob ||
                    c->alice->file.log.count("onSendFileBlock*") < toBob) {
                    return false;
                }
            } else if (c->bob->text.log.count("onReceiveTextMessage*") < toBob ||
                       c->alice->text.log.count("onReceiveTextMessage*") < toAlice) {
                return false;
            }
        }
        return true;
    }

    std::uint64_t seed_ = 0;
    IConferenceFactory* bob_ = nullptr;
    std::unique_ptr<ktserver::KtServer> server_;
    ktserver::FaultProxy proxy_;
    Connections aliceConnections_;
    Connections bobConnections_;
    std::vector<std::unique_ptr<Conference>> conferences_;
    // Raised by the sending threads at the same time, outside the conference locks.
    std::atomic<int> refused_{0};
    std::map<std::string, int> faultCount_;
};

TEST_F(ResumeTortureTest, SeededCutsRefusalsAndBlackholesLoseDuplicateAndReorderNothing) {
    for (int i = 0; i < kConferences; ++i) {
        conferences_.emplace_back(new Conference);
        // The text conferences come first, so both the even and the odd indexes include two text
        // conferences and one file conference. The last part of the test splits them that way.
        conferences_.back()->files = i >= kTextConferences;
        ASSERT_NO_FATAL_FAILURE(open(*conferences_.back(), i)) << "seed " << seed_;
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> apps;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it, while done is shared by
        // reference and outlives the threads, which are joined below.
        apps.emplace_back([this, t, &done] { application(t, done); });
    }
    faults(16);
    // Set before the joins, since a sender leaves its loop on this flag or after 5000 sends.
    done = true;
    for (std::thread& app : apps) {
        app.join();
    }
    std::string faultList;
    for (const auto& [name, count] : faultCount_) {
        faultList += " " + name + " " + std::to_string(count);
    }
    int messages = 0;
    for (auto& c : conferences_) {
        for (const auto& [t, n] : c->aliceSent) {
            messages += n;
        }
        for (const auto& [t, n] : c->bobSent) {
            messages += n;
        }
    }
    std::printf("resume torture faults:%s; %d messages and blocks sent\n", faultList.c_str(),
                messages);

    EXPECT_EQ(0, refused_.load()) << "seed " << seed_;
    // Ends the test on a timeout, as the order checks below would otherwise report messages that
    // are merely late as lost.
    ASSERT_TRUE(kttest::eventually([&] { return everythingArrived(); }, 60s))
        << "seed " << seed_ << ": not everything arrived";
    for (size_t i = 0; i < conferences_.size(); ++i) {
        Conference& c = *conferences_[i];
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.files) {
            EXPECT_TRUE(inThreadOrder(blockLines(c.bob->file.received()), c.aliceSent))
                << "seed " << seed_ << ", conference " << i << ", blocks to bob";
            // An exact comparison, where everythingArrived() was content with at least this many:
            // a block confirmed twice fails here.
            EXPECT_EQ(static_cast<size_t>(c.blocks), c.alice->file.log.count("onSendFileBlock*"))
                << "seed " << seed_ << ", conference " << i;
        } else {
            EXPECT_TRUE(inThreadOrder(bodies(c.bob->text), c.aliceSent))
                << "seed " << seed_ << ", conference " << i << ", to bob";
            EXPECT_TRUE(inThreadOrder(bodies(c.alice->text), c.bobSent))
                << "seed " << seed_ << ", conference " << i << ", to alice";
        }
        for (End* end : {c.alice.get(), c.bob.get()}) {
            EXPECT_EQ(0u, end->sub.log.count("onCommandFailed*"))
                << "seed " << seed_ << ", conference " << i;
        }
        EXPECT_EQ(0u, c.bob->sub.log.count("onParticipantLeft*"))
            << "seed " << seed_ << ", conference " << i;
        // Every interruption is resumed, once (the last resumption may still be on its
        // way to the subscriber).
        auto resumedEach = [&] {
            const std::string events = aliceConnections_.of(c.alice->conference);
            for (size_t k = 0; k < events.size(); ++k) {
                if (events[k] != (k % 2 == 0 ? 'I' : 'R')) {
                    return false;
                }
            }
            return events.size() % 2 == 0;
        };
        EXPECT_TRUE(kttest::eventually(resumedEach))
            << "seed " << seed_ << ", conference " << i << ": "
            << aliceConnections_.of(c.alice->conference);
        // Bob's connections bypass the proxy, so not a single event is expected for them.
        EXPECT_EQ("", bobConnections_.of(c.bob->conference)) << "seed " << seed_;
    }

    // Past the window: half of alice's conferences end while the path is refused, the
    // others give up, each once.
    proxy_.refuse(std::chrono::seconds(kWindowSeconds * 4));
    for (size_t i = 0; i < conferences_.size(); i += 2) {
        ASSERT_TRUE(kttest::eventually([&] {
            const std::string events = aliceConnections_.of(conferences_[i]->alice->conference);
            return !events.empty() && events.back() == 'I';
        })) << "seed "
            << seed_;
        factory_->endConference(conferences_[i]->alice->conference, true);
    }
    for (size_t i = 0; i < conferences_.size(); ++i) {
        Conference& c = *conferences_[i];
        // Presence is told on text connections only.
        EXPECT_TRUE(c.files || c.bob->sub.log.waitFor("onParticipantLeft alice", 1, 60s))
            << "seed " << seed_ << ", conference " << i;
        if (i % 2 == 0) {
            continue;
        }
        EXPECT_TRUE(c.alice->sub.log.waitFor("onCommandFailed 11", 1, 60s))
            << "seed " << seed_ << ", conference " << i;
        EXPECT_EQ(std::vector<int>{KTSDK_REASON_WINDOW_PASSED}, c.alice->sub.failureReasons())
            << "seed " << seed_ << ", conference " << i;
        const std::string events = aliceConnections_.of(c.alice->conference);
        // Cuts the history down to its last interruption, so "IRIRIG" and the reason becomes "IG"
        // and the reason. The comparison fails if a resumption came between, if it was given up
        // twice, or if anything followed.
        EXPECT_EQ("IG" + std::to_string(KTSDK_REASON_WINDOW_PASSED),
                  events.substr(events.rfind('I')))
            << "seed " << seed_ << ", conference " << i;
    }
    // Checked after the other conferences have given up, so the ended ones have had about as long
    // to report a loss by mistake. Their subscribers still exist, because conferences_ owns them
    // and not the library.
    for (size_t i = 0; i < conferences_.size(); i += 2) {
        EXPECT_EQ(0u, conferences_[i]->alice->sub.log.count("onCommandFailed*"))
            << "seed " << seed_ << ", conference " << i;
    }
    for (size_t i = 0; i < conferences_.size(); ++i) {
        // Alice's even conferences were ended above and must not be ended a second time. All of
        // bob's are still open.
        if (i % 2 == 1) {
            factory_->endConference(conferences_[i]->alice->conference, true);
        }
        bob_->endConference(conferences_[i]->bob->conference, true);
    }
    proxy_.heal();
    // The counts cover both users, so this waits until the objects of all twelve conference ends
    // are gone, including those ended in the middle of a resumption.
    EXPECT_TRUE(kttest::eventually(
        [] { return KT_Conference::liveCount() == 0 && KT_Connection::liveCount() == 0; }, 60s))
        << "seed " << seed_ << ": " << KT_Conference::liveCount() << " conferences and "
        << KT_Connection::liveCount() << " connections left";
}

}  // namespace
