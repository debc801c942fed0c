/*
 * Runs a server on one loop thread: an epoll loop accepts connections on three ports, decodes
 * their input, leads them through the handshake by way of the ServerHooks and writes what is
 * queued for them. Calls that change a connection are posted to that thread when made on another,
 * so connection state needs no lock. Output gathers during a turn and is flushed near its end. A
 * closed connection is marked dead, set aside, and freed after its onClose in finishDispatch(), so
 * code that may have run a hook or destroy() tests dead before going on.
 */
#include "ServerEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Admission.h"
#include "DeadlineHeap.h"
#include "InboundDecoder.h"
#include "Listeners.h"
#include "MemoryBudget.h"
#include "Metrics.h"
#include "OutputQueue.h"
#include "PostedWork.h"
#include "ServerLog.h"
#include "ServerTls.h"
#include "TlsFront.h"
#include "Wire.h"

namespace ktserver {

const char* portKindName(PortKind kind) {
    switch (kind) {
        case PortKind::Control:
            return "control";
        case PortKind::Text:
            return "text";
        case PortKind::File:
            return "file";
    }
    return "?";
}

// A size of 0 becomes 1, as segments of no bytes would not get through the data.
Delivery Delivery::inSegments(std::size_t size, std::chrono::milliseconds gap) {
    Delivery d;
    d.segmentSize = size == 0 ? 1 : size;
    d.gap = gap;
    return d;
}

// Sends at most this many bytes of the data and then closes, so the peer sees a message broken
// off.
Delivery Delivery::cutAfter(std::size_t bytes) {
    Delivery d;
    d.truncateAt = bytes;
    d.closeAfter = true;
    return d;
}

Delivery Delivery::delayed(std::chrono::milliseconds delay) {
    Delivery d;
    d.delay = delay;
    return d;
}

Delivery Delivery::thenClose() {
    Delivery d;
    d.closeAfter = true;
    return d;
}

ServerHooks::~ServerHooks() = default;
void ServerHooks::onOpen(ServerEngine&, const ConnectionInfo&) {}
// The one default that acts: a silent connection is closed. An override that leaves it open is not
// told again until the connection has been heard from and has fallen silent once more.
void ServerHooks::onIdle(ServerEngine& engine, const ConnectionInfo& conn) {
    engine.close(conn.id);
}
void ServerHooks::onSent(ServerEngine&, const ConnectionInfo&, std::size_t) {}
void ServerHooks::onClose(ServerEngine&, const ConnectionInfo&, const std::string&) {}
void ServerHooks::onShutdown(ServerEngine&) {}

// Lifts the soft limit on open descriptors to the hard one, which needs no privilege. Returns the
// limit then in force, the old one if raising failed, or 0 if it could not be read.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

using Clock = std::chrono::steady_clock;

// One scratch buffer per engine takes every read; a connection keeps only the bytes of
// a unit not yet complete.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerEvent = 16;  // then other sockets get their turn
// What is left over is not lost: the listeners are watched level-triggered, so epoll reports them
// again in the next turn.
constexpr int kAcceptsPerEvent = 64;
constexpr int kEventsPerWait = 256;
constexpr std::chrono::milliseconds kAcceptPause(200);
constexpr std::chrono::milliseconds kReturnRetry(50);

// Epoll tags: connections by their id (which starts at 1 and stays far below these).
constexpr std::uint64_t kWakeTag = std::uint64_t(1) << 63;
// A listener's tag is this plus its index, 0 to 2. kWakeTag is larger still, so dispatch() has to
// test for it before comparing with kListenerTag.
constexpr std::uint64_t kListenerTag = std::uint64_t(1) << 62;

// Says how the id of a deadline is to be read: a connection for idle, drain, gap and handshake, a
// port's index for resume, a key of timers_ for a timer, and unused (0) for return and shutdown.
enum DeadlineKind {
    DK_IDLE,
    DK_DRAIN,
    DK_GAP,
    DK_RESUME,
    DK_RETURN,
    DK_SHUTDOWN,
    DK_HANDSHAKE,
    DK_TIMER
};

// Shared by every engine in the process. Ids are not handed out again, so a command or deadline
// that arrives late for a closed connection finds nothing rather than a newcomer.
std::atomic<ConnectionId> g_nextConnection{1};

// Login, Answer and Join take one handshake text each. Control connections skip Join and go from
// Answer to Frames. Discard is for a connection that is closing without having reached Frames.
enum class Phase { Login, Answer, Join, Frames, Discard };
// AfterFlush still has output to write and takes no more; Draining has shut its sending side and
// waits for the peer to close.
enum class Closing { No, AfterFlush, Draining };
// What the connection speaks: told by its first byte when the server has TLS.
enum class Wrap { Plain, Sniff, Tls };

// The engine's budget knows its engine, so that a connection shed finds the loop that
// closes it.
struct EngineBudget : MemoryBudget {
    explicit EngineBudget(ServerEngine::Impl& owner) : engine(owner) {}
    ServerEngine::Impl& engine;
};

// A connection's buffers count in the engine's memory budget; shedding closes it.
struct Conn : MemoryBudget::Account {
    explicit Conn(std::size_t maxQueued) : out(maxQueued) {}
    // destroy() has already closed the socket and set fd to -1, so the descriptor is closed here
    // for a Conn that did not go through it, such as one that epoll would not take.
    ~Conn() override {
        tls.reset();  // before the socket it was set on
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void shed() override;

    ConnectionInfo info;
    // Stays true through a refusal: only reaching Phase::Frames or being destroyed clears it.
    bool handshaking = true;  // counted by the admission as in its handshake
    int fd = -1;
    std::uint32_t watched = 0;  // the epoll events registered; 0: not registered
    Phase phase = Phase::Login;
    Closing closing = Closing::No;
    Wrap wrap = Wrap::Plain;
    std::unique_ptr<TlsSession> tls;
    bool readMoreDue = false;  // listed in readMore_
    // A hook put its handshake step off: input is kept, not read, until settle().
    bool awaiting = false;
    // The step that was put off. phase cannot stand in for it, because handshake() moves on to
    // Answer before it calls onLogin.
    Phase awaitingPhase = Phase::Login;
    // Set once by destroy(). The object outlives it until finishDispatch(), so a caller further up
    // can still look at this flag.
    bool dead = false;
    std::string reason;

    InboundDecoder in;
    OutputQueue out;
    bool writeWanted = false;
    bool readPaused = false;
    // A DK_GAP deadline is pending, and flush() writes nothing until it fires.
    bool waitingGap = false;
    bool flushing = false;
    bool flushDue = false;  // listed in dirty_

    // Time of the last input, or of the accept before there was any; idleCheck() measures silence
    // from here.
    Clock::time_point lastHeard;
    std::chrono::milliseconds idleTimeout{0};
    bool idleArmed = false;  // a DK_IDLE deadline is pending
    // onIdle has been told of the present silence; the next input clears it.
    bool idleReported = false;
    Clock::time_point drainDeadline;
};

// The peer without its port: what the per-address caps and rates count. Made again when
// asked rather than kept, so that an idle connection costs no more for it.
std::string hostOf(const std::string& peer) {
    // The last colon is the one before the port, so an address that has colons of its own keeps
    // them.
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

class ServerEngine::Impl {
  public:
    Impl(ServerEngine& owner, ServerHooks& hooks) : owner_(owner), hooks_(hooks) {}
    // stop() joins the thread unless it runs on that thread itself. A std::thread still joinable
    // at its destruction would end the process, hence the detach.
    ~Impl() {
        stop();
        if (thread_.joinable()) {
            // Only when destroyed by its own loop thread, which a hook must never do.
            KTS_LOG(LogLevel::Error, "%s: destroyed from its own loop thread", name().c_str());
            thread_.detach();
        }
    }

    bool start(const EngineOptions& options, std::string* error);
    void stop();
    bool running() const { return running_.load(); }
    std::uint16_t port() const { return port_.load(); }
    std::string address() const {
        std::lock_guard<std::mutex> lock(addressMutex_);
        return address_;
    }

    void send(ConnectionId id, std::string bytes, Delivery delivery);
    void close(ConnectionId id);
    void abort(ConnectionId id);
    void setReading(ConnectionId id, bool reading);
    void vanish(std::chrono::milliseconds away);
    void post(std::function<void()> fn, std::size_t bytes = 0);
    void settle(ConnectionId id, HandshakeStep step);
    void at(Clock::time_point when, std::function<void()> fn);
    void setIdleTimeout(ConnectionId id, std::chrono::milliseconds timeout);
    // False on every thread while no loop runs, since run() resets loopThread_ when it ends.
    bool onLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

    // Reads conns_ without a lock, so it is for the loop thread only. The pointer is into the Conn
    // and dies with it; keep the id rather than the pointer.
    const ConnectionInfo* connection(ConnectionId id) const {
        const auto it = conns_.find(id);
        return it == conns_.end() || it->second->dead ? nullptr : &it->second->info;
    }
    // In order of id, which is the order in which the connections were accepted. For the loop
    // thread only, as it takes no lock.
    std::vector<ConnectionId> connections() const {
        std::vector<ConnectionId> ids;
        ids.reserve(conns_.size());
        for (const auto& entry : conns_) {
            if (!entry.second->dead) {
                ids.push_back(entry.first);
            }
        }
        return ids;
    }
    MemoryBudget& memoryBudget() { return budget_; }
    ServerMetrics& metrics() { return metrics_; }

    // The largest holder past the memory budget goes.
    void shed(Conn& c);

  private:
    std::string name() const { return opts_.name; }

    void watchListeners();
    void closeListeners();
    void comeBack();
    void run();
    int waitMillis() const;
    void dispatch(const epoll_event& event);
    void runDeadlines();
    void onDeadline(const DeadlineHeap::Entry& entry);

    void acceptAll(int index);
    void addConnection(PortKind kind, int fd, const std::string& peer);
    void readable(Conn& c);
    bool sniff(Conn& c);
    void readTls(Conn& c);
    void readMoreSoon(Conn& c);
    void readMore();
    void received(Conn& c, std::size_t n);
    void consume(Conn& c);
    void handshake(Conn& c, const std::string& raw);
    void finishHandshake(Conn& c, Phase phase, HandshakeStep step);
    void setPhase(Conn& c, Phase phase);
    void enqueue(Conn& c, std::string bytes, const Delivery& delivery);
    void flush(Conn& c);
    void flushSoon(Conn& c);
    void flushDirty();
    void pause(Conn& c, std::chrono::milliseconds wait);
    void wantWrite(Conn& c, bool on);
    void watch(Conn& c);
    void armIdle(Conn& c, Clock::time_point when);
    void idleCheck(Conn& c);
    void requestClose(Conn& c, const char* reason);
    void account(Conn& c);
    void keepBudget();
    bool admit(PortKind kind, const std::string& peer, const std::string& host);
    void handshakeDone(Conn& c);
    std::chrono::milliseconds throttle(const Conn& c, bool refused);
    void beginDrain(Conn& c);
    void destroy(Conn& c, const std::string& reason);
    void destroyAll(const char* reason);
    void finishDispatch();
    void runPosted();
    void beginShutdown();
    Conn* find(ConnectionId id) {
        const auto it = conns_.find(id);
        return it == conns_.end() || it->second->dead ? nullptr : it->second.get();
    }

    // A hook must not take the loop down: a throw is logged and the event dropped.
    template <class F>
    void guarded(const char* what, F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            // The reason may quote what a client sent.
            KTS_LOG(LogLevel::Error, "%s: %s failed: %s", name().c_str(), what,
                    logText(e.what()).c_str());
        }
    }

    ServerEngine& owner_;
    ServerHooks& hooks_;

    std::mutex ctlMutex_;  // start and stop
    // address() may be asked from any thread while start() writes the string.
    mutable std::mutex addressMutex_;
    std::string address_;
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{};
    std::atomic<bool> running_{false};
    std::atomic<std::uint16_t> port_{0};

    // Set by start() before the loop thread exists, then used by the loop only.
    EngineOptions opts_;
    int epoll_ = -1;
    Listeners listeners_;

    PostedWork posted_;
    int wake_ = -1;  // eventfd; written by posted_'s wake-up, under its lock

    // Loop thread only.
    std::map<ConnectionId, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;  // onClose pending, then deleted
    // Connections with bytes queued during this turn: written once the turn's events are
    // handled, so the frames relayed to one reader in a turn leave in one write.
    std::vector<ConnectionId> dirty_;
    // TLS connections holding decrypted input the socket will not signal again.
    std::vector<ConnectionId> readMore_;
    TlsFront tls_;
    DeadlineHeap deadlines_;
    // The hooks' timers by their key in deadlines_.
    std::map<std::uint64_t, std::function<void()>> timers_;
    // Not reset by start(), so a key is not used twice in the engine's life.
    std::uint64_t nextTimer_ = 0;
    Admission admission_;
    EngineBudget budget_{*this};
    ServerMetrics metrics_;
    // Shared by all reads: received() has to feed the bytes to the connection's decoder before the
    // next read overwrites them.
    std::vector<char> scratch_;
    // Ends the loop in run(); set by finishDispatch() when a shutdown has no connection left.
    bool done_ = false;
    bool shuttingDown_ = false;
    bool away_ = false;  // vanished: the listeners are closed until DK_RETURN
};

// Everything that can fail for want of a port, a certificate or a descriptor is done on the
// caller's thread, so the error can be returned. The loop thread starts last, when the state it
// will use is complete.
bool ServerEngine::Impl::start(const EngineOptions& options, std::string* error) {
    std::lock_guard<std::mutex> lock(ctlMutex_);
    if (running_.load()) {
        if (error) {
            *error = "already running";
        }
        return false;
    }
    if (thread_.joinable()) {
        thread_.join();  // a shutdown that a hook began on the loop thread
    }
    opts_ = options;
    if (!tls_.configure(opts_.tlsCertFile, opts_.tlsKeyFile, opts_.tlsOnly, opts_.tlsRecordBytes,
                        error)) {
        return false;
    }
    if (!listeners_.open(opts_.address, opts_.port, opts_.receiveBuffer, error)) {
        return false;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (epoll_ < 0 || wake < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake, &event) != 0) {
        if (error) {
            *error = std::string("cannot create the event loop: ") + std::strerror(errno);
        }
        // Gives back whatever was opened, so that a later start() begins afresh; epoll_ at -1 also
        // tells beginShutdown() that there is no loop.
        if (wake >= 0) {
            ::close(wake);
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
            epoll_ = -1;
        }
        listeners_.closeAll();
        return false;
    }
    port_.store(listeners_.port());
    watchListeners();
    scratch_.resize(kReadChunk);
    // The engine can be started again after a stop, so leftovers of the earlier run must go.
    deadlines_.clear();
    readMore_.clear();
    AdmissionLimits limits;
    limits.maxConnections = opts_.maxConnections;
    limits.maxPerAddress = opts_.maxPerAddress;
    limits.maxHandshakesPerAddress = opts_.maxHandshakesPerAddress;
    limits.loginDelay = opts_.loginDelay;
    limits.loginMaxDelay = opts_.loginMaxDelay;
    limits.loginFreeFailures = opts_.loginFreeFailures;
    limits.loginForget = opts_.loginForget;
    limits.tlsHandshakesPerSecond = opts_.tlsHandshakesPerSecond;
    admission_.reset(limits);
    budget_.setLimit(opts_.memoryBudget);
    metrics_.setMemory(budget_.held(), budget_.limit());
    done_ = false;
    shuttingDown_ = false;
    away_ = false;
    // Set before the queue opens, because the wake-up below writes to it as soon as someone posts.
    wake_ = wake;
    // One wake-up for each batch: the first item of an empty queue writes the eventfd.
    posted_.open([this] {
        const std::uint64_t one = 1;
        // EAGAIN means that the counter is full. The eventfd is then readable anyway and the loop
        // wakes, so it is no error.
        if (::write(wake_, &one, sizeof one) < 0 && errno != EAGAIN) {
            KTS_LOG(LogLevel::Error, "%s: cannot wake the loop: %s", name().c_str(),
                    std::strerror(errno));
        }
    });
    {
        std::lock_guard<std::mutex> addressLock(addressMutex_);
        address_ = opts_.address + ":" + std::to_string(port_.load());
    }
    // Stored before the thread exists: the other way round, a loop that ended at once could have
    // its final false overwritten by this true.
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    KTS_LOG(LogLevel::Debug, "%s: listening on %s (control), +1 (text), +2 (file)", name().c_str(),
            address().c_str());
    return true;
}

void ServerEngine::Impl::watchListeners() {
    for (int i = 0; i < 3; ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The index goes into the tag, where dispatch() takes it out again to know the port.
        event.data.u64 = kListenerTag + static_cast<std::uint64_t>(i);
        if (listeners_.listening(i) &&
            epoll_ctl(epoll_, EPOLL_CTL_ADD, listeners_.fd(i), &event) != 0 && errno != EEXIST) {
            KTS_LOG(LogLevel::Error, "%s: cannot watch the listening sockets", name().c_str());
            beginShutdown();
        }
    }
}

void ServerEngine::Impl::closeListeners() {
    listeners_.closeAll();  // closing a descriptor also takes it out of the epoll set
}

// The timeout for epoll_wait: 0 when decrypted input waits in a TLS session or a deadline has
// passed, -1 to sleep until an event when nothing is pending.
int ServerEngine::Impl::waitMillis() const {
    if (!readMore_.empty()) {
        return 0;
    }
    if (deadlines_.empty()) {
        return -1;
    }
    const auto left = deadlines_.earliest() - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up: waking before the deadline would only mean waiting again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // With 1.2 ms left the wait is 2 ms. The cap of a minute keeps the value well inside an int;
    // waking early does no harm, as the loop just computes the wait again.
    return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

// One turn handles the events, then the input held in TLS sessions, then the gathered output, then
// the deadlines, whose own output is flushed after them. finishDispatch() follows each event so
// that onClose runs and closed connections are freed before the next one; an event left over for a
// connection now gone is dropped by find().
void ServerEngine::Impl::run() {
    loopThread_.store(std::this_thread::get_id());
    epoll_event events[kEventsPerWait];
    while (!done_) {
        const int n = epoll_wait(epoll_, events, kEventsPerWait, waitMillis());
        // After EINTR n is -1, so no event is handled, but the rest of the turn still runs.
        if (n < 0 && errno != EINTR) {
            KTS_LOG(LogLevel::Error, "%s: event loop failed: %s", name().c_str(),
                    std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            dispatch(events[i]);
            finishDispatch();
        }
        readMore();
        finishDispatch();
        flushDirty();
        runDeadlines();
        flushDirty();
        finishDispatch();
    }
    // Normally there is nothing left here; after a failed epoll_wait the connections are still
    // open.
    destroyAll("server stopped");
    finishDispatch();
    closeListeners();
    // The queue is closed before the eventfd. Its wake-up writes under the queue's lock, so once
    // close() has returned nobody writes to a descriptor that is gone or has been reused.
    std::vector<std::function<void()>> dropped = posted_.close();
    ::close(wake_);
    wake_ = -1;
    // Destroys the work that was still queued without running it.
    dropped.clear();
    ::close(epoll_);
    epoll_ = -1;
    deadlines_.clear();
    timers_.clear();
    std::vector<char>().swap(scratch_);
    KTS_LOG(LogLevel::Debug, "%s: stopped", name().c_str());
    port_.store(0);
    loopThread_.store(std::thread::id());
    // The last store, because start() takes false to mean that the thread is ending and can be
    // joined.
    running_.store(false);
}

// On the loop thread this only begins the shutdown, since the loop cannot wait for itself;
// elsewhere it returns when the loop has ended. A second caller waits on the mutex and then finds
// nothing to join.
void ServerEngine::Impl::stop() {
    if (onLoopThread()) {
        beginShutdown();
        return;
    }
    std::lock_guard<std::mutex> lock(ctlMutex_);
    if (!thread_.joinable()) {
        return;
    }
    post([this] { beginShutdown(); });
    thread_.join();
}

void ServerEngine::Impl::dispatch(const epoll_event& event) {
    const std::uint64_t tag = event.data.u64;
    if (tag == kWakeTag) {
        std::uint64_t count = 0;
        // Reading resets the counter, and the non-blocking descriptor ends the loop. It has to
        // come before runPosted(): drained afterwards, it could swallow the wake-up of work posted
        // in between, which would then lie in the queue.
        while (::read(wake_, &count, sizeof count) > 0) {
        }
        runPosted();
        return;
    }
    if (tag >= kListenerTag) {
        acceptAll(static_cast<int>(tag - kListenerTag));
        return;
    }
    Conn* c = find(tag);
    if (c == nullptr) {
        return;  // closed earlier in this batch
    }
    // Errors and hang-ups are treated as readable and writable, so that the read or write itself
    // meets the error and closes the connection with its reason.
    const bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    // A TLS read may wait for the socket to take the session's own bytes first.
    const bool readWaits = c->tls && c->tls->readWantsWrite();
    if (!c->readPaused &&
        (event.events & EPOLLIN || failed || (readWaits && event.events & EPOLLOUT))) {
        readable(*c);
    }
    // readable() may have destroyed the connection. The Conn is then held in closed_, so the flag
    // can still be read.
    if (!c->dead && c->writeWanted && (event.events & EPOLLOUT || failed)) {
        flush(*c);
    }
}

void ServerEngine::Impl::runDeadlines() {
    DeadlineHeap::Entry entry;
    while (!done_ && deadlines_.popDue(Clock::now(), entry)) {
        onDeadline(entry);
        finishDispatch();
    }
}

// Deadlines are not withdrawn when they become pointless, so each case first checks that its
// connection, port or timer is still there and still in the state the deadline was set for.
void ServerEngine::Impl::onDeadline(const DeadlineHeap::Entry& entry) {
    switch (entry.kind) {
        case DK_IDLE:
            if (Conn* c = find(entry.id)) {
                c->idleArmed = false;
                idleCheck(*c);
            }
            break;
        case DK_DRAIN:
            if (Conn* c = find(entry.id)) {
                if (c->closing == Closing::Draining && Clock::now() >= c->drainDeadline) {
                    destroy(*c, "closed (the peer did not)");
                }
            }
            break;
        case DK_GAP:
            if (Conn* c = find(entry.id)) {
                c->waitingGap = false;
                flush(*c);
            }
            break;
        // Takes up a port again that acceptAll() had paused. The listeners may have been closed
        // meanwhile, by vanish() or a shutdown.
        case DK_RESUME: {
            const int index = static_cast<int>(entry.id);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kListenerTag + entry.id;
            if (listeners_.listening(index)) {
                epoll_ctl(epoll_, EPOLL_CTL_ADD, listeners_.fd(index), &event);
            }
            break;
        }
        case DK_RETURN:
            comeBack();
            break;
        case DK_SHUTDOWN:
            destroyAll("server stopped");
            break;
        case DK_TIMER: {
            const auto it = timers_.find(entry.id);
            if (it != timers_.end()) {
                // Taken out of the map before it runs, so that the function is free to set further
                // timers.
                const std::function<void()> fn = std::move(it->second);
                timers_.erase(it);
                guarded("timer", fn);
            }
            break;
        }
        case DK_HANDSHAKE:
            // A refused handshake is already on its way out, its verdict perhaps waiting.
            if (Conn* c = find(entry.id)) {
                if (c->handshaking && c->closing == Closing::No) {
                    KTS_LOG(LogLevel::Info,
                            "%s: connection %llu (%s) from %s: no handshake within %lld ms, "
                            "closing",
                            name().c_str(), static_cast<unsigned long long>(c->info.id),
                            portKindName(c->info.kind), c->info.peer.c_str(),
                            static_cast<long long>(opts_.handshakeTimeout.count()));
                    metrics_.refused(ServerMetrics::Refusal::HandshakeTimeout);
                    // Cut off without a drain, unlike a refusal, as there is no verdict for the
                    // client to receive.
                    destroy(*c, "handshake deadline");
                }
            }
            break;
        default:
            break;
    }
}

// bytes is the payload that the work carries, given to the queue along with it; send() passes the
// size of its data.
void ServerEngine::Impl::post(std::function<void()> fn, std::size_t bytes) {
    // The loop never waits for itself; other threads wait while the queue is full.
    posted_.post(std::move(fn), bytes, !onLoopThread());
}

void ServerEngine::Impl::runPosted() {
    // Takes the batch out first. What these functions post goes into the queue anew and is run by
    // a later wake-up.
    std::vector<std::function<void()>> batch = posted_.take();
    for (auto& fn : batch) {
        guarded("posted work", fn);
    }
}

void ServerEngine::Impl::at(Clock::time_point when, std::function<void()> fn) {
    if (!onLoopThread()) {
        post([this, when, fn = std::move(fn)]() mutable { at(when, std::move(fn)); });
        return;
    }
    const std::uint64_t key = ++nextTimer_;
    // The function waits in timers_ and the heap holds just its key; onDeadline() brings the two
    // together.
    timers_.emplace(key, std::move(fn));
    deadlines_.arm(when, DK_TIMER, key);
}

// A timeout of 0 switches the check off, since idleCheck() then does nothing. The time counts from
// the last input: with 50 s of silence behind it, a new timeout of 30 s is already due and fires
// on the next pass over the deadlines.
void ServerEngine::Impl::setIdleTimeout(ConnectionId id, std::chrono::milliseconds timeout) {
    if (!onLoopThread()) {
        post([this, id, timeout] { setIdleTimeout(id, timeout); });
        return;
    }
    Conn* c = find(id);
    if (c == nullptr) {
        return;
    }
    c->idleTimeout = timeout;
    if (timeout.count() > 0) {
        armIdle(*c, c->lastHeard + timeout);  // a later deadline armed before finds it due
    }
}

void ServerEngine::Impl::send(ConnectionId id, std::string bytes, Delivery delivery) {
    if (!onLoopThread()) {
        // Taken before the lambda moves the bytes away; arguments are evaluated in no fixed order,
        // so bytes.size() inside the call could give 0.
        const std::size_t size = bytes.size();
        post([this, id, bytes = std::move(bytes), delivery]() mutable {
            send(id, std::move(bytes), delivery);
        }, size);
        return;
    }
    // Data for a connection that has gone is dropped without a word; the sender learns of the
    // close through onClose.
    if (Conn* c = find(id)) {
        enqueue(*c, std::move(bytes), delivery);
    }
}

void ServerEngine::Impl::close(ConnectionId id) {
    if (!onLoopThread()) {
        post([this, id] { close(id); });
        return;
    }
    if (Conn* c = find(id)) {
        requestClose(*c, "closed by the server");
    }
}

void ServerEngine::Impl::abort(ConnectionId id) {
    if (!onLoopThread()) {
        post([this, id] { abort(id); });
        return;
    }
    flushDirty();  // what was sent to others before this abort leaves before it
    // Looked up after the flush, which may itself have destroyed the connection on a failed write.
    if (Conn* c = find(id)) {
        destroy(*c, "aborted by the server");
    }
}

// Pauses or resumes reading. While it is paused the input stays in the socket, so TCP in time
// holds the peer back.
void ServerEngine::Impl::setReading(ConnectionId id, bool reading) {
    if (!onLoopThread()) {
        post([this, id, reading] { setReading(id, reading); });
        return;
    }
    Conn* c = find(id);
    if (c == nullptr || c->readPaused == !reading) {
        return;
    }
    c->readPaused = !reading;
    watch(*c);
    // Bytes already decrypted lie in the session, not in the socket, so epoll would not signal
    // them.
    if (reading && c->tls && c->tls->pending()) {
        readMoreSoon(*c);
    }
}

// Cuts every connection at once, with no flush or drain, and for a positive time also closes the
// ports, so that the server looks gone. A call made while it is already away does not extend the
// absence.
void ServerEngine::Impl::vanish(std::chrono::milliseconds away) {
    if (!onLoopThread()) {
        post([this, away] { vanish(away); });
        return;
    }
    if (shuttingDown_) {
        return;
    }
    destroyAll("vanished");
    if (away.count() > 0 && !away_) {
        away_ = true;
        closeListeners();
        deadlines_.arm(Clock::now() + away, DK_RETURN, 0);
    }
    finishDispatch();
}

void ServerEngine::Impl::comeBack() {
    if (!away_ || shuttingDown_) {
        return;
    }
    std::string why;
    if (!listeners_.reopen(&why)) {
        // Someone took the port meanwhile; try again shortly.
        KTS_LOG(LogLevel::Warning, "%s: cannot come back yet: %s", name().c_str(), why.c_str());
        deadlines_.arm(Clock::now() + kReturnRetry, DK_RETURN, 0);
        return;
    }
    watchListeners();
    // Cleared once the ports are open again; until then a failed attempt leaves away_ set and the
    // next DK_RETURN tries once more.
    away_ = false;
}

void ServerEngine::Impl::acceptAll(int index) {
    // The listener's index doubles as the PortKind value, so the order of the ports and of the
    // enum must agree.
    const PortKind kind = static_cast<PortKind>(index);
    // listening() is asked each time round, because onOpen may have called vanish() or stop() and
    // closed the ports.
    for (int n = 0; n < kAcceptsPerEvent && listeners_.listening(index); ++n) {
        Listeners::Accepted accepted = listeners_.accept(index);
        switch (accepted.kind) {
            case Listeners::Accepted::None:
                return;
            case Listeners::Accepted::Socket:
                // An accepted socket belongs to this loop until addConnection() takes it, so a
                // refusal has to close it here.
                if (!admit(kind, accepted.peer, hostOf(accepted.peer))) {
                    ::close(accepted.fd);
                    continue;
                }
                addConnection(kind, accepted.fd, accepted.peer);
                continue;
            case Listeners::Accepted::Refused:
                KTS_LOG(LogLevel::Warning, "%s: refused a %s connection from %s: %s",
                        name().c_str(), portKindName(kind), accepted.peer.c_str(),
                        std::strerror(accepted.error));
                continue;
            case Listeners::Accepted::Failed:
                // Out of descriptors without a spare, or out of memory: pause this port
                // rather than spin on it.
                KTS_LOG(LogLevel::Warning, "%s: accept on the %s port failed: %s; pausing",
                        name().c_str(), portKindName(kind), std::strerror(accepted.error));
                // Left in the set, the level-triggered listener would be reported without end
                // while no descriptor is to be had.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, listeners_.fd(index), nullptr);
                deadlines_.arm(Clock::now() + kAcceptPause, DK_RESUME,
                               static_cast<std::uint64_t>(index));
                return;
        }
    }
}

// Asks the admission whether a newcomer may stay and carries out its answer, which may be to give
// up an existing connection for it. If that connection is no longer there, the newcomer is refused
// as when the server is full.
bool ServerEngine::Impl::admit(PortKind kind, const std::string& peer, const std::string& host) {
    const Admission::Newcomer newcomer = admission_.admit(host, conns_.size());
    switch (newcomer.kind) {
        case Admission::Newcomer::Admit:
            return true;
        case Admission::Newcomer::AddressFull:
            metrics_.refused(ServerMetrics::Refusal::AddressLimit);
            // Debug only: a flood of these would flood the log too.
            KTS_LOG(LogLevel::Debug,
                    "%s: refused a %s connection from %s: %zu open, %zu in their handshake",
                    name().c_str(), portKindName(kind), peer.c_str(), newcomer.open,
                    newcomer.handshaking);
            return false;
        case Admission::Newcomer::Shed:
            if (Conn* oldest = find(newcomer.shed)) {
                KTS_LOG(LogLevel::Debug, "%s: full; connection %llu from %s shed for a newcomer",
                        name().c_str(), static_cast<unsigned long long>(newcomer.shed),
                        oldest->info.peer.c_str());
                metrics_.refused(ServerMetrics::Refusal::ShedForNewcomer);
                destroy(*oldest, "shed: the server is full");
                return true;
            }
            break;
        case Admission::Newcomer::Full:
            break;
    }
    metrics_.refused(ServerMetrics::Refusal::ConnectionLimit);
    KTS_LOG(LogLevel::Warning, "%s: refused a %s connection from %s: %zu connections are the limit",
            name().c_str(), portKindName(kind), peer.c_str(), opts_.maxConnections);
    return false;
}

// Ends the handshake's accounting. The flag lets it run once, so the admission and the metrics do
// not count a connection twice.
void ServerEngine::Impl::handshakeDone(Conn& c) {
    if (!c.handshaking) {
        return;
    }
    c.handshaking = false;
    admission_.handshakeDone(c.info.id, hostOf(c.info.peer));
    metrics_.established(c.info.kind);
    if (c.tls) {
        c.tls->widenReads();
    }
}

// Tells the admission of every verdict on a login, good or bad, and returns how long this one must
// wait. Nothing sleeps here: finishHandshake() puts the delay on the queued answer.
std::chrono::milliseconds ServerEngine::Impl::throttle(const Conn& c, bool refused) {
    const std::string& user = c.info.login.userId;
    const std::string host = hostOf(c.info.peer);
    const Admission::Verdict verdict =
        admission_.loginVerdict(user, host, refused, Clock::now());
    if (verdict.delay.count() > 0) {
        metrics_.loginDelayed();
        KTS_LOG(LogLevel::Warning,
                "%s: login of '%s' from %s refused (%u recent failures); its verdict waits %lld ms",
                name().c_str(), logText(user).c_str(), host.c_str(), verdict.failures,
                static_cast<long long>(verdict.delay.count()));
    }
    return verdict.delay;
}

// Takes over fd. The connection is watched before it is entered anywhere, so if epoll refuses,
// dropping the Conn closes the socket and neither the admission nor the metrics have anything to
// undo.
void ServerEngine::Impl::addConnection(PortKind kind, int fd, const std::string& peer) {
    int one = 1;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto conn = std::make_unique<Conn>(opts_.maxQueuedBytes);
    conn->info.id = g_nextConnection.fetch_add(1);
    conn->info.kind = kind;
    conn->info.peer = peer;
    conn->in.setMaxFrame(opts_.maxFrameBytes[static_cast<int>(kind)]);
    conn->in.setMaxText(opts_.maxHandshakeText);
    conn->fd = fd;
    conn->wrap = tls_.enabled() ? Wrap::Sniff : Wrap::Plain;
    conn->lastHeard = Clock::now();
    conn->idleTimeout = opts_.idleTimeout;
    Conn& c = *conn;
    watch(c);
    if (c.watched == 0) {
        KTS_LOG(LogLevel::Warning, "%s: cannot watch a new %s connection from %s; closed",
                name().c_str(), portKindName(kind), c.info.peer.c_str());
        return;  // the Conn closes the descriptor
    }
    // Moving the pointer does not move the Conn, so the reference c stays good.
    conns_[c.info.id] = std::move(conn);
    // From here on destroy() has to undo these entries, with closed() in the admission and the
    // metrics and leave() for the budget.
    admission_.opened(c.info.id, hostOf(peer));
    metrics_.opened(kind);
    c.join(budget_);
    if (c.idleTimeout.count() > 0) {
        armIdle(c, c.lastHeard + c.idleTimeout);
    }
    if (opts_.handshakeTimeout.count() > 0) {
        deadlines_.arm(c.lastHeard + opts_.handshakeTimeout, DK_HANDSHAKE, c.info.id);
    }
    KTS_LOG(LogLevel::Debug, "%s: connection %llu (%s) from %s", name().c_str(),
            static_cast<unsigned long long>(c.info.id), portKindName(kind), c.info.peer.c_str());
    // Comes last, as the hook may already send to the connection or close it.
    guarded("onOpen", [&] { hooks_.onOpen(owner_, c.info); });
}

// Brings the epoll registration in line with what the connection wants now. Whatever changes
// readPaused, writeWanted or the TLS session's needs has to call it, and a call with nothing
// changed costs no system call.
void ServerEngine::Impl::watch(Conn& c) {
    if (c.dead) {
        return;
    }
    // TLS may have to write in order to read, so write events can be needed with no output queued.
    const bool out = c.writeWanted || (c.tls && c.tls->readWantsWrite());
    const std::uint32_t want =
        (c.readPaused ? 0u : std::uint32_t(EPOLLIN)) | (out ? std::uint32_t(EPOLLOUT) : 0u);
    if (want == c.watched) {
        return;
    }
    // A socket watched for nothing leaves the set: epoll would still report its errors,
    // over and over, while its reading is paused.
    epoll_event event{};
    event.events = want;
    event.data.u64 = c.info.id;
    int result = 0;
    if (want == 0) {
        result = epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    } else {
        result = epoll_ctl(epoll_, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
    }
    // Kept as it was on failure; addConnection() recognises a refused socket by the 0.
    if (result == 0) {
        c.watched = want;
    }
}

void ServerEngine::Impl::armIdle(Conn& c, Clock::time_point when) {
    c.idleArmed = true;
    deadlines_.arm(when, DK_IDLE, c.info.id);
}

// Input does not move the deadline, which would cost heap work on every read; it is corrected when
// it fires. With a timeout of 60 s armed at 0 and input at 45 s, the check at 60 s arms again for
// 105 s.
void ServerEngine::Impl::idleCheck(Conn& c) {
    if (c.closing != Closing::No || c.idleReported || c.idleTimeout.count() == 0) {
        return;
    }
    const Clock::time_point due = c.lastHeard + c.idleTimeout;
    if (Clock::now() < due) {
        armIdle(c, due);  // heard from since this deadline was set
        return;
    }
    c.idleReported = true;
    KTS_LOG(LogLevel::Info, "%s: connection %llu (%s) silent for %lld ms", name().c_str(),
            static_cast<unsigned long long>(c.info.id), portKindName(c.info.kind),
            static_cast<long long>(c.idleTimeout.count()));
    guarded("onIdle", [&] { hooks_.onIdle(owner_, c.info); });
}

// Takes the n bytes that a read has left in scratch_, from either kind of connection. It may
// destroy c, through a hook, bad input or the memory budget, so callers check dead afterwards.
void ServerEngine::Impl::received(Conn& c, std::size_t n) {
    c.lastHeard = Clock::now();
    c.idleReported = false;
    // After a reported silence no deadline is pending, so the first new input sets one again.
    if (!c.idleArmed && c.idleTimeout.count() > 0) {
        armIdle(c, c.lastHeard + c.idleTimeout);
    }
    metrics_.received(c.info.kind, n);
    c.in.feed(scratch_.data(), n);
    // A client waits for its verdict; one that floods meanwhile is not kept.
    constexpr std::size_t kMaxWhileAwaiting = 64 * 1024;
    if (c.awaiting && c.in.buffered() > kMaxWhileAwaiting) {
        KTS_LOG(LogLevel::Warning,
                "%s: connection %llu (%s): %zu bytes sent before its handshake verdict, closing",
                name().c_str(), static_cast<unsigned long long>(c.info.id),
                portKindName(c.info.kind), c.in.buffered());
        destroy(c, "sent too much before its verdict");
        return;
    }
    consume(c);
    // Counted after decoding, when the decoder's buffer has the size it will keep for now.
    account(c);
    keepBudget();
}

void ServerEngine::Impl::readable(Conn& c) {
    if (c.wrap == Wrap::Sniff && !sniff(c)) {
        return;
    }
    if (c.tls) {
        readTls(c);
        return;
    }
    for (int i = 0; i < kReadsPerEvent && !c.dead; ++i) {
        const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
        // Saved at once, as any later call could change errno.
        const int error = errno;
        if (n > 0) {
            received(c, static_cast<std::size_t>(n));
            // A read that did not fill the buffer has most likely emptied the socket, so the extra
            // recv is spared; if more arrived meanwhile, epoll signals it again.
            if (static_cast<std::size_t>(n) < scratch_.size()) {
                return;
            }
            continue;
        }
        if (n == 0) {
            // While draining this is the expected end, and destroy() keeps the reason noted when
            // the close began.
            destroy(c, c.closing == Closing::Draining ? "closed" : "closed by the peer");
            return;
        }
        if (error == EWOULDBLOCK || error == EAGAIN) {
            return;
        }
        if (error == EINTR) {
            continue;
        }
        destroy(c, std::string("receive failed: ") + std::strerror(error));
        return;
    }
}

// Peeks at the first byte: a TLS handshake record, or the plain handshake. True when the
// connection may be read on.
bool ServerEngine::Impl::sniff(Conn& c) {
    const TlsFront::First first = tls_.sniff(c.fd);
    switch (first.kind) {
        case TlsFront::First::Wait:
            return false;
        case TlsFront::First::Closed:
            destroy(c, c.closing == Closing::Draining ? "closed" : "closed by the peer");
            return false;
        case TlsFront::First::Failed:
            destroy(c, std::string("receive failed: ") + std::strerror(first.error));
            return false;
        case TlsFront::First::Tls: {
            // Asked before the session is opened, so an address over its rate does not get as far
            // as the costly key exchange.
            if (!admission_.tlsHandshake(hostOf(c.info.peer), Clock::now())) {
                // Debug only: a flood of these would flood the log too.
                KTS_LOG(LogLevel::Debug,
                        "%s: connection %llu (%s) from %s: too many TLS handshakes from its "
                        "address, closing",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind), c.info.peer.c_str());
                metrics_.refused(ServerMetrics::Refusal::TlsHandshakeRate);
                destroy(c, "TLS handshake rate");
                return false;
            }
            std::string why;
            c.tls = tls_.open(c.fd, &why);
            if (!c.tls) {
                metrics_.refused(ServerMetrics::Refusal::TlsFailed);
                KTS_LOG(LogLevel::Error, "%s: connection %llu (%s): %s", name().c_str(),
                        static_cast<unsigned long long>(c.info.id), portKindName(c.info.kind),
                        why.c_str());
                destroy(c, why);
                return false;
            }
            c.wrap = Wrap::Tls;
            c.info.tls = true;
            break;
        }
        case TlsFront::First::NotTls:
            KTS_LOG(LogLevel::Info,
                    "%s: connection %llu (%s) from %s: not a TLS handshake (first byte 0x%02x), "
                    "closing",
                    name().c_str(), static_cast<unsigned long long>(c.info.id),
                    portKindName(c.info.kind), c.info.peer.c_str(), first.byte);
            metrics_.refused(ServerMetrics::Refusal::NotTls);
            destroy(c, "not TLS");
            return false;
        case TlsFront::First::Plain:
            c.wrap = Wrap::Plain;
            break;
    }
    if (!c.out.empty()) {
        flushSoon(c);  // held back until we knew how to write it
    }
    return true;
}

// Reads what the session can give, up to kReadsPerEvent buffers, and then works out who will
// signal the rest: the socket, by epoll, or the session's own store, by readMoreSoon().
void ServerEngine::Impl::readTls(Conn& c) {
    // destroy() resets c.tls, which leaves this reference dangling. After received() or flush(),
    // c.dead must therefore be tested before tls is touched, and the order of the conditions below
    // does that.
    TlsSession& tls = *c.tls;
    bool drained = false;  // the session read the socket dry: it will signal the rest
    for (int i = 0; i < kReadsPerEvent && !c.dead && !c.readPaused; ++i) {
        const TlsSession::Result r = tls.read(scratch_.data(), scratch_.size());
        if (r.bytes > 0) {
            received(c, r.bytes);
            // As for a plain socket: less than asked for, and nothing held inside, means
            // the socket is most likely dry, and it signals again if not.
            drained = r.bytes < scratch_.size() && !c.dead && !tls.pending();
            if (drained) {
                break;
            }
            continue;
        }
        if (r.io == TlsSession::Io::Closed) {
            destroy(c, c.closing == Closing::Draining ? "closed" : "closed by the peer");
            return;
        }
        if (r.io == TlsSession::Io::Failed) {
            metrics_.refused(ServerMetrics::Refusal::TlsFailed);
            KTS_LOG(LogLevel::Info, "%s: connection %llu (%s) from %s: TLS failed: %s, closing",
                    name().c_str(), static_cast<unsigned long long>(c.info.id),
                    portKindName(c.info.kind), c.info.peer.c_str(), tls.error().c_str());
            destroy(c, "TLS failed: " + tls.error());
            return;
        }
        drained = r.io == TlsSession::Io::WantRead;
        break;  // or WantWrite: watched below
    }
    if (c.dead) {
        return;
    }
    // The read may have begun or ended a wait for writability, which changes the events to watch.
    watch(c);
    if (tls.writeWantsRead()) {
        flush(c);  // a write that waited for this read
    }
    if (!c.dead && !c.readPaused && !drained && !tls.readWantsWrite() && tls.pending()) {
        readMoreSoon(c);  // whole records may wait inside the session
    }
    if (!c.dead) {
        // A handshake's state grows without a byte for the hooks.
        account(c);
        keepBudget();
    }
}

// The flag keeps a connection from being listed twice in one batch.
void ServerEngine::Impl::readMoreSoon(Conn& c) {
    if (!c.readMoreDue) {
        c.readMoreDue = true;
        readMore_.push_back(c.info.id);
    }
}

void ServerEngine::Impl::readMore() {
    std::vector<ConnectionId> batch;
    // Swapped out first, as readTls() may list a connection again. It then has its next go in the
    // following turn, which waitMillis() starts without sleeping, so other sockets are served in
    // between.
    batch.swap(readMore_);
    for (const ConnectionId id : batch) {
        if (Conn* c = find(id)) {
            c->readMoreDue = false;
            // A paused connection is simply dropped from the list; setReading() puts it back when
            // reading resumes.
            if (!c->readPaused) {
                readTls(*c);
            }
        }
    }
}

// Hands out one unit at a time, because a hook may close the connection or put its step off. After
// a step put off, the remaining input stays in the decoder until settle() calls this again.
void ServerEngine::Impl::consume(Conn& c) {
    InboundDecoder::Unit unit;
    while (!c.dead && !c.awaiting && c.in.next(unit)) {
        switch (unit.kind) {
            case InboundDecoder::Unit::Corrupt:
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): corrupt REDO frame header, closing",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind));
                metrics_.refused(ServerMetrics::Refusal::CorruptFrame);
                destroy(c, "corrupt frame header");
                return;
            case InboundDecoder::Unit::BadLength:
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): handshake text of %zu bytes refused, closing",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind), unit.length);
                metrics_.refused(ServerMetrics::Refusal::BadHandshakeText);
                destroy(c, "bad handshake text length");
                return;
            case InboundDecoder::Unit::TooLarge:
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): frame of %zu bytes is above the limit of %zu, "
                        "closing",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind), unit.length,
                        opts_.maxFrameBytes[static_cast<int>(c.info.kind)]);
                metrics_.refused(ServerMetrics::Refusal::FrameTooLarge);
                destroy(c, "frame too large");
                return;
            case InboundDecoder::Unit::Undecodable:
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): undecodable frame of %zu bytes skipped",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind), unit.length);
                // Goes on with the next frame, as the decoder has skipped this one; the faults
                // above end the connection instead.
                break;
            case InboundDecoder::Unit::Frame:
                guarded("onFrame", [&] { hooks_.onFrame(owner_, c.info, unit.frame); });
                break;
            case InboundDecoder::Unit::Text:
                handshake(c, unit.text);
                break;
        }
    }
}

