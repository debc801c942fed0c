#include "ServerEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>

#include "REDO_Message.h"
#include "ServerLog.h"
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

Delivery Delivery::inSegments(std::size_t size, std::chrono::milliseconds gap) {
    Delivery d;
    d.segmentSize = size == 0 ? 1 : size;
    d.gap = gap;
    return d;
}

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
void ServerHooks::onIdle(ServerEngine& engine, const ConnectionInfo& conn) {
    engine.close(conn.id);
}
void ServerHooks::onSent(ServerEngine&, const ConnectionInfo&, std::size_t) {}
void ServerHooks::onClose(ServerEngine&, const ConnectionInfo&, const std::string&) {}
void ServerHooks::onShutdown(ServerEngine&) {}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerEvent = 16;  // then other sockets get their turn
constexpr int kAcceptsPerEvent = 64;
const ACE_Time_Value kTick(0, 50 * 1000);  // idle and linger checks
const ACE_Time_Value kLoopWait(0, 100 * 1000);
const ACE_Time_Value kAcceptPause(0, 200 * 1000);

// Timer acts: the low three bits say what fired, the rest names a connection or acceptor.
enum TimerKind : std::uintptr_t { TK_TICK = 1, TK_GAP = 2, TK_RESUME = 3, TK_RETURN = 4 };
constexpr unsigned kTimerKindBits = 3;
const ACE_Time_Value kReturnRetry(0, 50 * 1000);

const void* timerAct(TimerKind kind, std::uintptr_t value) {
    return reinterpret_cast<const void*>((value << kTimerKindBits) | kind);
}

std::atomic<ConnectionId> g_nextConnection{1};

ACE_Time_Value toTime(std::chrono::milliseconds ms) {
    const long count = static_cast<long>(std::max<long long>(ms.count(), 1));
    return ACE_Time_Value(count / 1000, (count % 1000) * 1000);
}

std::uint32_t readLength(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<std::uint32_t>(u[0]) << 24) | (static_cast<std::uint32_t>(u[1]) << 16) |
           (static_cast<std::uint32_t>(u[2]) << 8) | static_cast<std::uint32_t>(u[3]);
}

std::string addrText(const ACE_INET_Addr& addr) {
    char text[128];
    if (addr.addr_to_string(text, sizeof text) == 0) {
        return text;
    }
    return "?";
}

bool wouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN;
}

enum class Phase { Login, Answer, Join, Frames, Discard };
enum class Closing { No, AfterFlush, Draining };

struct OutItem {
    std::string data;
    std::size_t offset = 0;
    std::size_t segment = 0;
    std::chrono::milliseconds gap{0};
    std::chrono::milliseconds delay{0};  // still to wait before the first byte
};

struct Conn {
    ConnectionInfo info;
    ACE_SOCK_Stream sock;
    Phase phase = Phase::Login;
    Closing closing = Closing::No;
    bool dead = false;
    std::string reason;

    std::string in;
    std::size_t inPos = 0;

    std::deque<OutItem> out;
    std::size_t queued = 0;
    bool writeWanted = false;
    bool readPaused = false;
    bool waitingGap = false;
    bool flushing = false;

    Clock::time_point lastHeard;
    bool idleReported = false;
    Clock::time_point drainDeadline;
};

}  // namespace

