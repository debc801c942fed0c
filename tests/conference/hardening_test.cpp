// Regression tests for what a demanding host does to the library: debug logging while
// queuing from many threads, sends racing the end of a conference, callbacks that call
// back or throw, signals landing on library threads, servers that trickle, answer the
// wrong request or close under a sender. Each case failed (crash, hang, flood or wrong
// outcome) before the library was mended.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>

#include <ace/Reactor.h>

#include "KT_Tuning.h"
#include "REDO_Message.h"
#include "TestServer.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Connection.h"
#include "connection/KT_Listener.h"
#include "entry/KT_ConferenceFactory.h"
#include "support/LibraryFixture.h"

using ktserver::Delivery;
using ktserver::LoginReply;
using ktserver::PortKind;
using ktserver::Response;
using ktserver::TestServer;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 1;
#else
constexpr int kScale = 4;
#endif

void discard(ACE_Log_Priority, const char*, void*) {}

// Debug logging on with a sink that drops every record, for the life of the object.
struct DebugLogging {
    DebugLogging() : previous(KtSdk_GetLogLevel()) {
        KtSdk_SetLogSink(&discard, nullptr);
        KtSdk_SetLogLevel(LM_DEBUG);
    }
    ~DebugLogging() {
        KtSdk_SetLogLevel(previous);
        KtSdk_SetLogSink(nullptr, nullptr);
    }
    ACE_Log_Priority previous;
};

class HardeningTest : public kttest::LiveConferenceTest {
  protected:
    ITextStream* openTextStream() {
        const size_t before = sub_.log.count("onCreateTextStream*");
        EXPECT_TRUE(conference_->createTextStream("both"));
        EXPECT_TRUE(sub_.log.waitFor("onCreateTextStream*", before + 1));
        return sub_.textStream();
    }
};

TEST_F(HardeningTest, QueuingWithDebugLoggingNeverReadsAFreedCommand) {
    DebugLogging debug;
    // The worker frees each command as soon as it has run it; the queuing thread's debug
    // line must not read it afterwards.
    const int calls = 5000 * kScale;
    for (int i = 0; i < calls; ++i) {
        conference_->listParticipants();
    }
    EXPECT_TRUE(sub_.log.waitFor("onListParticipants*", static_cast<size_t>(calls),
                                 std::chrono::seconds(120)));
}

// Holds the conference's worker inside onListParticipants until released, so that the
// conference and its streams stay alive while a sender races its end.
class GateSubscriber : public kttest::ConferenceSubscriber {
  public:
    void onListParticipants(Sptr<REDO_ParticipantList>& list) override {
        kttest::ConferenceSubscriber::onListParticipants(list);
        entered_.set_value();
        released_.get_future().wait();
    }
    void waitEntered() { entered_.get_future().wait(); }
    void release() { released_.set_value(); }

  private:
    std::promise<void> entered_;
    std::promise<void> released_;
};

TEST_F(HardeningTest, SendsRacingTheEndNeverReachAnEndedConference) {
    kttest::LogCapture log(LM_DEBUG);
    const int rounds = 25 * kScale;
    for (int round = 0; round < rounds; ++round) {
        GateSubscriber sub;
        IConference* conference = createConference(server_.address());
        ASSERT_NE(nullptr, conference);
        conference->registerSubscriber(&sub);
        ASSERT_TRUE(conference->createTextStream("both"));
        ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));
        ITextStream* stream = sub.textStream();
        conference->listParticipants();
        sub.waitEntered();
        std::atomic<bool> go{false};
        std::thread sender([&] {
            while (!go) {
            }
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody("racing");
            for (int i = 0; i < 50; ++i) {
                stream->sendTextMessage(page);
            }
        });
        go = true;
        factory_->endConference(conference, round % 2 == 0);
        sender.join();
        sub.release();
        ASSERT_TRUE(kttest::eventually([&] {
            return log.count("status = Destroy Conference") == static_cast<size_t>(round + 1);
        })) << "round "
            << round;
        ASSERT_TRUE(kttest::eventually([] { return KT_Conference::liveCount() == 1; }));
    }
    // One teardown per conference, never a second one behind a late command.
    EXPECT_EQ(static_cast<size_t>(rounds), log.count("status = Destroy Conference"));
}

// Creates a file stream and then a text stream from a notification, on the reactor
// thread, while the worker opens the data connection.
class StreamsFromJoined : public kttest::ConferenceSubscriber {
  public:
    IConference* conference = nullptr;
    void onParticipantJoined(const std::string& param) override {
        kttest::ConferenceSubscriber::onParticipantJoined(param);
        conference->createFileStream("both");
        conference->createTextStream("both");
    }
};

