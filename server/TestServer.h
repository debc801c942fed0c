// TestServer: an in-process conference server that a test scripts and inspects.
//
//   ktserver::TestServer server;                 // defaults: admit every login, answer
//   ASSERT_TRUE(server.start());                 // every request with returnValue 0
//   server.setResponse(MT_CREATE_CONF, ktserver::Response::error(4));
//   server.queueLoginReply(ktserver::LoginReply::challenge("n0nce"));
//   ... drive the client at server.address() ...
//   auto text = server.waitForConnection(ktserver::PortKind::Text);   // joined, or nullopt
//   server.sendNotify(*text, 5, "bob");
//   ASSERT_TRUE(server.waitFor([](const ktserver::Recording& r) {
//       return r.count(MT_LOGOUT) == 1; }));
//
// Scripts. Every decision (login reply, verdict, join verdict, the response to each
// request type) is looked up when it is needed: first the queued one-shot entries, oldest
// first, then the standing ones, newest first; each may be limited by a Scope (port kind,
// connection, user). Without a script:
//   - the login reply is CHALLENGE:<random nonce>;
//   - any answer is admitted ("200 OK"), unless accounts were added, in which case the
//     answer must match the reply that was sent (else "403 Forbidden" and close);
//   - every data join is admitted;
//   - every control frame except NOOP and LOGOUT is answered with type + 1, its reqId,
//     returnValue 0 and plausible members: Create Conference a confId "conf-1", "conf-2"...,
//     List Participant an empty list, Create Stream {id "stream-N", the requested type and
//     dir}. Data frames are only recorded.
//
// Recording. Everything received is recorded per connection and in one ordered event
// list, under a lock; waitFor() blocks on a condition variable signalled at every record,
// so tests wait for events with a deadline and never sleep. The predicate runs with the
// lock held: it must only read the Recording it is given.
//
// Faults. Besides what the scripts do (Response::stalled() never answers, a Delivery
// trickles, delays or cuts a reply short, Response::error refuses, send() pushes any
// bytes, e.g. frame::corruptHeader()):
//   - stopReading(id) leaves what the client sends unread, so once the socket buffers are
//     full (setReceiveBuffer makes the server's small) the client's writes block;
//     resumeReading(id) reads on;
//   - vanish() aborts every connection at once; vanish(away) also refuses connections
//     for that long, then accepts again on the same ports ("comes back").
// Under a very short keep-alive, setRecorded(MT_NOOP, false) keeps the recording small.
//
// Every method may be called from any thread. Link the target ktserver_core.
#ifndef KTSERVER_TESTSERVER_H
#define KTSERVER_TESTSERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerEngine.h"
#include "Wire.h"

namespace ktserver {

// Which connections a script entry applies to; empty members match everything.
struct Scope {
    std::optional<PortKind> port;
    std::optional<ConnectionId> connection;
    std::optional<std::string> user;

    static Scope any() { return Scope(); }
    static Scope on(PortKind kind);
    static Scope of(ConnectionId id);
    static Scope forUser(const std::string& userId);
};

struct LoginReply {
    enum class Kind { RandomChallenge, Wire };
    Kind kind = Kind::RandomChallenge;
    std::string wire;  // Kind::Wire: the bytes sent, length field included
    Delivery delivery;

    static LoginReply randomChallenge();
    static LoginReply challenge(const std::string& nonce);    // CHALLENGE:<nonce>
    static LoginReply temporary();                            // TEMPORARY:
    static LoginReply redirect(const std::string& hostPort);  // REDIRECTION:..., then close
    static LoginReply text(const std::string& text);          // any text
    static LoginReply empty();                                // a zero-length text
    // A length field announcing `length` bytes, followed by `bytes` only.
    static LoginReply announce(std::uint32_t length, const std::string& bytes = "");
    static LoginReply raw(const std::string& wire);  // bytes exactly
    static LoginReply none();                        // send nothing, wait
    LoginReply& with(const Delivery& how);
};

// A verdict after the answer, or after the join.
struct Verdict {
    std::string wire;
    bool admit = true;  // whether the server goes on with the connection
    Delivery delivery;