// Switches the decoder together with the phase. This happens before the next unit is taken, so
// frames that arrived in the same read as the last handshake text are already decoded as frames.
void ServerEngine::Impl::setPhase(Conn& c, Phase phase) {
    c.phase = phase;
    switch (phase) {
        case Phase::Frames:
            handshakeDone(c);
            c.in.setMode(InboundDecoder::Mode::Frames);
            break;
        case Phase::Discard:
            c.in.setMode(InboundDecoder::Mode::Discard);
            break;
        default:
            c.in.setMode(InboundDecoder::Mode::Handshake);
            break;
    }
}

void ServerEngine::Impl::handshake(Conn& c, const std::string& raw) {
    const std::string text = textOf(raw);
    HandshakeStep step;
    // Refusal is the starting point, so a hook that throws leaves the client turned away rather
    // than let in.
    step.proceed = false;
    // Kept because the Login case moves c.phase on before the step is finished.
    const Phase phase = c.phase;
    switch (phase) {
        case Phase::Login:
            c.info.login = parseLogin(text);
            c.info.login.bytes = raw;
            c.info.loggedIn = true;
            // Moved on before the hook runs, so that the next text counts as the answer even when
            // this step is put off.
            setPhase(c, Phase::Answer);
            guarded("onLogin", [&] { step = hooks_.onLogin(owner_, c.info); });
            break;
        case Phase::Answer:
            guarded("onAnswer", [&] { step = hooks_.onAnswer(owner_, c.info, raw); });
            break;
        case Phase::Join: {
            c.info.confId = text;
            // A join may carry more behind its first NUL; that part goes into joinExtra, which is
            // empty when there is no NUL.
            const std::size_t nul = raw.find('\0');
            c.info.joinExtra =
                nul == std::string::npos ? std::string() : textOf(raw.substr(nul + 1));
            guarded("onJoin", [&] { step = hooks_.onJoin(owner_, c.info, text); });
            break;
        }
        default:
            return;
    }
    // The hook may have aborted the connection.
    if (c.dead) {
        return;
    }
    if (step.later) {
        c.awaiting = true;
        c.awaitingPhase = phase;
        return;
    }
    finishHandshake(c, phase, std::move(step));
}

