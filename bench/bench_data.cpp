// The data road's throughput: file blocks sent through the library with a window of
// blocks in flight beside a raw blocking send of the same frames, and page messages
// pushed by the server to a text stream's subscriber beside a raw reader that only frames
// the same bytes. Both sides talk to the same kind of sink server, which admits everything
// and counts what it gets instead of recording it. The library's file send also runs over
// TLS (the sink with a certificate made for the run, the factory trusting exactly that),
// beside the same send over plain TCP. The library/raw and TLS/plain ratios are printed
// after the last benchmark.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "BenchMain.h"
#include "BenchTls.h"
#include "KtSdk.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "ServerEngine.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_DataConnection.h"
#include "connection/KT_TextMessage.h"
#include "support/Subscribers.h"

using ktserver::ConnectionId;
using ktserver::PortKind;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kFileBytes = 64L << 20;  // sent per iteration
constexpr long kBlocksPerIteration = kFileBytes / MAX_FILE_BLOCK;
constexpr long kPageMessages = 200000;  // pushed per iteration
const char kConfId[] = "conf-1";
const char kPassword[] = "secret";

// ---------------------------------------------------------------- results for main()

// Totals of every run of one benchmark, so the short runs that size the iteration count
// weigh only as much as they measured.
struct Throughput {
    double amount = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? amount / seconds : 0; }
};
std::map<std::string, Throughput> g_results;  // filled on the benchmark thread only

void record(const std::string& key, double amount, Clock::duration elapsed) {
    Throughput& t = g_results[key];
    t.amount += amount;
    t.seconds += std::chrono::duration<double>(elapsed).count();
}

// ---------------------------------------------------------------- a counter to wait on

// Counts events on one thread and lets another wait, with a deadline, for a total. The
// waiter is woken only when its total is reached, not at every event.
class Counter {
  public:
    void add(long n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
        if (value_ >= target_) {
            changed_.notify_one();
        }
    }
    // The count once it reaches target; -1 when the deadline passes first.
    long waitFor(long target, std::chrono::milliseconds timeout = kttest::kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (value_ < target) {
            target_ = target;
            changed_.wait_for(lock, timeout, [&] { return value_ >= target; });
            target_ = LONG_MAX;
        }
        return value_ >= target ? value_ : -1;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long value_ = 0;
    long target_ = LONG_MAX;
};

// ---------------------------------------------------------------- the sink server

// Admits every login and join, answers the control requests a conference and its
// streams need, and only counts data frames: a recording server would spend more time
// storing the bytes than the client spends sending them.
class SinkHooks : public ktserver::ServerHooks {
  public:
    ktserver::HandshakeStep onLogin(ktserver::ServerEngine&,
                                    const ktserver::ConnectionInfo&) override {
        return step(ktserver::textMessage("CHALLENGE:n0nce"));
    }
    ktserver::HandshakeStep onAnswer(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                                     const std::string&) override {
        return step(ktserver::textMessage("200 OK"));
    }
    ktserver::HandshakeStep onJoin(ktserver::ServerEngine&, const ktserver::ConnectionInfo& conn,
                                   const std::string&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            joined_[{conn.login.userId, conn.kind}] = conn.id;
        }
        joinedChanged_.notify_all();
        return step(ktserver::textMessage("200 OK"));
    }
    void onFrame(ktserver::ServerEngine& engine, const ktserver::ConnectionInfo& conn,
                 const ktserver::Frame& frame) override {
        if (conn.kind == PortKind::Control) {
            answer(engine, conn.id, frame);
        } else if (frame.type == MT_FILE_BLOCK) {
            fileBlocks.add();
        }
    }

