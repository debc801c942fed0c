// The event loop every KtSdk server runs on, and the hooks that give it its behaviour.
//
// ServerEngine listens on three consecutive ports (control P, text data P + 1, file data
// P + 2), runs one event-loop thread over non-blocking sockets, and does everything that
// is the same for every server: the length-prefixed handshake texts (login, answer, join),
// REDO framing, bounded output queues, paced or truncated writes, idle detection and
// orderly shutdown. What to answer is asked of a ServerHooks object, always on the loop
// thread. KtServer (the conference server) and TestServer (the scriptable server of the
// tests) are two such hook sets; a host application may write its own.
//
// The loop is epoll's: one process serves clients up to its descriptor limit, and an idle
// connection costs a few hundred bytes (a few KiB with TLS). With a certificate and key
// every port speaks TLS too: the TLS handshake runs on the loop like the rest, inside the
// handshake deadline, and the hooks see the same bytes either way. Nothing here needs ACE
// or OpenSSL headers; link the target ktserver_core.
#ifndef KTSERVER_SERVERENGINE_H
#define KTSERVER_SERVERENGINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ktserver {

using ConnectionId = std::uint64_t;  // never reused within one process

enum class PortKind { Control = 0, Text = 1, File = 2 };
const char* portKindName(PortKind kind);  // "control", "text", "file"

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 4 };
// Process-wide threshold of the server's stderr diagnostics (default Info).
void setLogLevel(LogLevel level);
LogLevel logLevel();

// How queued bytes go out.
struct Delivery {
    std::chrono::milliseconds delay{0};  // pause before the first byte
    std::size_t segmentSize = 0;         // bytes per write; 0 writes everything at once
    std::chrono::milliseconds gap{0};    // pause between two segments
    std::size_t truncateAt = SIZE_MAX;   // send only this many bytes, then close
    bool closeAfter = false;             // close the connection once these bytes are out

    static Delivery whole() { return Delivery(); }
    // One write per `size` bytes, each after a pause of `gap` (sockets run TCP_NODELAY).
    static Delivery inSegments(std::size_t size,
                               std::chrono::milliseconds gap = std::chrono::milliseconds(1));
    static Delivery cutAfter(std::size_t bytes);  // part of the bytes, then close
    // Bytes queued behind these wait too.
    static Delivery delayed(std::chrono::milliseconds delay);
    static Delivery thenClose();
};

// The login text userId||role||serverAddr[||extra].
struct LoginRequest {
    std::string bytes;                // all N bytes as received
    std::string text;                 // up to the first NUL
    std::vector<std::string> fields;  // split at "||"
    std::string userId;
    std::string role;
    std::string serverAddr;
    std::string extra;
    bool wellFormed = false;  // three or four fields and a non-empty userId
};

struct ConnectionInfo {
    ConnectionId id = 0;
    PortKind kind = PortKind::Control;
    std::string peer;  // "host:port" of the client
    bool tls = false;  // the connection speaks TLS (known once its first byte arrived)
    bool loggedIn = false;
    LoginRequest login;
    bool authenticated = false;
    bool joined = false;  // data connections: the join was admitted
    std::string confId;   // data connections: the conference id the client presented
    // Data connections: what the join text held after the conference id's NUL (up to the
    // next NUL), for extensions that a client asks for at its join.
    std::string joinExtra;
};

// One whole, well-formed REDO frame as received.
struct Frame {
    int type = -1;
    std::string major;
    std::string minor;
    std::string content;
    std::string raw;  // the frame's bytes exactly as received, for relaying unchanged
};

// What to send at one step of the handshake, and whether the handshake goes on.
struct HandshakeStep {
    std::string wire;  // bytes to send as they are (length field included); may be empty
    Delivery delivery;
    bool proceed = true;  // false: close once `wire` is out
    // The verdict is not known yet (it waits for another server, say): nothing is sent and
    // the connection's further input waits until ServerEngine::settle gives the step.
    bool later = false;
};

class ServerEngine;
class MemoryBudget;
class ServerMetrics;