// Carries out a hook's verdict, whether given at once or later through settle(): moves to the next
// phase, queues the reply and, on a refusal, starts the close. phase is the step being answered,
// which c.phase need no longer be.
void ServerEngine::Impl::finishHandshake(Conn& c, Phase phase, HandshakeStep step) {
    if (phase == Phase::Answer) {
        // The longer delay wins: 100 ms from the hook and 2000 ms from the throttle make 2000. A
        // login that succeeds is reported as well, so the admission hears of it.
        step.delivery.delay = std::max(step.delivery.delay, throttle(c, !step.proceed));
        if (step.proceed) {
            c.info.authenticated = true;
            if (c.info.kind == PortKind::Control) {
                // Balanced by clientOut() in destroy(), which tests for the same two conditions,
                // authenticated and Control.
                metrics_.clientIn();
            }
            setPhase(c, c.info.kind == PortKind::Control ? Phase::Frames : Phase::Join);
        }
    } else if (phase == Phase::Join && step.proceed) {
        c.info.joined = true;
        setPhase(c, Phase::Frames);
    }
    if (!step.wire.empty() || step.delivery.closeAfter) {
        enqueue(c, std::move(step.wire), step.delivery);
    }
    if (!step.proceed && !c.dead) {
        if (phase == Phase::Login && step.wire.find("REDIRECTION:") != std::string::npos) {
            metrics_.redirected();
        } else {
            metrics_.refused(phase == Phase::Login    ? ServerMetrics::Refusal::LoginTurnedAway
                             : phase == Phase::Answer ? ServerMetrics::Refusal::LoginRefused
                                                      : ServerMetrics::Refusal::JoinRefused);
        }
        setPhase(c, Phase::Discard);
        // The reply queued above still goes out, delay included, since the close waits for the
        // queue to empty. If the delivery has already asked for a close, this does nothing.
        requestClose(c, "handshake ended");
    }
}

