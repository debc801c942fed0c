// The control road's costs: queuing a command on the application thread, a command's
// round trip through the library beside a raw blocking exchange of the same bytes on one
// socket, and the time from connect to "200 OK", over plain TCP and over TLS (a server
// certificate made for the run, the factory trusting exactly its authority).
#include <condition_variable>
#include <mutex>

#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "BenchMain.h"
#include "BenchTls.h"
#include "KtSdk.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "TestServer.h"
#include "Wire.h"
#include "command/KT_Command.h"
#include "conference/KT_Conference.h"
#include "connection/KT_CtrlConnection.h"
#include "connection/KT_TextMessage.h"
#include "support/Subscribers.h"

namespace {

// One library session against an in-process test server: a live conference, or
// conference null and the reason in why.
struct Session {
    // With certs, over TLS.
    explicit Session(const ktbench::RunCertificates* certs = nullptr) {
        ktserver::setLogLevel(ktserver::LogLevel::Error);
        if (certs != nullptr) {
            server.setTls(certs->certFile, certs->keyFile, true);
        }
        // Port 0 leaves the choice of port to the system, so everything below asks
        // server.address() for the real one. On failure factory is still null, and the destructor
        // then only stops the server.
        if (!server.start(0, "127.0.0.1", &why)) {
            why = "cannot start the test server: " + why;
            return;
        }
        KT_ConferenceFacade::instance()->init();
        factory = OpenConferenceFactoryCreator()->createConferenceFactory("alice", "secret");
        // Registered before createConference, because the outcome is read from this subscriber's
        // log and a callback that came earlier would be lost.
        factory->registerSubscriber(&factorySub);
        if (certs != nullptr && !ktbench::useTls(factory, *certs)) {
            why = "the factory refused the run's TLS settings";
            // Leaves factory set and conference null, so the destructor closes the factory without
            // ending a conference.
            return;
        }
        factory->createConference(server.address(), "text", "bench", "", "", false, 1, "");
        if (ktbench::waitCreated(factorySub.log)) {
            conference = factorySub.conference();
        }
        // Covers both a wait that failed and a creation that delivered no conference.
        if (conference == nullptr) {
            why = "no conference on the test server at " + server.address();
        }
    }
    // Teardown runs in the reverse order of the constructor: the conference ends, the live count
    // drops to zero, then the facade, the factory and its creator go. The server stops last, so it
    // is still there while the conference is being ended.
    ~Session() {
        if (conference != nullptr) {
            factory->endConference(conference, true);
        }
        if (factory != nullptr) {
            kttest::eventually([] { return KT_Conference::liveCount() == 0; });
            KT_ConferenceFacade::instance()->fini();
            // The call gets a copy of the pointer, so factory still holds the address for the
            // delete below whatever the call does to its argument.
            IConferenceFactory* f = factory;
            OpenConferenceFactoryCreator()->closeConferenceFactory(f);
            delete factory;
            CloseConferenceFactoryCreator();
        }
        server.stop();
    }
    // A copy would end the same conference and delete the same factory a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ktserver::TestServer server;
    std::string why;
    // The factory is given this object's address. Members outlive the destructor's body, where the
    // factory is deleted, so the pointer stays valid for the factory's whole life.
    kttest::FactorySubscriber factorySub{1};
    IConferenceFactory* factory = nullptr;
    IConference* conference = nullptr;
};

// Wakes the benchmark thread at each onListParticipants.
class ListWaiter : public kttest::ConferenceSubscriber {
  public:
    void onListParticipants(Sptr<REDO_ParticipantList>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        cv_.notify_one();
    }
    // n is a total since construction, not a number of further replies. A reply that comes before
    // the wait begins is therefore not missed: with done_ already 3, waitFor(3) returns at once.
    void waitFor(long n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_ and never reset.
    long done_ = 0;
};

void BM_PutCommand(benchmark::State& state) {
    Session session;
    if (session.conference == nullptr) {
        ktbench::fail(state, __func__, session.why);
        return;
    }
    // putCommand is called on the concrete class, not through the IConference pointer the session
    // holds.
    KT_Conference* conference = dynamic_cast<KT_Conference*>(session.conference);
    for (auto _ : state) {
        // A keep-alive command: no record to build, so this is the queuing alone.
        benchmark::DoNotOptimize(conference->putCommand(KT_CMD_CTRL_NOOP, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutCommand)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListParticipantsRoundTrip(benchmark::State& state) {
    Session session;
    if (session.conference == nullptr) {
        ktbench::fail(state, __func__, session.why);
        return;
    }
    ListWaiter waiter;
    session.conference->registerSubscriber(&waiter);
    long n = 0;
    for (auto _ : state) {
        session.conference->listParticipants();
        // One request is in flight at a time: the first pass waits for a total of 1, the second
        // for 2, and so on.
        waiter.waitFor(++n);
    }
    // waiter is declared after session and so is destroyed first, while the conference still
    // lives; without this the conference would keep a pointer to a dead subscriber.
    session.conference->unregisterSubscriber();
    state.SetItemsProcessed(state.iterations());
}
// Real time, because this thread sleeps in waitFor while other threads do the work, and its own
// CPU time would leave that out.
BENCHMARK(BM_ListParticipantsRoundTrip)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// Logs in by hand on a plain blocking socket.
bool rawLogin(ACE_SOCK_Stream& stream, const std::string& address) {
    ACE_SOCK_Connector connector;
    ACE_INET_Addr addr(address.c_str());
    if (connector.connect(stream, addr) == -1) {
        return false;
    }
    std::string reply;
    if (KT_TextMessage::send(stream, ktserver::loginText("alice", "organiger", address)) != 0 ||
        KT_TextMessage::recv(stream, reply) != 0) {
        return false;
    }
    // Takes what follows the first colon, so "CHALLENGE:abc" gives "abc". Without a colon, npos +
    // 1 wraps to 0 and the whole reply is used.
    const std::string nonce = reply.substr(reply.find(':') + 1);
    std::string verdict;
    return KT_TextMessage::send(stream, ktserver::challengeAnswer("alice", "secret", nonce)) == 0 &&
           KT_TextMessage::recv(stream, verdict) == 0 && verdict == "200 OK";
}

void BM_RawRoundTrip(benchmark::State& state) {
    ktserver::setLogLevel(ktserver::LogLevel::Error);
    ktserver::TestServer server;
    std::string why;
    if (!server.start(0, "127.0.0.1", &why)) {
        ktbench::fail(state, __func__, "cannot start the test server: " + why);
        return;
    }
    ACE_SOCK_Stream stream;
    if (!rawLogin(stream, server.address())) {
        ktbench::fail(state, __func__, "raw login refused by " + server.address());
        return;
    }
    Sptr<REDO_ListParticipantReq> req = REDO_ListParticipantReq::create();
    req->setReqId("2");
    req->setConfId("conf-1");
    // Encoded once before the loop, so each pass sends the same bytes, request id included, and
    // building the request is not timed.
    const std::string request = ktserver::frame::encode(MT_LIST_PARTICIPANT, req->serialize());
    ACE_Message_Block response(4096);
    for (auto _ : state) {
        stream.send_n(request.data(), request.size());
        response.reset();
        size_t length = 0;
        // TCP may deliver a frame in pieces. If 200 bytes of a 300-byte frame arrive first, the
        // check says incomplete and the next recv appends at wr_ptr. The whole frame must fit in
        // the 4096 bytes of response.
        while (REDO_Message::checkFrame(response, length) == REDO_Message::FRAME_INCOMPLETE) {
            ssize_t n = stream.recv(response.wr_ptr(), response.space());
            if (n <= 0) {
                ktbench::fail(state, __func__, "the test server closed the connection");
                return;
            }
            response.wr_ptr(static_cast<size_t>(n));
        }
        // Decoding and parsing are inside the timed loop, so the raw figure includes turning the
        // bytes back into an object.
        REDO_Message decoded;
        decoded.decode(response);
        Sptr<REDO_ListParticipantResp> resp = REDO_ListParticipantResp::create();
        benchmark::DoNotOptimize(resp->parse(decoded.contentText()));
    }
    stream.close();
    server.stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// Connect, login request, challenge answer, "200 OK"; with certs a TLS handshake first.
void connectToOk(benchmark::State& state, const ktbench::RunCertificates* certs) {
    Session session(certs);
    if (session.conference == nullptr) {
        ktbench::fail(state, certs != nullptr ? "BM_ConnectToOkTls" : "BM_ConnectToOk",
                      session.why);
        return;
    }
    KT_CtrlConnection* connection =
        dynamic_cast<KT_Conference*>(session.conference)->ctrlConnection();
    for (auto _ : state) {
        state.PauseTiming();
        // The first pass closes the connection the session's own login opened, later passes the
        // one opened just before. Each open() thus starts from a closed connection, and the
        // closing is not timed.
        connection->close(std::string(), false, false);
        state.ResumeTiming();
        if (connection->open() != 0) {
            ktbench::fail(state, "connectToOk", "the control connection did not open again");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConnectToOk(benchmark::State& state) {
    connectToOk(state, nullptr);
}
BENCHMARK(BM_ConnectToOk)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_ConnectToOkTls(benchmark::State& state) {
    // Static, because the benchmark library calls this function several times, for repetitions and
    // to settle the iteration count; the certificates are made on the first call only.
    static const ktbench::RunCertificates certs;
    if (!certs.ok()) {
        ktbench::fail(state, __func__, "cannot make the run's certificates");
        return;
    }
    connectToOk(state, &certs);
}
BENCHMARK(BM_ConnectToOkTls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

KTBENCH_MAIN()