TEST_F(HardeningTest, ACallbackThatCreatesStreamsDoesNotStopTheReactor) {
    ASSERT_NE(nullptr, openTextStream());
    StreamsFromJoined sub;
    sub.conference = conference_;
    conference_->registerSubscriber(&sub);
    auto text = server_.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());
    server_.sendNotify(*text, 5, "bob");
    ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));
    ASSERT_TRUE(sub.log.waitFor("onCreateFileStream*"));
    auto again = server_.waitForConnection(PortKind::Text, TestServer::Stage::Ready, 1);
    ASSERT_TRUE(again.has_value());
    server_.sendNotify(*again, 3, "carol");
    EXPECT_TRUE(sub.log.waitFor("onParticipantAdded carol"));
    conference_->registerSubscriber(&sub_);
}

// The server times the session out and closes it: the library closes its side at once
// (nothing after the notification on that session is read, sends are refused, no loss is
// reported), and a new stream starts a clean session.
TEST_F(HardeningTest, ConnectionTimeoutIsDeliveredOnceAndClosesTheDataConnection) {
    ITextStream* stream = openTextStream();
    ASSERT_NE(nullptr, stream);
    auto text = server_.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());
    server_.send(*text, ktserver::frame::notify(2, "idle") + ktserver::frame::notify(5, "bob"));
    ASSERT_TRUE(sub_.log.waitFor("onConnectionTimeout"));
    EXPECT_TRUE(server_.waitForClose(*text)) << "the library kept the timed-out session open";
    EXPECT_TRUE(kttest::eventually([&] {
        Sptr<PageMessage> page = PageMessage::create();
        return !stream->sendTextMessage(page);
    })) << "sends still accepted on the timed-out session";

    ASSERT_NE(nullptr, openTextStream());
    auto reopened = server_.waitForConnection(PortKind::Text, TestServer::Stage::Ready, 1);
    ASSERT_TRUE(reopened.has_value());
    server_.sendNotify(*reopened, 3, "carol");
    ASSERT_TRUE(sub_.log.waitFor("onParticipantAdded carol"));
    EXPECT_EQ(1u, sub_.log.count("onConnectionTimeout*"));
    EXPECT_EQ(0u, sub_.log.count("onParticipantJoined*"));
    EXPECT_EQ(0u, sub_.log.count("onCommandFailed*"));
    // An end asked for after the timeout still logs out.
    factory_->endConference(conference_, true);
    conference_ = nullptr;
    const auto control = server_.waitForConnection(PortKind::Control, TestServer::Stage::Opened);
    ASSERT_TRUE(control.has_value());
    EXPECT_TRUE(server_.waitForFrame(MT_LOGOUT, *control).has_value());
}

TEST_F(HardeningTest, AnUnregisteredFactorySubscriberIsNeverCalled) {
    const int rounds = 20 * kScale;
    for (int round = 0; round < rounds; ++round) {
        struct Guarded : kttest::FactorySubscriber {
            explicit Guarded(int id) : kttest::FactorySubscriber(id) {}
            std::atomic<bool> gone{false};
            std::atomic<int> lateCalls{0};
            void onCreateConference(IConference* c, const std::string& a) override {
                if (gone) {
                    ++lateCalls;
                }
                kttest::FactorySubscriber::onCreateConference(c, a);
            }
        } guarded(500 + round);
        factory_->registerSubscriber(&guarded);
        ASSERT_TRUE(factory_->createConference(server_.address(), "text", "s", "", "", false,
                                               guarded.getSubscriberId(), ""));
        factory_->unregisterSubscriber(&guarded);
        guarded.gone = true;
        // Ending it runs behind the create on the same worker: once it is gone, the
        // create has been answered and its callback made or skipped.
        for (IConference* c : dynamic_cast<KT_ConferenceFactory*>(factory_)->conferences()) {
            if (c != conference_) {
                factory_->endConference(c, false);
            }
        }
        ASSERT_TRUE(kttest::eventually([] { return KT_Conference::liveCount() == 1; }));
        EXPECT_EQ(0, guarded.lateCalls.load());
    }
}

class Thrower : public kttest::TextSubscriber {
  public:
    void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) override {
        kttest::TextSubscriber::onReceiveTextMessage(sender, message);
        throw std::runtime_error("host bug");
    }
};