class ServerEngine::Impl {
  public:
    Impl(ServerEngine& owner, ServerHooks& hooks)
        : owner_(owner), hooks_(hooks), io_(*this), notify_(*this), timer_(*this) {}
    ~Impl() {
        stop();
        if (thread_.joinable()) {
            // Only when destroyed by its own loop thread, which a hook must never do.
            KTS_LOG(LogLevel::Error, "%s: destroyed from its own loop thread", name().c_str());
            thread_.detach();
            (void)reactor_.release();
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
    void post(std::function<void()> fn);
    bool onLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

    const ConnectionInfo* connection(ConnectionId id) const {
        const auto it = conns_.find(id);
        return it == conns_.end() || it->second->dead ? nullptr : &it->second->info;
    }
    std::vector<ConnectionId> connections() const {
        std::vector<ConnectionId> ids;
        for (const auto& entry : conns_) {
            if (!entry.second->dead) {
                ids.push_back(entry.first);
            }
        }
        return ids;
    }

  private:
    // Three faces towards the reactor, so that removing one kind of registration (a
    // socket) never disturbs another (pending notifications, timers).
    struct IoHandler : ACE_Event_Handler {
        explicit IoHandler(Impl& impl) : impl_(impl) {}
        int handle_input(ACE_HANDLE h) override { return impl_.onInput(h); }
        int handle_output(ACE_HANDLE h) override { return impl_.onOutput(h); }
        int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }
        Impl& impl_;
    };
    struct NotifyHandler : ACE_Event_Handler {
        explicit NotifyHandler(Impl& impl) : impl_(impl) {}
        int handle_exception(ACE_HANDLE) override { return impl_.onNotify(); }
        int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }
        Impl& impl_;
    };
    struct TimerHandler : ACE_Event_Handler {
        explicit TimerHandler(Impl& impl) : impl_(impl) {}
        int handle_timeout(const ACE_Time_Value&, const void* act) override {
            return impl_.onTimer(act);
        }
        int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }
        Impl& impl_;
    };

    std::string name() const { return opts_.name; }

    bool openListeners(std::string* error);
    bool openOne(int index, std::uint16_t port, std::string& why);
    void closeListeners();
    void comeBack();
    void run();

    int onInput(ACE_HANDLE h);
    int onOutput(ACE_HANDLE h);
    int onNotify();
    int onTimer(const void* act);

    void acceptAll(int index);
    void addConnection(PortKind kind, ACE_SOCK_Stream& stream, const ACE_INET_Addr& peer);
    void readable(Conn& c);
    void consume(Conn& c);
    void handshake(Conn& c, const std::string& raw);
    void enqueue(Conn& c, std::string bytes, const Delivery& delivery);
    void flush(Conn& c);
    void wantWrite(Conn& c, bool on);
    void requestClose(Conn& c, const char* reason);
    void beginDrain(Conn& c);
    void destroy(Conn& c, const std::string& reason);
    void finishDispatch();
    void runPosted();
    void tick();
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
            KTS_LOG(LogLevel::Error, "%s: %s failed: %s", name().c_str(), what, e.what());
        }
    }

    ServerEngine& owner_;
    ServerHooks& hooks_;
    IoHandler io_;
    NotifyHandler notify_;
    TimerHandler timer_;

    std::mutex ctlMutex_;  // start and stop
    mutable std::mutex addressMutex_;
    std::string address_;
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{};
    std::atomic<bool> running_{false};
    std::atomic<std::uint16_t> port_{0};

    // Set by start() before the loop thread exists, then read by the loop only.
    EngineOptions opts_;
    std::unique_ptr<ACE_Reactor> reactor_;
    ACE_SOCK_Acceptor acceptors_[3];
    bool listening_[3] = {false, false, false};

    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;
    bool notifyPending_ = false;
    bool acceptingPosts_ = false;

    // Loop thread only.
    std::map<ConnectionId, std::unique_ptr<Conn>> conns_;
    std::unordered_map<ACE_HANDLE, Conn*> byHandle_;
    std::vector<std::unique_ptr<Conn>> closed_;  // onClose pending, then deleted
    bool done_ = false;
    bool shuttingDown_ = false;
    bool away_ = false;  // vanished: the listeners are closed until TK_RETURN
    Clock::time_point shutdownDeadline_;
};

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
    reactor_.reset();
    opts_ = options;
    if (!openListeners(error)) {
        return false;
    }
    reactor_.reset(new ACE_Reactor(new ACE_Select_Reactor, true));
    done_ = false;
    shuttingDown_ = false;
    away_ = false;
    {
        std::lock_guard<std::mutex> postLock(postMutex_);
        posted_.clear();
        notifyPending_ = false;
        acceptingPosts_ = true;
    }
    {
        std::lock_guard<std::mutex> addressLock(addressMutex_);
        address_ = opts_.address + ":" + std::to_string(port_.load());
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    KTS_LOG(LogLevel::Debug, "%s: listening on %s (control), +1 (text), +2 (file)", name().c_str(),
            address().c_str());
    return true;
}