// Brings the answer to a step that a hook had put off. It is ignored when the connection is gone,
// is not waiting, or the answer is again to wait.
void ServerEngine::Impl::settle(ConnectionId id, HandshakeStep step) {
    if (!onLoopThread()) {
        post([this, id, step = std::move(step)]() mutable { settle(id, std::move(step)); });
        return;
    }
    Conn* c = find(id);
    if (c == nullptr || !c->awaiting || step.later) {
        return;
    }
    // Cleared first, because consume() takes no units while it is set.
    c->awaiting = false;
    finishHandshake(*c, c->awaitingPhase, std::move(step));
    if (!c->dead) {
        consume(*c);  // what the client sent after the step it waited for
        account(*c);
    }
}

void ServerEngine::Impl::enqueue(Conn& c, std::string bytes, const Delivery& delivery) {
    // Once a close has begun the queue only empties; anything more is dropped.
    if (c.dead || c.closing != Closing::No) {
        return;
    }
    // For the log: the bytes have been moved away by the time an overflow is known.
    const std::size_t size = std::min(bytes.size(), delivery.truncateAt);
    switch (c.out.push(std::move(bytes), delivery)) {
        case OutputQueue::Push::Overflow:
            KTS_LOG(LogLevel::Warning,
                    "%s: connection %llu (%s): %zu bytes queued for a slow reader, "
                    "disconnecting",
                    name().c_str(), static_cast<unsigned long long>(c.info.id),
                    portKindName(c.info.kind), c.out.queued() + size);
            metrics_.refused(ServerMetrics::Refusal::SlowReader);
            destroy(c, "output queue full");
            return;
        case OutputQueue::Push::CloseAfter:
            account(c);
            requestClose(c, "closed after sending");
            break;
        case OutputQueue::Push::Queued:
            account(c);
            break;
    }
    // Nothing is written here, so that several pieces queued in one turn can share a write.
    flushSoon(c);
    keepBudget();
}