// Raises this process's soft limit on open descriptors to its hard limit, so that one
// server takes as many clients as the system allows. For programs, once before start();
// a library never changes the limits of the process it lives in. Returns the soft limit
// now in force (0 when it cannot be read).
std::size_t raiseDescriptorLimit();

// Every call comes on the loop thread, one at a time; none may block. A hook may call
// any ServerEngine method, including for other connections.
class ServerHooks {
  public:
    virtual ~ServerHooks();

    virtual void onOpen(ServerEngine& engine, const ConnectionInfo& conn);
    // The login text arrived (conn.login is filled in). Answer with the login reply.
    virtual HandshakeStep onLogin(ServerEngine& engine, const ConnectionInfo& conn) = 0;
    // The answer to the login reply arrived: all its bytes, exactly as received.
    // Answer with the verdict; proceed means the client is admitted.
    virtual HandshakeStep onAnswer(ServerEngine& engine, const ConnectionInfo& conn,
                                   const std::string& answer) = 0;
    // Data connections, after admission: the client presented conference `confId`.
    virtual HandshakeStep onJoin(ServerEngine& engine, const ConnectionInfo& conn,
                                 const std::string& confId) = 0;
    virtual void onFrame(ServerEngine& engine, const ConnectionInfo& conn, const Frame& frame) = 0;
    // Nothing heard from the client for the idle timeout (reported once per silence).
    // The default closes the connection.
    virtual void onIdle(ServerEngine& engine, const ConnectionInfo& conn);
    // Each successful write to the socket; for servers that count their writes.
    virtual void onSent(ServerEngine& engine, const ConnectionInfo& conn, std::size_t bytes);
    // The connection is gone (socket closed); `reason` is a short text for logs.
    virtual void onClose(ServerEngine& engine, const ConnectionInfo& conn,
                         const std::string& reason);
    // stop() began: the last chance to send (e.g. a shutdown notice). Every connection is
    // closed after its queued bytes are out.
    virtual void onShutdown(ServerEngine& engine);
};

struct EngineOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                    // 0: find a free triple
    std::chrono::milliseconds idleTimeout{0};  // 0: never report idleness
    std::size_t maxQueuedBytes = 8u << 20;     // a slower reader is disconnected
    // What all connections together may hold in input and output buffers. Past it the
    // connections holding the most are disconnected, largest first, until an eighth of the
    // budget is free again: a crowd of readers that never read, each under
    // maxQueuedBytes, cannot take the process's memory. 0: no budget.
    std::size_t memoryBudget = 0;
    std::chrono::milliseconds closeLinger{3000};  // wait for the peer's close after ours
    std::chrono::milliseconds stopLinger{1000};   // how long stop() lets bytes drain
    int receiveBuffer = 0;  // SO_RCVBUF of accepted connections; 0 keeps the system's
    // At this many connections a newcomer takes the place of the oldest connection not
    // yet authenticated, so that a crowd of unfinished handshakes never locks out a login;
    // with none to shed, the newcomer is closed. 0: no cap.
    std::size_t maxConnections = 0;
    // A handshake (login, answer and, on data ports, the join) not finished this long after
    // the connection was accepted closes it. 0: no deadline.
    std::chrono::milliseconds handshakeTimeout{0};
    // Per client address (the host, whatever its port): connections open, and of those the
    // ones still in their handshake. A newcomer past either is closed. 0: no cap.
    std::size_t maxPerAddress = 0;
    std::size_t maxHandshakesPerAddress = 0;
    // The largest frame each kind of connection takes, header included, indexed by
    // PortKind; a larger one closes the connection. 0: anything the framing allows.
    std::size_t maxFrameBytes[3] = {0, 0, 0};
    // The longest handshake text (login, answer, join) taken; 0: the protocol's 64 KiB.
    std::size_t maxHandshakeText = 0;
    // Refused logins, counted per user and per address: after loginFreeFailures of them
    // the verdict of each further refusal waits loginDelay, doubling up to loginMaxDelay.
    // The counts are forgotten after loginForget without a refusal. 0 delay: no throttle.
    std::chrono::milliseconds loginDelay{0};
    std::chrono::milliseconds loginMaxDelay{10000};
    unsigned loginFreeFailures = 3;
    std::chrono::milliseconds loginForget{15 * 60 * 1000};
    // TLS on all three ports: a PEM certificate (the server's first, then its chain) and
    // its private key; both or neither. TLS 1.2 at least; no client certificate is asked.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // With TLS: close a connection whose first byte does not begin a TLS handshake. Without
    // it that byte tells TLS (0x16, a ClientHello) from the plain handshake.
    bool tlsOnly = false;
    // New TLS handshakes one client address may begin per second, in bursts of up to twice
    // that; a ClientHello past it closes its connection before any work. 0: no limit.
    unsigned tlsHandshakesPerSecond = 0;
    // For tests: each TLS record written carries at most this many bytes, so frames
    // arrive split across records. 0: records as large as TLS allows.
    std::size_t tlsRecordBytes = 0;
    std::string name = "server";  // in log lines
};

