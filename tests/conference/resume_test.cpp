// Resume end to end: alice and bob on the reference server, alice's connections through a
// proxy that cuts, refuses and blackholes. Whatever the network does within the window,
// every page message and file block arrives once and in order, both ways, and neither
// application hears a failure; past the window the loss is reported once, as without
// resume; against a server without the extension nothing changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultProxy.h"
#include "KtServer.h"
#include "conference/KT_Conference.h"
#include "connection/KT_ResumeSession.h"
#include "support/KtServerProcess.h"
#include "support/LibraryFixture.h"

namespace {

using namespace std::chrono_literals;
using kttest::ConferenceSubscriber;
using kttest::ConnectionSubscriber;
using kttest::FileSubscriber;
using kttest::TextSubscriber;

// Page message bodies as they arrived, in order.
std::vector<std::string> bodies(const TextSubscriber& sub) {
    std::vector<std::string> out;
    for (const Sptr<PageMessage>& m : sub.messages()) {
        out.push_back(m->getBody());
    }
    return out;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

// Whether got is exactly expected, else where they part (a duplicate or a gap shows there).
::testing::AssertionResult sameSequence(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& got) {
    size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) {
        ++i;
    }
    if (i == expected.size() && i == got.size()) {
        return ::testing::AssertionSuccess();
    }
    auto around = [i](const std::vector<std::string>& v) {
        std::string out;
        for (size_t j = i < 2 ? 0 : i - 2; j < v.size() && j < i + 4; ++j) {
            out += " " + v[j];
        }
        return out;
    };
    return ::testing::AssertionFailure()
           << "they part at " << i << " of " << expected.size() << " expected / " << got.size()
           << " got: expected" << around(expected) << ", got" << around(got);
}

// One user's side of the conference: a factory of its own, through the proxy or not.
struct Side {
    IConferenceFactory* factory = nullptr;
    kttest::FactorySubscriber factorySub{7};
    ConferenceSubscriber sub;
    ConnectionSubscriber connection;
    TextSubscriber text;
    FileSubscriber file;
    IConference* conference = nullptr;
};

class ResumeTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(factory_, 3));
        alice_.factory = factory_;
        bob_.factory = creator_->createConferenceFactory("bob", "bobs-secret");
        ASSERT_NE(nullptr, bob_.factory);
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(bob_.factory, 3));
        for (Side* side : {&alice_, &bob_}) {
            side->factory->registerSubscriber(&side->factorySub);
            ASSERT_EQ(KTSDK_OK, KtSdk_SetConnectionSubscriber(side->factory, &side->connection));
        }
    }
    void TearDown() override {
        for (Side* side : {&alice_, &bob_}) {
            if (side->conference != nullptr) {
                side->factory->endConference(side->conference, true);
            }
        }
        EXPECT_TRUE(waitAllFreed());
        for (Side* side : {&alice_, &bob_}) {
            KtSdk_SetConnectionSubscriber(side->factory, nullptr);
            side->factory->unregisterSubscriber(&side->factorySub);
        }
        creator_->closeConferenceFactory(bob_.factory);
        LibraryTest::TearDown();
        delete bob_.factory;
        proxy_.stop();
        if (server_) {
            server_->stop();
        }
        if (process_.running()) {
            ::kill(process_.pid(), SIGCONT);
            process_.stop();
        }
    }

    // The reference server (a window of 0 makes no offer), and the proxy alice goes
    // through (and how much it keeps per conference for the sessions). A silence of 900 ms: a dead
    // path is noticed within a second.
    void startServer(std::chrono::milliseconds window = 3s, size_t resumeBuffer = 16u << 20) {
        ktserver::KtServerOptions options;
        options.resumeBuffer = resumeBuffer;
        options.accounts = {{"alice", "secret"}, {"bob", "bobs-secret"}};
        options.resumeWindow = window;
        options.silence = 900ms;
        options.loginDelay = 0ms;
        server_.reset(new ktserver::KtServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;
        ASSERT_TRUE(proxy_.start("127.0.0.1", server_->port(), &why)) << why;
    }

    // Alice creates the conference through the proxy and adds bob, who joins directly;
    // both open a text stream (and, with files, a second conference object each for a
    // file stream is not needed: one kind at a time).
    void openText() {
        ASSERT_NO_FATAL_FAILURE(open(alice_, true));
        ASSERT_NO_FATAL_FAILURE(open(bob_, true));
        ASSERT_TRUE(alice_.sub.log.waitFor("onParticipantJoined bob"));
    }
    void openFiles() {
        ASSERT_NO_FATAL_FAILURE(open(alice_, false));
        ASSERT_NO_FATAL_FAILURE(open(bob_, false));
    }
    void open(Side& side, bool text) {
        if (&side == &alice_) {
            ASSERT_TRUE(alice_.factory->createConference(aliceAddress(), "text", "resume", "", "",
                                                         false, 7, ""));
            ASSERT_TRUE(alice_.factorySub.log.waitFor("onCreateConference*"));
            alice_.conference = alice_.factorySub.conference();
            alice_.conference->registerSubscriber(&alice_.sub);
            ASSERT_TRUE(alice_.conference->addParticipant("bob", "participator"));
            ASSERT_TRUE(alice_.sub.log.waitFor("onAddParticipant*"));
        } else {
            ASSERT_TRUE(bob_.factory->joinConference(serverAddress(),
                                                     alice_.conference->getConfId(), 7, ""));
            ASSERT_TRUE(bob_.factorySub.log.waitFor("onJoinConference"));
            bob_.conference = bob_.factorySub.conference();
            bob_.conference->registerSubscriber(&bob_.sub);
        }
        if (text) {
            ASSERT_TRUE(side.conference->createTextStream("both"));
            ASSERT_TRUE(side.sub.log.waitFor("onCreateTextStream*"));
            side.sub.textStream()->registerSubscriber(&side.text);
        } else {
            ASSERT_TRUE(side.conference->createFileStream("both"));
            ASSERT_TRUE(side.sub.log.waitFor("onCreateFileStream*"));
            side.sub.fileStream()->registerSubscriber(&side.file);
        }
    }

    // The frozen-server case runs the ktserver program instead, reached directly.
    void startProcess() {
        std::string why;
        ASSERT_TRUE(process_.start({"--port", "0", "--user", "alice:secret", "--user",
                                    "bob:bobs-secret", "--silence", "3", "--login-delay", "0"},
                                   "", &why))
            << why;
    }
    std::string serverAddress() const { return server_ ? server_->address() : process_.address(); }
    std::string aliceAddress() const { return server_ ? proxy_.address() : process_.address(); }

    static bool say(Side& side, const std::string& body) {
        Sptr<PageMessage> page = PageMessage::create();
        page->setBody(body);
        return side.sub.textStream()->sendTextMessage(page);
    }
    static KT_ResumeSession* session(Side& side) {
        return dynamic_cast<KT_Conference*>(side.conference)->resumeSession();
    }
    // Until side's sent frames are all acknowledged.
    static bool acknowledged(Side& side) {
        return kttest::eventually([&] { return session(side)->kept() == 0; });
    }

    std::unique_ptr<ktserver::KtServer> server_;
    kttest::KtServerProcess process_;
    ktserver::FaultProxy proxy_;
    Side alice_;
    Side bob_;
};