bool ServerEngine::Impl::openOne(int index, std::uint16_t port, std::string& why) {
    ACE_INET_Addr addr;
    if (addr.set(port, opts_.address.c_str()) != 0) {
        why = "cannot resolve address " + opts_.address;
        return false;
    }
    if (acceptors_[index].open(addr, 1, addr.get_type(), 128) == -1) {
        why = "cannot listen on " + opts_.address + ":" + std::to_string(port) + ": " +
              std::strerror(errno);
        return false;
    }
    listening_[index] = true;
    acceptors_[index].enable(ACE_NONBLOCK);
    if (opts_.receiveBuffer > 0) {
        // Set on the listener so that accepted sockets start with it (the window scale is
        // fixed at the handshake).
        int size = opts_.receiveBuffer;
        acceptors_[index].set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return true;
}

bool ServerEngine::Impl::openListeners(std::string* error) {
    // With port 0 the kernel picks P; P + 1 and P + 2 may be taken, so try again.
    const int attempts = opts_.port == 0 ? 100 : 1;
    std::string why = "no free port triple";
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!openOne(0, opts_.port, why)) {
            if (opts_.port != 0) {
                break;
            }
            continue;
        }
        std::uint16_t base = opts_.port;
        if (base == 0) {
            ACE_INET_Addr local;
            acceptors_[0].get_local_addr(local);
            base = local.get_port_number();
        }
        if (base <= 65533 && openOne(1, static_cast<std::uint16_t>(base + 1), why) &&
            openOne(2, static_cast<std::uint16_t>(base + 2), why)) {
            port_.store(base);
            return true;
        }
        if (base > 65533) {
            why = "no ports above " + std::to_string(base);
        }
        closeListeners();
    }
    closeListeners();
    if (error) {
        *error = why;
    }
    return false;
}

void ServerEngine::Impl::closeListeners() {
    for (int i = 0; i < 3; ++i) {
        if (listening_[i]) {
            if (reactor_ && onLoopThread()) {
                reactor_->remove_handler(
                    acceptors_[i].get_handle(),
                    ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
            }
            acceptors_[i].close();
            listening_[i] = false;
        }
    }
}

void ServerEngine::Impl::run() {
    loopThread_.store(std::this_thread::get_id());
    reactor_->owner(ACE_Thread::self());
    for (int i = 0; i < 3; ++i) {
        if (reactor_->register_handler(acceptors_[i].get_handle(), &io_,
                                       ACE_Event_Handler::ACCEPT_MASK) == -1) {
            KTS_LOG(LogLevel::Error, "%s: cannot watch the listening sockets", name().c_str());
            beginShutdown();
        }
    }
    reactor_->schedule_timer(&timer_, timerAct(TK_TICK, 0), kTick, kTick);
    while (!done_) {
        ACE_Time_Value wait = kLoopWait;
        if (reactor_->handle_events(wait) == -1 && errno != EINTR) {
            KTS_LOG(LogLevel::Error, "%s: event loop failed: %s", name().c_str(),
                    std::strerror(errno));
            break;
        }
        // Also here, in case a wake-up was lost: posted work waits at most one turn.
        runPosted();
        finishDispatch();
    }
    std::vector<Conn*> rest;
    for (auto& entry : conns_) {
        rest.push_back(entry.second.get());
    }
    for (Conn* c : rest) {
        destroy(*c, "server stopped");
    }
    finishDispatch();
    closeListeners();
    reactor_->cancel_timer(&timer_);
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        acceptingPosts_ = false;
        dropped.swap(posted_);
    }
    dropped.clear();
    reactor_->close();
    KTS_LOG(LogLevel::Debug, "%s: stopped", name().c_str());
    port_.store(0);
    loopThread_.store(std::thread::id());
    running_.store(false);
}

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
    reactor_.reset();
}

void ServerEngine::Impl::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (!acceptingPosts_) {
        return;
    }
    posted_.push_back(std::move(fn));
    // One wake-up outstanding at a time, so the notification pipe never fills.
    if (!notifyPending_) {
        notifyPending_ = true;
        reactor_->notify(&notify_, ACE_Event_Handler::EXCEPT_MASK);
    }
}

void ServerEngine::Impl::runPosted() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        batch.swap(posted_);
        notifyPending_ = false;
    }
    for (auto& fn : batch) {
        guarded("posted work", fn);
    }
}

void ServerEngine::Impl::send(ConnectionId id, std::string bytes, Delivery delivery) {
    if (!onLoopThread()) {
        post([this, id, bytes = std::move(bytes), delivery]() mutable {
            send(id, std::move(bytes), delivery);
        });
        return;
    }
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
    if (Conn* c = find(id)) {
        destroy(*c, "aborted by the server");
    }
}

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
    reactor_->mask_ops(c->sock.get_handle(), ACE_Event_Handler::READ_MASK,
                       reading ? ACE_Reactor::ADD_MASK : ACE_Reactor::CLR_MASK);
}