class ServerEngine {
  public:
    explicit ServerEngine(ServerHooks& hooks);
    ~ServerEngine();  // stops
    ServerEngine(const ServerEngine&) = delete;
    ServerEngine& operator=(const ServerEngine&) = delete;

    // Binds the three ports and starts the loop thread. False (with a reason in *error)
    // when the ports cannot be bound or the server already runs. May be called again
    // after stop().
    bool start(const EngineOptions& options, std::string* error = nullptr);
    // From any thread: sends the hooks' shutdown notices, drains, closes everything and
    // joins the loop thread. Called on the loop thread it only starts the shutdown.
    void stop();
    bool running() const;
    std::uint16_t port() const;  // P; 0 when not started
    std::string address() const;

    // From any thread. Queues bytes for a connection; ignored when it is unknown or closing.
    void send(ConnectionId id, std::string bytes, Delivery delivery = Delivery());
    // Close once the queued bytes are out.
    void close(ConnectionId id);
    // Close now, dropping queued bytes.
    void abort(ConnectionId id);
    // Stops (false) or resumes (true) reading a connection: what the peer sends stays in
    // the kernel, so once the socket buffers are full its writes block. Output goes on.
    void setReading(ConnectionId id, bool reading);
    // Aborts every connection at once. With `away` > 0 the three ports also stop
    // listening (connections are refused) for that long, then listen again on the same
    // port numbers.
    void vanish(std::chrono::milliseconds away = std::chrono::milliseconds(0));
    // Runs fn on the loop thread (dropped when the engine is not running). From another
    // thread, with thousands of posts (or 16 MiB of sends) waiting already, first waits
    // until the loop has taken them, so that a thread faster than the loop goes at its
    // pace; never more than 50 ms, as the poster may hold a lock the loop needs meanwhile.
    void post(std::function<void()> fn);
    // Runs fn on the loop thread once `when` has come (dropped when the engine stops first).
    // A timer cannot be cancelled: fn checks that it still applies.
    void at(std::chrono::steady_clock::time_point when, std::function<void()> fn);
    // The idle timeout of one connection from now on, in place of
    // EngineOptions::idleTimeout (0: never idle); onIdle reports it as for the others.
    void setIdleTimeout(ConnectionId id, std::chrono::milliseconds timeout);
    // From any thread: the step a hook put off with `later`, for the connection waiting
    // on it (ignored when it is gone or waits for nothing). It is taken as if the hook had
    // returned it, and the input that arrived meanwhile is read on.
    void settle(ConnectionId id, HandshakeStep step);
    bool onLoopThread() const;

    // Loop thread only.
    const ConnectionInfo* connection(ConnectionId id) const;
    std::vector<ConnectionId> connections() const;
    // The budget of EngineOptions::memoryBudget, in which every connection's buffers
    // count; a hook set may count what it keeps for its clients there too (an Account of
    // its own, see MemoryBudget.h).
    MemoryBudget& memoryBudget();
    // What the loop counts for operators (connections, refusals, bytes); a hook set adds
    // its own figures there (see Metrics.h). Counting is loop thread only, reading is not.
    ServerMetrics& metrics();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktserver

#endif