TEST_F(HardeningTest, AnExceptionFromACallbackIsLoggedAndTheLibraryGoesOn) {
    kttest::LogCapture log(LM_ERROR);
    ITextStream* stream = openTextStream();
    ASSERT_NE(nullptr, stream);
    Thrower thrower;
    stream->registerSubscriber(&thrower);
    auto text = server_.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());
    server_.sendText(*text, "bob", "one");
    server_.sendText(*text, "bob", "two");
    ASSERT_TRUE(thrower.log.waitFor("onReceiveTextMessage*", 2));
    EXPECT_TRUE(log.waitFor("Application callback threw, callback = onReceiveTextMessage", 2));
    conference_->listParticipants();
    EXPECT_TRUE(sub_.log.waitFor("onListParticipants*"));
    stream->unregisterSubscriber();
}

std::atomic<int> g_signals{0};
void countSignal(int) {
    ++g_signals;
}

TEST_F(HardeningTest, SignalsOnLibraryThreadsDoNotEndTheReactorLoop) {
    ITextStream* stream = openTextStream();
    ASSERT_NE(nullptr, stream);
    kttest::TextSubscriber textSub;
    stream->registerSubscriber(&textSub);
    auto text = server_.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());

    struct sigaction action = {};
    action.sa_handler = &countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every wait on a library thread sees EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
    // Every thread of the process, the reactor's included.
    for (int pass = 0; pass < 5; ++pass) {
        DIR* tasks = opendir("/proc/self/task");
        ASSERT_NE(nullptr, tasks);
        while (dirent* entry = readdir(tasks)) {
            const long tid = std::atol(entry->d_name);
            if (tid > 0) {
                syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
            }
        }
        closedir(tasks);
        server_.sendText(*text, "bob", "after signal " + std::to_string(pass));
        ASSERT_TRUE(textSub.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(pass + 1)));
    }
    // Ignored from now on, not reset: a thread that had the signal blocked may still
    // have it pending.
    action.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &action, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    stream->unregisterSubscriber();
}

TEST_F(HardeningTest, ATricklingServerFailsTheCommandByItsDeadline) {
    setSocketTimeouts(400, 300);
    // One byte every 100 ms: no single wait times out, the whole exchange does.
    server_.queueResponse(MT_LIST_PARTICIPANT, Response::ok().with(Delivery::inSegments(
                                                   1, std::chrono::milliseconds(100))));
    conference_->listParticipants();
    EXPECT_TRUE(sub_.log.waitFor("onCommandFailed 11"));
    EXPECT_EQ(0u, sub_.log.count("onListParticipants*"));
}