    static Verdict ok();  // "200 OK"
    static Verdict refuse(const std::string& text = "403 Forbidden");
    // Any text; the server goes on exactly when the client would ("200 OK" up to a NUL).
    static Verdict text(const std::string& text);
    static Verdict raw(const std::string& wire, bool admit);
    Verdict& with(const Delivery& how);
};

struct ParticipantEntry {
    std::string partId;
    std::vector<std::string> roles;
};

struct StreamRecord {
    std::string id;
    std::string type;
    std::string dir;
};

// The answer to one control request.
struct Response {
    int returnValue = 0;
    std::optional<std::string> confId;                          // default for Create: fresh
    std::optional<std::vector<ParticipantEntry>> participants;  // default for List: []
    enum class StreamField { Default, None, Given };
    StreamField streamField = StreamField::Default;  // Default: fresh, if rv 0
    StreamRecord stream;
    std::string extraJson;                  // a JSON object whose members are added
    std::optional<std::string> rawContent;  // the content verbatim instead of JSON
    std::optional<int> type;                // default: request type + 1
    std::optional<std::string> reqId;       // default: the request's
    bool stall = false;                     // never answer
    Delivery delivery;
    std::string packedAfter;  // bytes written in the same write, after it

    static Response ok();
    static Response error(int returnValue);
    static Response raw(const std::string& content);
    static Response stalled();
    Response& withConfId(const std::string& id);
    Response& withParticipants(const std::vector<ParticipantEntry>& list);
    Response& withStream(const StreamRecord& record);
    Response& withoutStream();
    Response& withExtra(const std::string& jsonObject);
    Response& withType(int type);
    Response& withReqId(const std::string& reqId);
    Response& with(const Delivery& how);
    Response& packWith(const std::string& bytes);
};

struct FrameRecord {
    ConnectionId connection = 0;
    PortKind port = PortKind::Control;
    int type = -1;
    std::string major;
    std::string minor;
    std::string content;
    bool hasReqId = false;  // the content is a JSON object with a string reqId
    std::string reqId;
};

struct ConnectionRecord {
    ConnectionId id = 0;
    PortKind port = PortKind::Control;
    std::string peer;

    bool loginReceived = false;
    LoginRequest login;          // bytes, text (up to NUL), fields, userId, role, serverAddr, extra
    std::string loginReplySent;  // the wire bytes sent back

    bool answerReceived = false;
    std::string answer;  // all N bytes as received (a client's is 43, ending in NUL)
    bool authenticated = false;

    bool joinReceived = false;
    std::string joinConfId;
    bool joined = false;

    std::vector<FrameRecord> frames;  // every frame, NOOP and LOGOUT included
    std::size_t bytesSent = 0;
    std::size_t writes = 0;  // successful socket writes

    bool closed = false;
    std::string closeReason;

    std::size_t count(int type) const;
    const FrameRecord* lastFrame(int type) const;  // null when none
};

struct Event {
    enum class Kind { Opened, Login, Answer, Authenticated, Join, Joined, Frame, Closed };
    std::uint64_t seq = 0;
    Kind kind = Kind::Opened;
    ConnectionId connection = 0;
    int frameType = -1;  // Kind::Frame
};

struct Recording {
    std::vector<ConnectionRecord> connections;  // in the order they were accepted
    std::vector<FrameRecord> frames;            // of every connection, in arrival order
    std::vector<Event> events;