    // The server's id of the data connection that userId joined on that port.
    std::optional<ConnectionId> waitJoined(const std::string& userId, PortKind kind) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<ConnectionId> id;
        joinedChanged_.wait_for(lock, kttest::kWait, [&] {
            const auto it = joined_.find({userId, kind});
            if (it != joined_.end()) {
                id = it->second;
            }
            return id.has_value();
        });
        return id;
    }

    Counter fileBlocks;

  private:
    static ktserver::HandshakeStep step(std::string wire) {
        ktserver::HandshakeStep s;
        s.wire = std::move(wire);
        return s;
    }

    void answer(ktserver::ServerEngine& engine, ConnectionId id, const ktserver::Frame& frame) {
        std::string content;
        switch (frame.type) {
            case MT_NOOP:
            case MT_LOGOUT:
                return;
            case MT_CREATE_CONF: {
                Sptr<REDO_CreateConfReq> req = REDO_CreateConfReq::create();
                req->parse(frame.content);
                Sptr<REDO_CreateConfResp> resp = REDO_CreateConfResp::create();
                resp->setReqId(req->getReqId());
                resp->setConfId(kConfId);
                content = resp->serialize();
                break;
            }
            case MT_CREATE_STREAM: {
                Sptr<REDO_CreateStreamReq> req = REDO_CreateStreamReq::create();
                req->parse(frame.content);
                Sptr<REDO_Stream> stream = REDO_Stream::create();
                stream->setID("stream-" + std::to_string(++streams_));
                if (req->getStream()) {
                    stream->setType(req->getStream()->getType());
                    stream->setDir(req->getStream()->getDir());
                }
                Sptr<REDO_CreateStreamResp> resp = REDO_CreateStreamResp::create();
                resp->setReqId(req->getReqId());
                resp->setStream(stream);
                content = resp->serialize();
                break;
            }
            default: {
                // Nothing else is asked for here; a bare success keeps the client going.
                Sptr<REDO_TermConfReq> req = REDO_TermConfReq::create();
                req->parse(frame.content);
                Sptr<REDO_TermConfResp> resp = REDO_TermConfResp::create();
                resp->setReqId(req->getReqId());
                content = resp->serialize();
                break;
            }
        }
        engine.send(id, ktserver::frame::encode(frame.type + 1, content));
    }

    std::mutex mutex_;
    std::condition_variable joinedChanged_;
    std::map<std::pair<std::string, PortKind>, ConnectionId> joined_;
    int streams_ = 0;  // loop thread only
};

// The certificates of this run, made when first needed.
const ktbench::RunCertificates& runCertificates() {
    static const ktbench::RunCertificates certs;
    return certs;
}

class SinkServer {
  public:
    // With tls, every port speaks TLS beside plain TCP.
    bool start(bool tls = false, std::string* why = nullptr) {
        ktserver::setLogLevel(ktserver::LogLevel::Error);
        ktserver::EngineOptions options;
        options.name = "sink";
        // A whole burst of page messages is queued at once.
        options.maxQueuedBytes = 256u << 20;
        if (tls) {
            options.tlsCertFile = runCertificates().certFile;
            options.tlsKeyFile = runCertificates().keyFile;
        }
        if (!engine.start(options, why)) {
            if (why != nullptr) {
                *why = "cannot start the sink server: " + *why;
            }
            return false;
        }
        return true;
    }
    void stop() { engine.stop(); }
    std::string address() const { return engine.address(); }
    std::uint16_t port() const { return engine.port(); }

    SinkHooks hooks;
    ktserver::ServerEngine engine{hooks};  // declared after hooks: stops before they go
};

