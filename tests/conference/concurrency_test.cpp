// Several application threads driving conferences at once while the server pushes into
// them: every outcome arrives, and everything is freed. Run under ThreadSanitizer in CI,
// this is where lock-order and lifetime mistakes between the application threads, the
// workers and the reactor thread show up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "REDO_Message.h"
#include "TestServer.h"
#include "conference/KT_Conference.h"
#include "support/LibraryFixture.h"

using ktserver::PortKind;
using ktserver::TestServer;

namespace {

// Puts load on conferences from several application threads while an in-process server sends to
// them, and then blocks one stream callback to see whether other work on the same worker still
// gets done. In the first test each thread works on its own slice of the sessions while the main
// thread plays the server's part. There the results are checked only after the threads are joined,
// and the subscribers stay in place until the conferences have been freed.
class ConcurrencyTest : public kttest::LibraryTest {};

// One conference with the subscribers it reports to. conference is written by the thread that
// works on the session and read by other threads only after a join, so it needs no lock.
struct Session {
    explicit Session(int id) : factorySub(id) {}
    kttest::FactorySubscriber factorySub;
    kttest::ConferenceSubscriber confSub;
    kttest::TextSubscriber textSub;
    IConference* conference = nullptr;
};

TEST_F(ConcurrencyTest, ThreadsCreateChatAndEndConferencesWhileTheServerPushes) {
    TestServer server;
    ASSERT_TRUE(server.start());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3;
    constexpr int kMessages = 20;
    // The factory is given pointers to subscribers inside these elements, and emplace_back on a
    // deque leaves existing elements where they are; a growing vector would move them.
    std::deque<Session> sessions;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        sessions.emplace_back(100 + i);
        factory_->registerSubscriber(&sessions.back().factorySub);
    }

    // Threads count their failures, because a fatal assertion inside the lambda would only leave
    // the lambda and the test would run on.
    std::atomic<int> failures{0};
    std::atomic<int> streamsReady{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                // The slices do not overlap: thread 2 with k = 1 takes session 2 * 3 + 1 = 7, and
                // no other thread does.
                Session& s = sessions[static_cast<size_t>(t * kPerThread + k)];
                if (!factory_->createConference(server.address(), "text", "load", "", "", false,
                                                s.factorySub.getSubscriberId(), "") ||
                    !s.factorySub.log.waitFor("onCreateConference*")) {
                    ++failures;
                    continue;
                }
                s.conference = s.factorySub.conference();
                s.conference->registerSubscriber(&s.confSub);
                s.conference->createTextStream("both");
                if (!s.confSub.log.waitFor("onCreateTextStream*")) {
                    ++failures;
                    continue;
                }
                s.confSub.textStream()->registerSubscriber(&s.textSub);
                ++streamsReady;
                for (int m = 0; m < kMessages; ++m) {
                    Sptr<PageMessage> page = PageMessage::create();
                    page->setBody("m" + std::to_string(m));
                    s.confSub.textStream()->sendTextMessage(page);
                }
                s.conference->listParticipants();
            }
        });
    }

    // Meanwhile the server pushes into every text connection that joins, in whatever
    // order they join.
    std::set<ktserver::ConnectionId> pushed;
    // Each turn serves the first joined text connection not yet in pushed. If the wait ends
    // without one, next is empty and the loop stops; a session that failed early would otherwise
    // keep it going for ever.
    while (pushed.size() < sessions.size()) {
        std::optional<ktserver::ConnectionId> next;
        server.waitFor([&](const ktserver::Recording& r) {
            for (const auto& c : r.connections) {
                if (c.port == PortKind::Text && c.joined && pushed.count(c.id) == 0) {
                    next = c.id;
                    return true;
                }
            }
            return false;
        });
        if (!next) {
            break;
        }
        server.sendNotify(*next, 5, "bob");
        server.sendText(*next, "bob", "hello");
        pushed.insert(*next);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(0, failures.load());
    EXPECT_EQ(sessions.size(), pushed.size());
    for (Session& s : sessions) {
        EXPECT_TRUE(s.confSub.log.waitFor("onListParticipants*"));
        EXPECT_TRUE(s.confSub.log.waitFor("onParticipantJoined bob"));
    }
    // 12 sessions with 20 messages each make 240 text frames, counted over all connections.
    ASSERT_TRUE(server.waitFor([&](const ktserver::Recording& r) {
        return r.count(MT_TEXT) == sessions.size() * kMessages;
    }));

    // End them all at once from several threads.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        // Even threads pass true and odd ones false, so both ways of ending run side by side.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                factory_->endConference(
                    sessions[static_cast<size_t>(t * kPerThread + k)].conference, t % 2 == 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The conferences still have subscribers that live in sessions, so they must be gone before
    // sessions is.
    EXPECT_TRUE(waitAllFreed());
    for (Session& s : sessions) {
        factory_->unregisterSubscriber(&s.factorySub);
    }
    server.stop();
}