    const ConnectionRecord* find(ConnectionId id) const;
    // The index-th connection of that port kind (in accept order); null when fewer.
    const ConnectionRecord* nth(PortKind kind, std::size_t index = 0) const;
    std::size_t countConnections(PortKind kind) const;
    std::size_t count(int frameType) const;  // over all connections
    const FrameRecord* lastFrame(int frameType) const;
};

class TestServer {
  public:
    enum class Stage { Opened, LoggedIn, Authenticated, Ready };  // Ready: admitted, joined

    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Before start(): idle timeout (0 = never; on expiry a data connection gets NOTIFY 2
    // "connection timeout" and is closed), output bound per connection (default 64 MiB).
    void setIdleTimeout(std::chrono::milliseconds timeout);
    void setMaxQueuedBytes(std::size_t bytes);
    void setReceiveBuffer(std::size_t bytes);  // SO_RCVBUF of accepted connections
    // A connection whose handshake (TLS included) is not done this long after it was
    // accepted is closed with the reason "handshake deadline" (default 0: never).
    void setHandshakeTimeout(std::chrono::milliseconds timeout);
    // TLS on all three ports with this PEM certificate (chain) and key; tlsOnly closes
    // plain clients, otherwise both are served. recordBytes > 0 caps the bytes of each
    // TLS record written, so frames arrive split across records.
    void setTls(const std::string& certFile, const std::string& keyFile, bool tlsOnly = false,
                std::size_t recordBytes = 0);

    bool start(std::uint16_t port = 0, const std::string& address = "127.0.0.1",
               std::string* error = nullptr);
    void stop();
    std::uint16_t port() const;   // the control port P
    std::string address() const;  // "127.0.0.1:P"

    // Accounts make the server check answers (see above). Temporary users answer
    // TEMPORARY: and are checked against H(userId).
    void addAccount(const std::string& userId, const std::string& password);
    void addTemporaryUser(const std::string& userId);

    void setLoginReply(const LoginReply& reply, const Scope& scope = Scope());
    void queueLoginReply(const LoginReply& reply, const Scope& scope = Scope());
    void setVerdict(const Verdict& verdict, const Scope& scope = Scope());
    void queueVerdict(const Verdict& verdict, const Scope& scope = Scope());
    void setJoinVerdict(const Verdict& verdict, const Scope& scope = Scope());
    void queueJoinVerdict(const Verdict& verdict, const Scope& scope = Scope());
    void setResponse(int requestType, const Response& response, const Scope& scope = Scope());
    void queueResponse(int requestType, const Response& response, const Scope& scope = Scope());
    void clearScripts();
    // Frames of that type are still handled but no longer recorded (default: all are).
    void setRecorded(int frameType, bool recorded);

    // Pushes to one connection. Bytes queued by one thread go out in call order.
    void send(ConnectionId id, const std::string& bytes, const Delivery& how = Delivery());
    void sendText(ConnectionId id, const std::string& sender, const std::string& body,
                  const Delivery& how = Delivery());
    void sendTyping(ConnectionId id, const std::string& sender, const Delivery& how = Delivery());
    void sendNotify(ConnectionId id, int code, const std::string& param,
                    const Delivery& how = Delivery());
    void sendFileBlock(ConnectionId id, const std::string& bytes, const Delivery& how = Delivery());
    void close(ConnectionId id);  // after what is queued
    void abort(ConnectionId id);  // now
    void stopReading(ConnectionId id);
    void resumeReading(ConnectionId id);
    void vanish(std::chrono::milliseconds away = std::chrono::milliseconds(0));

    Recording recording() const;  // a copy
    bool waitFor(const std::function<bool(const Recording&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The index-th connection of that kind to reach the stage; nullopt on time-out.
    std::optional<ConnectionId> waitForConnection(
        PortKind kind, Stage stage = Stage::Ready, std::size_t index = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The index-th frame of that type (on one connection, or on any); nullopt on time-out.
    std::optional<FrameRecord> waitForFrame(
        int type, std::optional<ConnectionId> on = std::nullopt, std::size_t index = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections (of that kind) that reached the stage and are not closed, in accept order.
    std::vector<ConnectionId> openConnections(std::optional<PortKind> kind = std::nullopt,
                                              Stage stage = Stage::Opened) const;
    bool waitForClose(ConnectionId id,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktserver

#endif