void ServerEngine::Impl::vanish(std::chrono::milliseconds away) {
    if (!onLoopThread()) {
        post([this, away] { vanish(away); });
        return;
    }
    if (shuttingDown_) {
        return;
    }
    std::vector<Conn*> all;
    for (auto& entry : conns_) {
        all.push_back(entry.second.get());
    }
    for (Conn* c : all) {
        destroy(*c, "vanished");
    }
    if (away.count() > 0 && !away_) {
        away_ = true;
        closeListeners();
        reactor_->schedule_timer(&timer_, timerAct(TK_RETURN, 0), toTime(away));
    }
    finishDispatch();
}

void ServerEngine::Impl::comeBack() {
    if (!away_ || shuttingDown_) {
        return;
    }
    const std::uint16_t base = port_.load();
    for (int i = 0; i < 3; ++i) {
        std::string why;
        if (!listening_[i] && !openOne(i, static_cast<std::uint16_t>(base + i), why)) {
            // Someone took the port meanwhile; try again shortly.
            KTS_LOG(LogLevel::Warning, "%s: cannot come back yet: %s", name().c_str(), why.c_str());
            reactor_->schedule_timer(&timer_, timerAct(TK_RETURN, 0), kReturnRetry);
            return;
        }
    }
    for (int i = 0; i < 3; ++i) {
        reactor_->register_handler(acceptors_[i].get_handle(), &io_,
                                   ACE_Event_Handler::ACCEPT_MASK);
    }
    away_ = false;
}

int ServerEngine::Impl::onInput(ACE_HANDLE h) {
    for (int i = 0; i < 3; ++i) {
        if (listening_[i] && acceptors_[i].get_handle() == h) {
            acceptAll(i);
            finishDispatch();
            return 0;
        }
    }
    const auto it = byHandle_.find(h);
    if (it != byHandle_.end()) {
        readable(*it->second);
    }
    finishDispatch();
    return 0;
}

int ServerEngine::Impl::onOutput(ACE_HANDLE h) {
    const auto it = byHandle_.find(h);
    if (it != byHandle_.end()) {
        flush(*it->second);
    }
    finishDispatch();
    return 0;
}

int ServerEngine::Impl::onNotify() {
    runPosted();
    finishDispatch();
    return 0;
}

int ServerEngine::Impl::onTimer(const void* act) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(act);
    const std::uintptr_t arg = value >> kTimerKindBits;
    switch (value & ((1u << kTimerKindBits) - 1)) {
        case TK_TICK:
            tick();
            break;
        case TK_GAP:
            if (Conn* c = find(static_cast<ConnectionId>(arg))) {
                c->waitingGap = false;
                flush(*c);
            }
            break;
        case TK_RESUME:
            if (arg < 3 && listening_[arg]) {
                reactor_->resume_handler(acceptors_[arg].get_handle());
            }
            break;
        case TK_RETURN:
            comeBack();
            break;
        default:
            break;
    }
    finishDispatch();
    return 0;
}

void ServerEngine::Impl::acceptAll(int index) {
    const PortKind kind = static_cast<PortKind>(index);
    for (int n = 0; n < kAcceptsPerEvent && listening_[index]; ++n) {
        ACE_SOCK_Stream stream;
        ACE_INET_Addr peer;
        if (acceptors_[index].accept(stream, &peer) == -1) {
            const int error = errno;
            if (wouldBlock(error)) {
                return;
            }
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            // Out of descriptors or memory: pause this port rather than spin on it.
            KTS_LOG(LogLevel::Warning, "%s: accept on the %s port failed: %s; pausing",
                    name().c_str(), portKindName(kind), std::strerror(error));
            reactor_->suspend_handler(acceptors_[index].get_handle());
            reactor_->schedule_timer(&timer_, timerAct(TK_RESUME, index), kAcceptPause);
            return;
        }
        addConnection(kind, stream, peer);
    }
}