void ServerEngine::Impl::flushSoon(Conn& c) {
    if (!c.flushDue) {
        c.flushDue = true;
        dirty_.push_back(c.info.id);
    }
}

void ServerEngine::Impl::flushDirty() {
    // Runs until nothing is listed, since onSent may queue more, for this or another connection.
    while (!dirty_.empty()) {
        std::vector<ConnectionId> batch;
        batch.swap(dirty_);
        for (const ConnectionId id : batch) {
            if (Conn* c = find(id)) {
                // Cleared before the write, so that bytes queued during it can list the connection
                // again.
                c->flushDue = false;
                flush(*c);
            }
        }
    }
}

// Writes until the queue is empty, the socket is full or a gap is due, and in the last two cases
// leaves a write event or a deadline to carry on. When a close is waiting and the queue is empty,
// it starts the drain, so requestClose() calls it even with nothing to send.
void ServerEngine::Impl::flush(Conn& c) {
    if (c.flushing) {
        return;  // a hook called back while we write: the loop below picks it up
    }
    if (c.wrap == Wrap::Sniff && !c.out.empty()) {
        return;  // plain or TLS: the client's first byte tells
    }
    c.flushing = true;
    const int fd = c.fd;
    Conn* conn = &c;
    const OutputQueue::Writer write = [this, fd, conn](const iovec* pieces, int count) {
        if (conn->tls) {
            return tls_.write(*conn->tls, pieces, count);
        }
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(pieces);
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the process.
        return ::sendmsg(fd, &message, MSG_NOSIGNAL);
    };
    // All three are tested afresh each time round, because onSent may close the connection or
    // queue more.
    while (!c.dead && !c.out.empty() && !c.waitingGap) {
        const OutputQueue::Step step = c.out.step(write);
        if (step.kind == OutputQueue::Step::Wait) {
            pause(c, step.wait);
            break;
        }
        if (step.kind == OutputQueue::Step::Blocked) {
            // A session that must read first goes on from readTls, not on writability.
            wantWrite(c, !(c.tls && c.tls->writeWantsRead()));
            break;
        }
        if (step.kind == OutputQueue::Step::Failed) {
            destroy(c, std::string("send failed: ") +
                           (c.tls ? c.tls->error() : std::string(std::strerror(step.error))));
            break;
        }
        if (step.kind != OutputQueue::Step::Wrote) {
            break;
        }
        metrics_.sent(c.info.kind, step.bytes);
        guarded("onSent", [&] { hooks_.onSent(owner_, c.info, step.bytes); });
        if (step.full) {
            wantWrite(c, true);  // the socket buffer is full
            break;
        }
        if (step.wait.count() > 0 && !c.out.empty() && !c.dead) {
            pause(c, step.wait);
            break;
        }
    }
    c.flushing = false;
    account(c);
    if (!c.dead && c.out.empty()) {
        wantWrite(c, false);
        if (c.closing == Closing::AfterFlush) {
            beginDrain(c);
        }
    }
}