struct Fault {
    const char* name;
    std::function<void(ktserver::FaultProxy&)> make;
    bool noticed;   // whether alice's library counts it as a loss
    bool afterAck;  // cut once what was sent is acknowledged, or at once
};

// Messages both ways around each fault, with some sent while the path is down.
TEST_F(ResumeTest, NothingIsLostDuplicatedOrReorderedAcrossCutsRefusalsAndBlackholes) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openText());
    const Fault faults[] = {
        {"cut before the acknowledgement", [](ktserver::FaultProxy& p) { p.cut(); }, true, false},
        {"cut after the acknowledgement", [](ktserver::FaultProxy& p) { p.cut(); }, true, true},
        {"cut, then the next two logins cut midway",
         [](ktserver::FaultProxy& p) {
             p.cutNextData(2, 12);
             p.cut();
         },
         true, false},
        {"refused for 500 ms", [](ktserver::FaultProxy& p) { p.refuse(500ms); }, true, false},
        {"blackholed past the silence", [](ktserver::FaultProxy& p) { p.blackhole(1500ms); }, true,
         false},
        {"blackholed within the silence", [](ktserver::FaultProxy& p) { p.blackhole(300ms); },
         false, false},
    };
    int sent = 0;
    size_t interruptions = 0;
    for (const Fault& fault : faults) {
        for (int i = 0; i < 20; ++i, ++sent) {
            ASSERT_TRUE(say(alice_, "a" + std::to_string(sent))) << fault.name;
            ASSERT_TRUE(say(bob_, "b" + std::to_string(sent))) << fault.name;
        }
        if (fault.afterAck) {
            ASSERT_TRUE(acknowledged(alice_)) << fault.name;
        }
        fault.make(proxy_);
        for (int i = 0; i < 20; ++i, ++sent) {
            ASSERT_TRUE(say(alice_, "a" + std::to_string(sent))) << fault.name;
            ASSERT_TRUE(say(bob_, "b" + std::to_string(sent))) << fault.name;
        }
        ASSERT_TRUE(bob_.text.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(sent)))
            << fault.name;
        ASSERT_TRUE(alice_.text.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(sent)))
            << fault.name;
        EXPECT_TRUE(sameSequence(numbered("a", 0, sent), bodies(bob_.text))) << fault.name;
        EXPECT_TRUE(sameSequence(numbered("b", 0, sent), bodies(alice_.text))) << fault.name;
        if (fault.noticed) {
            ++interruptions;
            EXPECT_TRUE(alice_.connection.log.waitFor("onResumed", interruptions)) << fault.name;
        }
        EXPECT_EQ(interruptions, alice_.connection.log.count("onInterrupted*")) << fault.name;
    }
    EXPECT_EQ(0u, alice_.sub.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, bob_.sub.log.count("onCommandFailed*"));
    // Bob never saw alice leave.
    EXPECT_EQ(0u, bob_.sub.log.count("onParticipantLeft*"));
    EXPECT_EQ(0u, bob_.connection.log.count("onInterrupted*"));
}