void ServerEngine::Impl::addConnection(PortKind kind, ACE_SOCK_Stream& stream,
                                       const ACE_INET_Addr& peer) {
    stream.enable(ACE_NONBLOCK);
    int one = 1;
    stream.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto conn = std::make_unique<Conn>();
    conn->info.id = g_nextConnection.fetch_add(1);
    conn->info.kind = kind;
    conn->info.peer = addrText(peer);
    conn->sock = stream;
    conn->lastHeard = Clock::now();
    const ACE_HANDLE h = stream.get_handle();
    if (reactor_->register_handler(h, &io_, ACE_Event_Handler::READ_MASK) == -1) {
        KTS_LOG(LogLevel::Warning, "%s: cannot watch a new %s connection from %s; closed",
                name().c_str(), portKindName(kind), conn->info.peer.c_str());
        stream.close();
        return;
    }
    Conn& c = *conn;
    byHandle_[h] = conn.get();
    conns_[c.info.id] = std::move(conn);
    KTS_LOG(LogLevel::Debug, "%s: connection %llu (%s) from %s", name().c_str(),
            static_cast<unsigned long long>(c.info.id), portKindName(kind), c.info.peer.c_str());
    guarded("onOpen", [&] { hooks_.onOpen(owner_, c.info); });
}

void ServerEngine::Impl::readable(Conn& c) {
    for (int i = 0; i < kReadsPerEvent && !c.dead; ++i) {
        const std::size_t old = c.in.size();
        c.in.resize(old + kReadChunk);
        const ssize_t n = c.sock.recv(&c.in[old], kReadChunk);
        const int error = errno;
        c.in.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            c.lastHeard = Clock::now();
            c.idleReported = false;
            consume(c);
            if (static_cast<std::size_t>(n) < kReadChunk) {
                return;
            }
            continue;
        }
        if (n == 0) {
            destroy(c, c.closing == Closing::Draining ? "closed" : "closed by the peer");
            return;
        }
        if (wouldBlock(error)) {
            return;
        }
        if (error == EINTR) {
            continue;
        }
        destroy(c, std::string("receive failed: ") + std::strerror(error));
        return;
    }
}

void ServerEngine::Impl::consume(Conn& c) {
    while (!c.dead && c.inPos < c.in.size()) {
        const char* p = c.in.data() + c.inPos;
        const std::size_t available = c.in.size() - c.inPos;
        if (c.phase == Phase::Discard) {
            c.inPos = c.in.size();
            break;
        }
        if (c.phase == Phase::Frames) {
            std::size_t length = 0;
            const REDO_Message::FrameStatus status = REDO_Message::checkFrame(p, available, length);
            if (status == REDO_Message::FRAME_INCOMPLETE) {
                break;
            }
            if (status == REDO_Message::FRAME_CORRUPT) {
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): corrupt REDO frame header, closing",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind));
                destroy(c, "corrupt frame header");
                return;
            }
            Frame frame;
            bool decoded = false;
            {
                ACE_Message_Block block(p, length);
                block.wr_ptr(length);
                REDO_Message message;
                if (message.decode(block) == 0) {
                    frame.type = message.messageType;
                    frame.major = message.contentType().majorType();
                    frame.minor = message.contentType().minorType();
                    frame.content.assign(message.contentBlock.rd_ptr(), message.contentLength());
                    frame.raw.assign(p, length);
                    decoded = true;
                }
            }
            c.inPos += length;
            if (!decoded) {
                KTS_LOG(LogLevel::Warning,
                        "%s: connection %llu (%s): undecodable frame of %zu bytes skipped",
                        name().c_str(), static_cast<unsigned long long>(c.info.id),
                        portKindName(c.info.kind), length);
                continue;
            }
            guarded("onFrame", [&] { hooks_.onFrame(owner_, c.info, frame); });
            continue;
        }
        if (available < 4) {
            break;
        }
        const std::uint32_t length = readLength(p);
        if (length == 0 || length > kMaxHandshakeText) {
            KTS_LOG(LogLevel::Warning,
                    "%s: connection %llu (%s): handshake text of %u bytes refused, closing",
                    name().c_str(), static_cast<unsigned long long>(c.info.id),
                    portKindName(c.info.kind), length);
            destroy(c, "bad handshake text length");
            return;
        }
        if (available - 4 < length) {
            break;
        }
        const std::string raw(p + 4, length);
        c.inPos += 4 + length;
        handshake(c, raw);
    }
    if (c.inPos == c.in.size()) {
        c.in.clear();
        c.inPos = 0;
        if (c.in.capacity() > (1u << 20)) {
            std::string().swap(c.in);  // after a big frame, give the memory back
        }
    } else if (c.inPos > 0 && (c.inPos >= kReadChunk || c.inPos * 2 > c.in.size())) {
        c.in.erase(0, c.inPos);
        c.inPos = 0;
    }
}