// A text stream subscriber whose callback is held until the test releases it.
class BlockingTextSubscriber : public ITextStreamSubscriber {
  public:
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override { hold.hold(); }
    kttest::Hold hold;
};

// While the reactor thread is inside one conference's stream callback, that conference's
// worker still creates and removes its streams, so the conferences sharing the worker
// are not held up by the application's callback.
TEST_F(ConcurrencyTest, AStreamCallbackInProgressHoldsUpNoOtherConference) {
    TestServer server;
    ASSERT_TRUE(server.start());
    kttest::ConferenceSubscriber subA;
    IConference* a = createConference(server.address());
    ASSERT_NE(nullptr, a);
    a->registerSubscriber(&subA);
    IConference* b = nullptr;
    // Conferences go to the two workers in turn, so the first try lands on the other worker and
    // the second shares a's.
    while (b == nullptr) {
        IConference* next = createConference(server.address());
        ASSERT_NE(nullptr, next);
        if (dynamic_cast<KT_Conference*>(next)->task() == dynamic_cast<KT_Conference*>(a)->task()) {
            b = next;
        }
    }
    kttest::ConferenceSubscriber subB;
    b->registerSubscriber(&subB);

    ASSERT_TRUE(a->createTextStream("both"));
    ASSERT_TRUE(subA.log.waitFor("onCreateTextStream*"));
    ITextStream* spare = subA.textStream();
    ASSERT_TRUE(a->createTextStream("both"));
    ASSERT_TRUE(subA.log.waitFor("onCreateTextStream*", 2));
    BlockingTextSubscriber blocking;
    spare->registerSubscriber(&blocking);
    const auto text = server.waitForConnection(PortKind::Text, TestServer::Stage::Ready, 1);
    ASSERT_TRUE(text);
    server.sendText(*text, "bob", "hold on");
    ASSERT_TRUE(blocking.hold.waitHeld());

    struct Step {
        const char* name;
        std::function<void()> onA;
    };
    const Step steps[] = {
        {"a file stream of the same conference", [&] { a->createFileStream("both"); }},
        {"removing a stream of the same conference", [&] { a->removeStream(subA.textStream()); }},
    };
    size_t lists = 0;
    for (const Step& step : steps) {
        step.onA();
        // b's list waits in the same worker's queue behind the step just asked of a, so it is
        // answered only if that step got through. lists goes to 1 and then 2, which keeps the
        // first pass's event from satisfying the second.
        b->listParticipants();
        EXPECT_TRUE(subB.log.waitFor("onListParticipants*", ++lists)) << step.name;
    }
    // blocking lives on this stack, so the callback has to be let go and the subscriber
    // unregistered before the test returns.
    blocking.hold.release();
    spare->unregisterSubscriber();
    EXPECT_EQ(0u, subA.log.count("onCommandFailed*"));
    // The subscribers go with this test; the conferences end after it.
    a->unregisterSubscriber();
    b->unregisterSubscriber();
}

}  // namespace