void ServerEngine::Impl::pause(Conn& c, std::chrono::milliseconds wait) {
    c.waitingGap = true;
    // The socket is probably writable during the gap, and epoll would report that again and again.
    wantWrite(c, false);
    deadlines_.arm(Clock::now() + std::max(wait, std::chrono::milliseconds(1)), DK_GAP, c.info.id);
}

void ServerEngine::Impl::wantWrite(Conn& c, bool on) {
    if (c.writeWanted == on || c.dead) {
        return;
    }
    c.writeWanted = on;
    watch(c);
}

// The orderly close: queued output leaves first, then beginDrain() waits for the peer. Later
// requests change nothing, so the first reason stands.
void ServerEngine::Impl::requestClose(Conn& c, const char* reason) {
    if (c.dead || c.closing != Closing::No) {
        return;
    }
    // Bytes queued for other connections before this close leave before it: a client
    // may read the order of its connections' events.
    flushDirty();
    // The flush ran hooks and writes, which may have closed or destroyed this connection
    // meanwhile.
    if (c.dead || c.closing != Closing::No) {
        return;
    }
    c.closing = Closing::AfterFlush;
    c.reason = reason;
    // An unfinished handshake has its further input thrown away. A connection already in Frames
    // keeps handing its frames to onFrame until it is gone.
    if (c.phase != Phase::Frames) {
        setPhase(c, Phase::Discard);
    }
    // With an empty queue this goes straight on to the drain. If flush() is already running for c,
    // that outer call does it when it finishes.
    flush(c);
}