void ServerEngine::Impl::handshake(Conn& c, const std::string& raw) {
    const std::string text = textOf(raw);
    HandshakeStep step;
    step.proceed = false;
    switch (c.phase) {
        case Phase::Login:
            c.info.login = parseLogin(text);
            c.info.login.bytes = raw;
            c.info.loggedIn = true;
            c.phase = Phase::Answer;
            guarded("onLogin", [&] { step = hooks_.onLogin(owner_, c.info); });
            break;
        case Phase::Answer:
            guarded("onAnswer", [&] { step = hooks_.onAnswer(owner_, c.info, raw); });
            if (step.proceed) {
                c.info.authenticated = true;
                c.phase = c.info.kind == PortKind::Control ? Phase::Frames : Phase::Join;
            }
            break;
        case Phase::Join:
            c.info.confId = text;
            guarded("onJoin", [&] { step = hooks_.onJoin(owner_, c.info, text); });
            if (step.proceed) {
                c.info.joined = true;
                c.phase = Phase::Frames;
            }
            break;
        default:
            return;
    }
    if (c.dead) {
        return;
    }
    if (!step.wire.empty() || step.delivery.closeAfter) {
        enqueue(c, std::move(step.wire), step.delivery);
    }
    if (!step.proceed && !c.dead) {
        c.phase = Phase::Discard;
        requestClose(c, "handshake ended");
    }
}

void ServerEngine::Impl::enqueue(Conn& c, std::string bytes, const Delivery& delivery) {
    if (c.dead || c.closing != Closing::No) {
        return;
    }
    bool cut = false;
    if (delivery.truncateAt < bytes.size()) {
        bytes.resize(delivery.truncateAt);
        cut = true;
    }
    if (!bytes.empty()) {
        if (c.queued + bytes.size() > opts_.maxQueuedBytes) {
            KTS_LOG(LogLevel::Warning,
                    "%s: connection %llu (%s): %zu bytes queued for a slow reader, "
                    "disconnecting",
                    name().c_str(), static_cast<unsigned long long>(c.info.id),
                    portKindName(c.info.kind), c.queued + bytes.size());
            destroy(c, "output queue full");
            return;
        }
        c.queued += bytes.size();
        OutItem item;
        item.data = std::move(bytes);
        item.segment = delivery.segmentSize;
        item.gap = delivery.gap;
        item.delay = delivery.delay;
        c.out.push_back(std::move(item));
    }
    if (cut || delivery.closeAfter) {
        requestClose(c, "closed after sending");
    }
    flush(c);
}

void ServerEngine::Impl::flush(Conn& c) {
    if (c.flushing) {
        return;  // a hook called back while we write: the loop below picks it up
    }
    c.flushing = true;
    while (!c.dead && !c.out.empty() && !c.waitingGap) {
        OutItem& item = c.out.front();
        if (item.delay.count() > 0) {
            const std::chrono::milliseconds delay = item.delay;
            item.delay = std::chrono::milliseconds(0);
            c.waitingGap = true;
            wantWrite(c, false);
            reactor_->schedule_timer(&timer_, timerAct(TK_GAP, c.info.id), toTime(delay));
            break;
        }
        const std::size_t remain = item.data.size() - item.offset;
        const std::size_t chunk = item.segment ? std::min(item.segment, remain) : remain;
        const ssize_t n = c.sock.send(item.data.data() + item.offset, chunk, MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (wouldBlock(error)) {
                wantWrite(c, true);
                break;
            }
            destroy(c, std::string("send failed: ") + std::strerror(error));
            break;
        }
        const std::size_t sent = static_cast<std::size_t>(n);
        item.offset += sent;
        c.queued -= sent;
        const std::size_t segment = item.segment;
        const std::chrono::milliseconds gap = item.gap;
        if (item.offset == item.data.size()) {
            c.out.pop_front();
        }
        guarded("onSent", [&] { hooks_.onSent(owner_, c.info, sent); });
        if (sent < chunk) {
            wantWrite(c, true);  // the socket buffer is full
            break;
        }
        if (segment != 0 && gap.count() > 0 && !c.out.empty() && !c.dead) {
            c.waitingGap = true;
            wantWrite(c, false);
            reactor_->schedule_timer(&timer_, timerAct(TK_GAP, c.info.id), toTime(gap));
            break;
        }
    }
    c.flushing = false;
    if (!c.dead && c.out.empty()) {
        wantWrite(c, false);
        if (c.closing == Closing::AfterFlush) {
            beginDrain(c);
        }
    }
}