// Logs in and joins on a data port with a plain blocking socket, as a client would.
bool rawJoin(ACE_SOCK_Stream& stream, const SinkServer& server, PortKind kind,
             const std::string& userId) {
    const std::string address =
        "127.0.0.1:" + std::to_string(server.port() + static_cast<int>(kind));
    ACE_SOCK_Connector connector;
    if (connector.connect(stream, ACE_INET_Addr(address.c_str())) == -1) {
        return false;
    }
    // The same socket settings as the library's connections.
    int one = 1;
    stream.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout = {20, 0};
    stream.set_option(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    stream.set_option(SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string reply;
    std::string verdict;
    std::string joined;
    if (KT_TextMessage::send(stream, ktserver::loginText(userId, "participator", address)) != 0 ||
        KT_TextMessage::recv(stream, reply) != 0) {
        return false;
    }
    const std::string nonce = reply.substr(reply.find(':') + 1);
    return KT_TextMessage::send(stream, ktserver::challengeAnswer(userId, kPassword, nonce)) == 0 &&
           KT_TextMessage::recv(stream, verdict) == 0 && verdict == "200 OK" &&
           KT_TextMessage::send(stream, kConfId) == 0 &&
           KT_TextMessage::recv(stream, joined) == 0 && joined == "200 OK";
}

// ---------------------------------------------------------------- a live library session

// A conference of "alice" on its own sink server, and everything torn down at the end so
// that the next run in this process starts from nothing.
struct Session {
    explicit Session(const char* confType, bool tls = false) {
        if (!server.start(tls, &why)) {
            return;
        }
        KT_ConferenceFacade::instance()->init();
        factory = OpenConferenceFactoryCreator()->createConferenceFactory("alice", kPassword);
        factory->registerSubscriber(&factorySub);
        if (tls && !ktbench::useTls(factory, runCertificates())) {
            why = "the factory refused the run's TLS settings";
            return;
        }
        factory->createConference(server.address(), confType, "bench", "", "", false, 1, "");
        if (ktbench::waitCreated(factorySub.log)) {
            conference = factorySub.conference();
            conference->registerSubscriber(&conferenceSub);
        }
        if (conference == nullptr) {
            why = "no conference on the sink server at " + server.address();
        }
    }
    ~Session() {
        if (conference != nullptr) {
            conference->unregisterSubscriber();
            factory->endConference(conference, true);
        }
        if (factory != nullptr) {
            kttest::eventually([] { return KT_Conference::liveCount() == 0; });
            KT_ConferenceFacade::instance()->fini();
            IConferenceFactory* f = factory;
            OpenConferenceFactoryCreator()->closeConferenceFactory(f);
            delete factory;
            CloseConferenceFactoryCreator();
        }
        server.stop();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SinkServer server;
    kttest::FactorySubscriber factorySub{1};
    kttest::ConferenceSubscriber conferenceSub;
    IConferenceFactory* factory = nullptr;
    IConference* conference = nullptr;
    std::string why;  // when conference is null
};

// ---------------------------------------------------------------- file send

// Counts send confirmations, so that the application keeps a window of blocks in flight.
class WindowSubscriber : public IFileStreamSubscriber {
  public:
    void onReceiveFileBlock(const char*, int) override {}
    void onReceiveFileNotify(int) override {}
    void onSendFileBlock(int) override { confirmed.add(); }

    Counter confirmed;
};

std::string filePayload() {
    std::string block(MAX_FILE_BLOCK, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 31 + 7);
    }
    return block;
}

// Blocks in flight are those given to sendFileBlock and not yet confirmed. The
// application sends while fewer than `window` are in flight; when the window is full it
// waits until `refill` blocks of it are confirmed: 1 tops the window up at every
// confirmation, window / 2 refills it in batches.
void fileSendLibrary(benchmark::State& state, bool tls) {
    const long window = state.range(0);
    const long refill = state.range(1);
    Session session("file", tls);
    if (session.conference == nullptr) {
        ktbench::fail(state, __func__, session.why);
        return;
    }
    if (!session.conference->createFileStream("send") ||
        !session.conferenceSub.log.waitFor("onCreateFileStream*")) {
        ktbench::fail(state, __func__, "no file stream");
        return;
    }
    IFileStream* stream = session.conferenceSub.fileStream();
    WindowSubscriber subscriber;
    stream->registerSubscriber(&subscriber);
    const std::string block = filePayload();
    long sent = 0;
    long confirmed = 0;  // as last seen; the subscriber's count is at least this
    Clock::duration elapsed{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const long target = sent + kBlocksPerIteration;
        bool ok = true;
        while (ok && sent < target) {
            if (sent - confirmed >= window) {
                confirmed = subscriber.confirmed.waitFor(sent - window + refill);
                ok = confirmed >= 0;
            }
            ok = ok && stream->sendFileBlock(block.data(), static_cast<unsigned int>(block.size()));
            sent += ok ? 1 : 0;
        }
        if (!ok || subscriber.confirmed.waitFor(target) < 0 ||
            session.server.hooks.fileBlocks.waitFor(target) < 0) {
            ktbench::fail(state, __func__, "file blocks were not confirmed or did not arrive");
            break;
        }
        confirmed = target;
        elapsed += Clock::now() - start;
    }
    stream->unregisterSubscriber();
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.SetItemsProcessed(state.iterations() * kBlocksPerIteration);
    record(std::string(tls ? "file/library_tls/" : "file/library/") + std::to_string(window) + "/" +
               std::to_string(refill),
           static_cast<double>(state.iterations()) * kFileBytes, elapsed);
}

void BM_FileSendLibrary(benchmark::State& state) {
    fileSendLibrary(state, false);
}
BENCHMARK(BM_FileSendLibrary)
    ->ArgNames({"window", "refill"})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({16, 8})
    ->Args({64, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The same over TLS; summarise.py sets each beside the plain run of the same window.
void BM_FileSendLibraryTls(benchmark::State& state) {
    fileSendLibrary(state, true);
}
BENCHMARK(BM_FileSendLibraryTls)
    ->ArgNames({"window", "refill"})
    ->Args({16, 1})
    ->Args({64, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_FileSendRaw(benchmark::State& state) {
    SinkServer server;
    ACE_SOCK_Stream stream;
    std::string why;
    if (!server.start(false, &why)) {
        ktbench::fail(state, __func__, why);
        return;
    }
    if (!rawJoin(stream, server, PortKind::File, "rawsender")) {
        ktbench::fail(state, __func__, "raw join refused by " + server.address());
        return;
    }
    // Encoded exactly as the library encodes each block.
    const std::string frame = ktserver::frame::fileBlock(filePayload());
    const ssize_t length = static_cast<ssize_t>(frame.size());
    long sent = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        bool ok = true;
        for (long i = 0; ok && i < kBlocksPerIteration; ++i) {
            ok = stream.send_n(frame.data(), frame.size()) == length;
        }
        sent += kBlocksPerIteration;
        if (!ok || server.hooks.fileBlocks.waitFor(sent) < 0) {
            ktbench::fail(state, __func__, "raw send failed");
            break;
        }
        elapsed += Clock::now() - start;
    }
    stream.close();
    server.stop();
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.SetItemsProcessed(state.iterations() * kBlocksPerIteration);
    record("file/raw", static_cast<double>(state.iterations()) * kFileBytes, elapsed);
}
BENCHMARK(BM_FileSendRaw)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// ---------------------------------------------------------------- inbound dispatch

// kPageMessages small page messages, back to back, as the server writes them.
const std::string& pageBurst() {
    static const std::string burst = [] {
        std::string bytes;
        for (long i = 0; i < kPageMessages; ++i) {
            bytes += ktserver::frame::text("bob", "message " + std::to_string(i));
        }
        return bytes;
    }();
    return burst;
}

// Counts deliveries; wakes the waiter only when its total is reached.
class CountingTextSubscriber : public ITextStreamSubscriber {
  public:
    void onReceiveTextMessage(const std::string&, Sptr<PageMessage>) override {
        if (received_.fetch_add(1, std::memory_order_relaxed) + 1 >=
            target_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(mutex_);
            reached_.notify_one();
        }
    }
    // Before the messages are pushed, so that the ones before the last never wake anyone.
    void expect(long target) { target_.store(target); }
    bool waitFor(long target) {
        std::unique_lock<std::mutex> lock(mutex_);
        return reached_.wait_for(lock, kttest::kWait, [&] { return received_.load() >= target; });
    }

  private:
    std::atomic<long> received_{0};
    std::atomic<long> target_{0};
    std::mutex mutex_;
    std::condition_variable reached_;
};

void BM_TextDispatchLibrary(benchmark::State& state) {
    const std::string& burst = pageBurst();
    Session session("text");
    if (session.conference == nullptr) {
        ktbench::fail(state, __func__, session.why);
        return;
    }
    if (!session.conference->createTextStream("both") ||
        !session.conferenceSub.log.waitFor("onCreateTextStream*")) {
        ktbench::fail(state, __func__, "no text stream");
        return;
    }
    ITextStream* stream = session.conferenceSub.textStream();
    CountingTextSubscriber subscriber;
    stream->registerSubscriber(&subscriber);
    const std::optional<ConnectionId> conn =
        session.server.hooks.waitJoined("alice", PortKind::Text);
    if (!conn) {
        ktbench::fail(state, __func__, "text connection not joined");
        return;
    }
    long target = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        std::string bytes = burst;  // the engine takes its own copy; not ours to time
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        target += kPageMessages;
        subscriber.expect(target);
        session.server.engine.send(*conn, std::move(bytes));
        if (!subscriber.waitFor(target)) {
            ktbench::fail(state, __func__, "page messages were not delivered");
            break;
        }
        elapsed += Clock::now() - start;
    }
    stream->unregisterSubscriber();
    state.SetItemsProcessed(state.iterations() * kPageMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(burst.size()));
    record("text/library", static_cast<double>(state.iterations()) * kPageMessages, elapsed);
}
BENCHMARK(BM_TextDispatchLibrary)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_TextFramingRaw(benchmark::State& state) {
    const std::string& burst = pageBurst();
    SinkServer server;
    ACE_SOCK_Stream stream;
    std::string why;
    if (!server.start(false, &why)) {
        ktbench::fail(state, __func__, why);
        return;
    }
    if (!rawJoin(stream, server, PortKind::Text, "rawreader")) {
        ktbench::fail(state, __func__, "raw join refused by " + server.address());
        return;
    }
    const std::optional<ConnectionId> conn = server.hooks.waitJoined("rawreader", PortKind::Text);
    if (!conn) {
        ktbench::fail(state, __func__, "raw reader not joined");
        return;
    }
    // The library's inbound buffer size, so both read the socket in the same steps.
    ACE_Message_Block in(KT_DataConnection::IN_BLOCK_SIZE);
    Clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        std::string bytes = burst;
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        server.engine.send(*conn, std::move(bytes));
        long framed = 0;
        bool ok = true;
        while (ok && framed < kPageMessages) {
            const ssize_t n = stream.recv(in.wr_ptr(), in.space());
            ok = n > 0;
            if (!ok) {
                break;
            }
            in.wr_ptr(static_cast<size_t>(n));
            for (;;) {
                size_t length = 0;
                const REDO_Message::FrameStatus status = REDO_Message::checkFrame(in, length);
                if (status != REDO_Message::FRAME_COMPLETE) {
                    ok = status == REDO_Message::FRAME_INCOMPLETE;
                    break;
                }
                in.rd_ptr(length);
                ++framed;
            }
            in.crunch();
        }
        if (!ok) {
            ktbench::fail(state, __func__, "raw read failed");
            break;
        }
        elapsed += Clock::now() - start;
    }
    stream.close();
    server.stop();
    state.SetItemsProcessed(state.iterations() * kPageMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(burst.size()));
    record("text/raw", static_cast<double>(state.iterations()) * kPageMessages, elapsed);
}
BENCHMARK(BM_TextFramingRaw)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// ---------------------------------------------------------------- ratios

void printRatio(const char* label, const std::string& libraryKey, const std::string& rawKey,
                double unit, const char* unitName) {
    const auto library = g_results.find(libraryKey);
    const auto raw = g_results.find(rawKey);
    if (library == g_results.end() || raw == g_results.end() || raw->second.rate() <= 0) {
        return;  // one of the pair was filtered out or failed
    }
    std::printf("%s: %.3f (%.1f %s against %.1f %s)\n", label,
                library->second.rate() / raw->second.rate(), library->second.rate() / unit,
                unitName, raw->second.rate() / unit, unitName);
}

// Prints the ratios once every benchmark has run: it is destroyed when main returns, and
// before g_results, which was built first.
struct RatioReport {
    ~RatioReport() {
        const char* const files[][2] = {{"file send ratio (window 16, refill 1)", "16/1"},
                                        {"file send ratio (window 64, refill 1)", "64/1"},
                                        {"file send ratio (window 16, refill 8)", "16/8"},
                                        {"file send ratio (window 64, refill 32)", "64/32"}};
        for (const auto& file : files) {
            printRatio(file[0], std::string("file/library/") + file[1], "file/raw", 1 << 20,
                       "MiB/s");
        }
        printRatio("file send TLS / plain (window 16, refill 1)", "file/library_tls/16/1",
                   "file/library/16/1", 1 << 20, "MiB/s");
        printRatio("file send TLS / plain (window 64, refill 32)", "file/library_tls/64/32",
                   "file/library/64/32", 1 << 20, "MiB/s");
        printRatio("text dispatch ratio", "text/library", "text/raw", 1e3, "k msg/s");
        std::fflush(stdout);
    }
} g_ratioReport;

}  // namespace

KTBENCH_MAIN()