// A transfer cut in the middle goes on after the last block the server had: bob gets
// every block once, in order, and alice a confirmation for each.
TEST_F(ResumeTest, AFileTransferCutInTheMiddleGoesOnWhereItStopped) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openFiles());
    const int blocks = 400;
    std::string expected;
    for (int i = 0; i < blocks; ++i) {
        const std::string block(MAX_FILE_BLOCK, static_cast<char>('A' + i % 26));
        expected += block;
        ASSERT_TRUE(alice_.sub.fileStream()->sendFileBlock(block.data(), block.size()));
        if (i == blocks / 3) {
            proxy_.cut();
        }
    }
    ASSERT_TRUE(bob_.file.log.waitFor("onReceiveFileBlock*", blocks));
    EXPECT_TRUE(bob_.file.received() == expected) << "bob's bytes differ";
    ASSERT_TRUE(alice_.file.log.waitFor("onSendFileBlock*", blocks));
    EXPECT_TRUE(acknowledged(alice_));
    EXPECT_EQ(static_cast<size_t>(blocks), alice_.file.log.count("onSendFileBlock*"));
    EXPECT_EQ(0u, alice_.sub.log.count("onCommandFailed*"));
}

// Eight threads send while the path is cut again and again: every message arrives once,
// each thread's in its order.
TEST_F(ResumeTest, SendsOnEightThreadsRaceTheResumptions) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openText());
    const int threads = 8;
    const int each = 150;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                if (!say(alice_, std::to_string(t) + ":" + std::to_string(i))) {
                    ++refused;
                }
            }
        });
    }
    for (int cut = 0; cut < 5; ++cut) {
        proxy_.cut();
        std::this_thread::yield();
    }
    for (std::thread& s : senders) {
        s.join();
    }
    EXPECT_EQ(0, refused.load());
    ASSERT_TRUE(bob_.text.log.waitFor("onReceiveTextMessage*", threads * each));
    std::map<std::string, int> next;
    for (const std::string& body : bodies(bob_.text)) {
        const std::string thread = body.substr(0, body.find(':'));
        const int i = std::stoi(body.substr(body.find(':') + 1));
        EXPECT_EQ(next[thread], i) << "thread " << thread;
        next[thread] = i + 1;
    }
    EXPECT_EQ(static_cast<size_t>(threads * each), bodies(bob_.text).size());
    EXPECT_EQ(0u, alice_.sub.log.count("onCommandFailed*"));
}

// A server that stops answering (SIGSTOP: its sockets stay open, nothing comes) is noticed
// by its silence on both sides, and once it goes on both resume with nothing lost.
TEST_F(ResumeTest, AFrozenServerIsNoticedAndNothingIsLostOnceItGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startProcess());
    ASSERT_NO_FATAL_FAILURE(openText());
    ASSERT_EQ(0, ::kill(process_.pid(), SIGSTOP));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(say(alice_, "a" + std::to_string(i)));
        ASSERT_TRUE(say(bob_, "b" + std::to_string(i)));
    }
    EXPECT_TRUE(alice_.connection.log.waitFor("onInterrupted " +
                                              std::to_string(KTSDK_REASON_SILENT) + "*"));
    EXPECT_TRUE(bob_.connection.log.waitFor("onInterrupted*"));
    ASSERT_EQ(0, ::kill(process_.pid(), SIGCONT));
    ASSERT_TRUE(bob_.text.log.waitFor("onReceiveTextMessage*", 20));
    ASSERT_TRUE(alice_.text.log.waitFor("onReceiveTextMessage*", 20));
    EXPECT_TRUE(sameSequence(numbered("a", 0, 20), bodies(bob_.text)));
    EXPECT_TRUE(sameSequence(numbered("b", 0, 20), bodies(alice_.text)));
    EXPECT_TRUE(alice_.connection.log.waitFor("onResumed"));
    EXPECT_TRUE(bob_.connection.log.waitFor("onResumed"));
    EXPECT_EQ(0u, alice_.sub.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, bob_.sub.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, bob_.sub.log.count("onParticipantLeft*"));
}