void ServerEngine::Impl::wantWrite(Conn& c, bool on) {
    if (c.writeWanted == on || c.dead) {
        return;
    }
    c.writeWanted = on;
    reactor_->mask_ops(c.sock.get_handle(), ACE_Event_Handler::WRITE_MASK,
                       on ? ACE_Reactor::ADD_MASK : ACE_Reactor::CLR_MASK);
}

void ServerEngine::Impl::requestClose(Conn& c, const char* reason) {
    if (c.dead || c.closing != Closing::No) {
        return;
    }
    c.closing = Closing::AfterFlush;
    c.reason = reason;
    if (c.phase != Phase::Frames) {
        c.phase = Phase::Discard;
    }
    flush(c);
}

void ServerEngine::Impl::beginDrain(Conn& c) {
    // Half-close and keep reading until the peer closes: closing with unread input
    // would reset the connection and could destroy what we just sent.
    c.closing = Closing::Draining;
    c.sock.close_writer();
    c.drainDeadline = Clock::now() + (shuttingDown_ ? opts_.stopLinger : opts_.closeLinger);
}

void ServerEngine::Impl::destroy(Conn& c, const std::string& reason) {
    if (c.dead) {
        return;
    }
    c.dead = true;
    if (c.reason.empty() || c.closing != Closing::Draining) {
        c.reason = reason;
    }
    const ACE_HANDLE h = c.sock.get_handle();
    reactor_->remove_handler(h, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    c.sock.close();
    byHandle_.erase(h);
    KTS_LOG(LogLevel::Debug, "%s: connection %llu (%s) closed: %s", name().c_str(),
            static_cast<unsigned long long>(c.info.id), portKindName(c.info.kind),
            c.reason.c_str());
    const auto it = conns_.find(c.info.id);
    if (it != conns_.end()) {
        closed_.push_back(std::move(it->second));
        conns_.erase(it);
    }
}

void ServerEngine::Impl::finishDispatch() {
    while (!closed_.empty()) {
        std::vector<std::unique_ptr<Conn>> batch;
        batch.swap(closed_);
        for (auto& c : batch) {
            guarded("onClose", [&] { hooks_.onClose(owner_, c->info, c->reason); });
        }
    }
    if (shuttingDown_ && conns_.empty()) {
        done_ = true;
    }
}

void ServerEngine::Impl::tick() {
    const Clock::time_point now = Clock::now();
    std::vector<Conn*> all;
    all.reserve(conns_.size());
    for (auto& entry : conns_) {
        all.push_back(entry.second.get());
    }
    for (Conn* c : all) {
        if (c->dead) {
            continue;
        }
        if (c->closing == Closing::Draining && now >= c->drainDeadline) {
            destroy(*c, "closed (the peer did not)");
            continue;
        }
        if (opts_.idleTimeout.count() > 0 && c->closing == Closing::No && !c->idleReported &&
            now - c->lastHeard >= opts_.idleTimeout) {
            c->idleReported = true;
            KTS_LOG(LogLevel::Info, "%s: connection %llu (%s) silent for %lld ms", name().c_str(),
                    static_cast<unsigned long long>(c->info.id), portKindName(c->info.kind),
                    static_cast<long long>(opts_.idleTimeout.count()));
            guarded("onIdle", [&] { hooks_.onIdle(owner_, c->info); });
        }
    }
    if (shuttingDown_ && now >= shutdownDeadline_) {
        for (Conn* c : all) {
            destroy(*c, "server stopped");
        }
    }
}

void ServerEngine::Impl::beginShutdown() {
    if (shuttingDown_ || !reactor_) {
        return;
    }
    shuttingDown_ = true;
    shutdownDeadline_ = Clock::now() + opts_.stopLinger;
    closeListeners();
    guarded("onShutdown", [&] { hooks_.onShutdown(owner_); });
    std::vector<Conn*> all;
    for (auto& entry : conns_) {
        all.push_back(entry.second.get());
    }
    for (Conn* c : all) {
        requestClose(*c, "server stopping");
    }
    finishDispatch();
}

// ---- ServerEngine ----

ServerEngine::ServerEngine(ServerHooks& hooks) : impl_(new Impl(*this, hooks)) {}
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
    impl_->post(std::move(fn));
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

}  // namespace ktserver