void ServerEngine::Impl::beginDrain(Conn& c) {
    // Half-close and keep reading until the peer closes: closing with unread input
    // would reset the connection and could destroy what we just sent.
    c.closing = Closing::Draining;
    // Before the shutdown below, after which nothing could be sent.
    if (c.tls) {
        c.tls->closeNotify();
    }
    ::shutdown(c.fd, SHUT_WR);
    // A peer that does not close is cut off by DK_DRAIN at this time; during a shutdown the stop's
    // own linger applies.
    c.drainDeadline = Clock::now() + (shuttingDown_ ? opts_.stopLinger : opts_.closeLinger);
    deadlines_.arm(c.drainDeadline, DK_DRAIN, c.info.id);
}

// Ends a connection at once, in whatever state, and undoes what addConnection() entered. No hook
// runs here: onClose waits for finishDispatch(), so this may be called from the middle of a read
// or a write.
void ServerEngine::Impl::destroy(Conn& c, const std::string& reason) {
    if (c.dead) {
        return;
    }
    c.dead = true;
    // A connection that was draining keeps the reason its close began with, since the way the
    // drain ended says less.
    if (c.reason.empty() || c.closing != Closing::Draining) {
        c.reason = reason;
    }
    c.tls.reset();  // its buffers and keys go now, not with the record of the close
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    // Needs handshaking as it was, so it comes before the flag is cleared; the admission and the
    // metrics count the two states apart.
    admission_.closed(c.info.id, hostOf(c.info.peer), c.handshaking);
    metrics_.closed(c.info.kind, !c.handshaking);
    if (c.info.authenticated && c.info.kind == PortKind::Control) {
        metrics_.clientOut();
    }
    c.handshaking = false;
    c.out.clear();
    c.leave();  // the Conn, input buffer and all, is freed once onClose has run
    KTS_LOG(LogLevel::Debug, "%s: connection %llu (%s) closed: %s", name().c_str(),
            static_cast<unsigned long long>(c.info.id), portKindName(c.info.kind),
            c.reason.c_str());
    const auto it = conns_.find(c.info.id);
    if (it != conns_.end()) {
        // Keeps the Conn alive, so that callers still holding a reference can test dead.
        closed_.push_back(std::move(it->second));
        conns_.erase(it);
    }
}