// Past the window the loss is the application's, reported once and with its reason, and
// sends are refused until a new stream.
TEST_F(ResumeTest, AServerGoneForGoodIsReportedOnceAfterTheWindow) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openText());
    proxy_.refuse(kttest::kWait);
    ASSERT_TRUE(alice_.connection.log.waitFor("onInterrupted*"));
    ASSERT_TRUE(alice_.sub.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(
        1u, alice_.connection.log.count("onGivenUp " + std::to_string(KTSDK_REASON_WINDOW_PASSED)));
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_WINDOW_PASSED}, alice_.sub.failureReasons());
    EXPECT_FALSE(say(alice_, "too late"));
    // Bob hears alice leave once the server's window has passed too.
    EXPECT_TRUE(bob_.sub.log.waitFor("onParticipantLeft alice"));
    EXPECT_EQ(1u, alice_.sub.log.count("onCommandFailed*"));
}

// A session the server has let go within the client's window (its backlog passed the
// server's bound while alice was away): the resumption is refused and the client gives up
// at once, with that reason rather than the window's.
TEST_F(ResumeTest, ASessionTheServerLetGoIsGivenUpWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(startServer(3s, 16u << 10));
    ASSERT_NO_FATAL_FAILURE(openText());
    proxy_.refuse(kttest::kWait);
    ASSERT_TRUE(alice_.connection.log.waitFor("onInterrupted*"));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(say(bob_, std::string(1000, 'b')));
    }
    ASSERT_TRUE(bob_.sub.log.waitFor("onParticipantLeft alice"));
    proxy_.heal();
    ASSERT_TRUE(alice_.sub.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_RESUME_REFUSED}, alice_.sub.failureReasons());
    EXPECT_EQ(1u, alice_.connection.log.count("onGivenUp*"));
    EXPECT_EQ(0u, alice_.connection.log.count("onResumed"));
}

// A member removed by the organiser hears it and loses its connection as without resume:
// the library does not try to get back a connection the server closed on purpose.
TEST_F(ResumeTest, ARemovedMemberHearsItAndTriesNothing) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openText());
    ASSERT_TRUE(alice_.conference->removeParticipant("bob"));
    ASSERT_TRUE(bob_.sub.log.waitFor("onParticipantRemoved bob"));
    ASSERT_TRUE(bob_.sub.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(0u, bob_.connection.log.count("onInterrupted*"));
    EXPECT_EQ(1u, bob_.sub.log.count("onCommandFailed*"));
}

// Against a server without the extension a loss is reported at once, as always.
TEST_F(ResumeTest, AServerWithoutTheExtensionSeesTheOldBehaviour) {
    ASSERT_NO_FATAL_FAILURE(startServer(0ms));
    ASSERT_NO_FATAL_FAILURE(openText());
    proxy_.cut();
    ASSERT_TRUE(alice_.sub.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_CONNECTION_LOST}, alice_.sub.failureReasons());
    EXPECT_EQ(0u, alice_.connection.log.count("onInterrupted*"));
    EXPECT_FALSE(say(alice_, "lost"));
    EXPECT_TRUE(bob_.sub.log.waitFor("onParticipantLeft alice"));
}

// An end queued while the connection is being got back ends the conference: nothing is
// resumed after it, and nothing reaches the application.
TEST_F(ResumeTest, AnEndWhileResumingEndsTheConference) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(openText());
    proxy_.refuse(500ms);
    ASSERT_TRUE(alice_.connection.log.waitFor("onInterrupted*"));
    alice_.factory->endConference(alice_.conference, true);
    alice_.conference = nullptr;
    EXPECT_TRUE(kttest::eventually([&] { return KT_Conference::liveCount() == 1; }));
    EXPECT_EQ(0u, alice_.connection.log.count("onResumed"));
    EXPECT_EQ(0u, alice_.sub.log.count("onCommandFailed*"));
    EXPECT_TRUE(bob_.sub.log.waitFor("onParticipantLeft alice"));
}

}  // namespace