TEST_F(HardeningTest, FiniReturnsWhateverTheServerDoes) {
    setSocketTimeouts(400, 300);
    server_.setResponse(MT_LIST_PARTICIPANT, Response::stalled());
    for (int i = 0; i < 20; ++i) {
        conference_->listParticipants();
    }
    factory_->endConference(conference_, false);
    // Every queued command still gets its outcome, all within one command's budget, and
    // the end queued behind them still frees the conference.
    std::future<void> fini =
        std::async(std::launch::async, [] { KT_ConferenceFacade::instance()->fini(); });
    ASSERT_EQ(std::future_status::ready, fini.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(20u, sub_.log.count("onCommandFailed 11"));
    EXPECT_TRUE(waitAllFreed());
    KT_ConferenceFacade::instance()->init();
}

// Creates that hang in their login on both workers when fini is called: the workers stop
// side by side under one budget (one after the other, the second would start its budget
// only when reached), and every create that fails while they stop still ends and frees
// its conference.
TEST_F(HardeningTest, FiniStopsBothWorkersByOneBudgetAndFreesWhatFailsMeanwhile) {
    endConference(conference_, false);
    conference_ = nullptr;
    setSocketTimeouts(400, 1100);
    const auto budget = std::chrono::milliseconds(400 + 1100);
    server_.setLoginReply(LoginReply::none());
    kttest::FactorySubscriber failing(78);
    factory_->registerSubscriber(&failing);
    const int creates = 6;  // three a worker
    for (int i = 0; i < creates; ++i) {
        ASSERT_TRUE(
            factory_->createConference(server_.address(), "text", "s", "", "", false, 78, ""));
    }
    const auto began = std::chrono::steady_clock::now();
    KT_ConferenceFacade::instance()->fini();
    const auto took = std::chrono::steady_clock::now() - began;
    // The promise is one budget; half of one more leaves room for a loaded machine, and
    // stopping one worker after the other takes two.
    EXPECT_LT(took, budget * 3 / 2)
        << "fini took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
    EXPECT_EQ(static_cast<size_t>(creates), failing.log.count("onConferenceFailed 11"));
    EXPECT_TRUE(waitAllFreed()) << KT_Conference::liveCount() << " conferences and "
                                << KT_Connection::liveCount() << " connections left";
    factory_->unregisterSubscriber(&failing);
    KT_ConferenceFacade::instance()->init();
}

// Holds the reactor thread in a notification until released.
class ReactorBlocker : public ACE_Event_Handler {
  public:
    int handle_exception(ACE_HANDLE) override {
        entered_.set_value();
        released_.get_future().wait();
        return 0;
    }
    void waitEntered() { entered_.get_future().wait(); }
    void release() { released_.set_value(); }

  private:
    std::promise<void> entered_;
    std::promise<void> released_;
};

// An application may free a factory once fini has returned, while deletions of its
// conferences are still posted to the reactor thread: they must not touch the factory.
TEST_F(HardeningTest, AFactoryFreedAfterFiniIsNotTouchedByTheDeletionsStillPosted) {
    endConference(conference_, false);
    conference_ = nullptr;
    IConferenceFactory* other = creator_->createConferenceFactory("carol", "carols-secret");
    ASSERT_NE(nullptr, other);
    kttest::FactorySubscriber created(91);
    other->registerSubscriber(&created);
    ASSERT_TRUE(other->createConference(server_.address(), "text", "s", "", "", false, 91, ""));
    ASSERT_TRUE(created.log.waitFor("onCreateConference*"));
    IConference* conference = created.conference();
    kttest::ConferenceSubscriber sub;
    conference->registerSubscriber(&sub);
    ASSERT_TRUE(conference->createTextStream("both"));
    ASSERT_TRUE(sub.log.waitFor("onCreateTextStream*"));

    ReactorBlocker blocker;
    ACE_Reactor* reactor = KT_Listener::instance()->reactor();
    ASSERT_NE(-1, reactor->notify(&blocker, ACE_Event_Handler::EXCEPT_MASK));
    blocker.waitEntered();
    other->endConference(conference, true);
    std::future<void> fini =
        std::async(std::launch::async, [] { KT_ConferenceFacade::instance()->fini(); });
    const bool finished = fini.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (finished) {
        other->unregisterSubscriber(&created);
        creator_->closeConferenceFactory(other);
        delete other;
    }
    blocker.release();
    ASSERT_TRUE(finished) << "fini waited for the reactor thread";
    EXPECT_TRUE(waitAllFreed());
    EXPECT_EQ(0, KT_ConferenceFacade::instance()->init());
}

struct WrongAnswer {
    const char* name;
    Response response;
};

TEST_F(HardeningTest, AnAnswerToAnotherRequestIsInvalid) {
    const WrongAnswer cases[] = {
        {"type 99", Response::ok().withType(99)},
        {"type of another request", Response::ok().withType(MT_CREATE_CONF + 1)},
        {"another reqId", Response::ok().withReqId("999")},
    };
    size_t failures = 0;
    for (const WrongAnswer& c : cases) {
        server_.queueResponse(MT_LIST_PARTICIPANT, c.response);
        conference_->listParticipants();
        EXPECT_TRUE(sub_.log.waitFor("onCommandFailed 12", ++failures)) << c.name;
    }
    EXPECT_EQ(0u, sub_.log.count("onListParticipants*"));
}

TEST_F(HardeningTest, LibrarySocketsAreCloseOnExec) {
    ASSERT_NE(nullptr, openTextStream());
    size_t checked = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, fds);
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer = {};
        socklen_t size = sizeof peer;
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET) {
            continue;
        }
        const int port = ntohs(peer.sin_port);
        if (port != server_.port() && port != server_.port() + 1) {
            continue;  // the test server's own accepted sockets
        }
        ++checked;
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    closedir(fds);
    EXPECT_GE(checked, 2u);
}

TEST_F(HardeningTest, AnInvalidRedirectionIsLogged) {
    kttest::LogCapture log(LM_ERROR);
    server_.queueLoginReply(LoginReply::text("REDIRECTION:nowhere"));
    kttest::FactorySubscriber failing(77);
    factory_->registerSubscriber(&failing);
    ASSERT_TRUE(factory_->createConference(server_.address(), "text", "s", "", "", false, 77, ""));
    ASSERT_TRUE(failing.log.waitFor("onConferenceFailed 11"));
    EXPECT_EQ(1u, log.count("Connect to server failed, serverHost = nowhere"));
    factory_->unregisterSubscriber(&failing);
}

}  // namespace