void ServerEngine::Impl::account(Conn& c) {
    if (c.dead) {
        return;
    }
    // A TLS session's own keys and records count until the client has logged in; after
    // that, like the connection itself, they are what a client costs, and only its
    // buffers count.
    c.set(c.in.capacity() + c.out.footprint() + (c.tls ? c.tls->footprint(c.handshaking) : 0));
}

// May destroy any connection, the one just served included, so callers must not rely on theirs
// being alive afterwards.
void ServerEngine::Impl::keepBudget() {
    if (!budget_.exceeded()) {
        return;
    }
    // What can leave now leaves first, so only what the readers refuse is counted.
    flushDirty();
    // Comes back through Conn::shed() to shed() below for a connection that has to go.
    budget_.enforce();
}

void ServerEngine::Impl::shed(Conn& c) {
    // Logged before destroy(), which takes the connection out of the budget and with it the
    // numbers shown here.
    KTS_LOG(LogLevel::Warning,
            "%s: connections hold %zu bytes, above the memory budget of %zu: connection "
            "%llu (%s) holding %zu bytes is disconnected",
            name().c_str(), budget_.held(), budget_.limit(),
            static_cast<unsigned long long>(c.info.id), portKindName(c.info.kind), c.bytes());
    metrics_.refused(ServerMetrics::Refusal::MemoryBudget);
    destroy(c, "memory budget exceeded");
}

void ServerEngine::Impl::destroyAll(const char* reason) {
    // Collected first, as destroy() erases from conns_ and would invalidate the iterator.
    std::vector<Conn*> all;
    all.reserve(conns_.size());
    for (auto& entry : conns_) {
        all.push_back(entry.second.get());
    }
    for (Conn* c : all) {
        destroy(*c, reason);
    }
}

// Clears up after a piece of work: keeps the budget, reports and frees the closed connections, and
// ends the loop when a shutdown has no connection left.
void ServerEngine::Impl::finishDispatch() {
    keepBudget();  // accounts a hook set keeps change outside the connections' reads too
    while (!closed_.empty()) {
        std::vector<std::unique_ptr<Conn>> batch;
        // Swapped out because an onClose hook may close further connections, which land in closed_
        // and are handled by the next round.
        batch.swap(closed_);
        for (auto& c : batch) {
            guarded("onClose", [&] { hooks_.onClose(owner_, c->info, c->reason); });
        }
    }
    budget_.giveBack();
    metrics_.setMemory(budget_.held(), budget_.limit());
    if (shuttingDown_ && conns_.empty()) {
        done_ = true;
    }
}

// Runs once per start: stops accepting, lets the hooks speak, then asks each connection to close
// in order. The loop goes on meanwhile, and finishDispatch() ends it when the last connection is
// gone.
void ServerEngine::Impl::beginShutdown() {
    if (shuttingDown_ || epoll_ < 0) {
        return;
    }
    shuttingDown_ = true;
    // The longest the shutdown may take: whatever is still open then is destroyed.
    deadlines_.arm(Clock::now() + opts_.stopLinger, DK_SHUTDOWN, 0);
    closeListeners();
    // Before the closes, so that the hook can still send a last message; after requestClose() it
    // would be dropped.
    guarded("onShutdown", [&] { hooks_.onShutdown(owner_); });
    std::vector<Conn*> all;
    // Collected after the hook, which may have closed some. One that is destroyed while the others
    // are being closed is dead by its turn, and requestClose() passes it over.
    for (auto& entry : conns_) {
        all.push_back(entry.second.get());
    }
    for (Conn* c : all) {
        requestClose(*c, "server stopping");
    }
    finishDispatch();
}

void Conn::shed() {
    // The cast holds because addConnection() joins connections to the engine's own EngineBudget
    // and to no other.
    static_cast<EngineBudget*>(budget())->engine.shed(*this);
}

// ---- ServerEngine ----

ServerEngine::ServerEngine(ServerHooks& hooks) : impl_(new Impl(*this, hooks)) {}
// Ends in ~Impl(), which stops the loop and waits for it, so the hooks object has to live until
// then.
ServerEngine::~ServerEngine() = default;

bool ServerEngine::start(const EngineOptions& options, std::string* error) {
    return impl_->start(options, error);
}
void ServerEngine::stop() {
    impl_->stop();
}
bool ServerEngine::running() const {
    return impl_->running();
}
std::uint16_t ServerEngine::port() const {
    return impl_->port();
}
std::string ServerEngine::address() const {
    return impl_->address();
}
void ServerEngine::send(ConnectionId id, std::string bytes, Delivery delivery) {
    impl_->send(id, std::move(bytes), delivery);
}
void ServerEngine::close(ConnectionId id) {
    impl_->close(id);
}
void ServerEngine::abort(ConnectionId id) {
    impl_->abort(id);
}
void ServerEngine::setReading(ConnectionId id, bool reading) {
    impl_->setReading(id, reading);
}
void ServerEngine::vanish(std::chrono::milliseconds away) {
    impl_->vanish(away);
}
void ServerEngine::post(std::function<void()> fn) {
    // Passes no size, so work posted this way counts as 0 bytes in the queue, unlike a send from
    // another thread.
    impl_->post(std::move(fn));
}
void ServerEngine::settle(ConnectionId id, HandshakeStep step) {
    impl_->settle(id, std::move(step));
}
void ServerEngine::at(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    impl_->at(when, std::move(fn));
}
void ServerEngine::setIdleTimeout(ConnectionId id, std::chrono::milliseconds timeout) {
    impl_->setIdleTimeout(id, timeout);
}
bool ServerEngine::onLoopThread() const {
    return impl_->onLoopThread();
}
const ConnectionInfo* ServerEngine::connection(ConnectionId id) const {
    return impl_->connection(id);
}
std::vector<ConnectionId> ServerEngine::connections() const {
    return impl_->connections();
}
MemoryBudget& ServerEngine::memoryBudget() {
    return impl_->memoryBudget();
}
ServerMetrics& ServerEngine::metrics() {
    return impl_->metrics();
}

}  // namespace ktserver
