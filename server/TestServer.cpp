/*
 * Runs a scriptable server for tests: callers set replies and verdicts in advance, and the loop
 * thread consults them while clients connect. A connection passes through open, login, answer and,
 * where one happens, join, and then sends frames; at each hook a matching scripted rule is taken,
 * or a built-in default is used. Each hook also updates a recording of connections, frames and
 * events and wakes waiting threads, so tests can block until something has happened. Scripts and
 * options sit behind one mutex and the recording behind another. Options must be set before
 * start(), which hands the engine a copy of them.
 */
#include "TestServer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "REDO_Message.h"
#include "ServerLog.h"

namespace ktserver {

// ---- script values ----

Scope Scope::on(PortKind kind) {
    Scope s;
    s.port = kind;
    return s;
}

Scope Scope::of(ConnectionId id) {
    Scope s;
    s.connection = id;
    return s;
}

Scope Scope::forUser(const std::string& userId) {
    Scope s;
    s.user = userId;
    return s;
}

// No nonce is chosen here. onLogin draws a fresh one whenever it meets a reply of kind
// RandomChallenge, so one standing rule can serve many logins without repeating a stored nonce.
LoginReply LoginReply::randomChallenge() {
    return LoginReply();
}

LoginReply LoginReply::challenge(const std::string& nonce) {
    return raw(textMessage("CHALLENGE:" + nonce));
}

LoginReply LoginReply::temporary() {
    return raw(textMessage("TEMPORARY:"));
}

// Setting closeAfter also ends the handshake, because onLogin only lets a connection proceed when
// its reply does not close it.
LoginReply LoginReply::redirect(const std::string& hostPort) {
    LoginReply reply = raw(textMessage("REDIRECTION:" + hostPort));
    reply.delivery.closeAfter = true;
    return reply;
}

LoginReply LoginReply::text(const std::string& text) {
    return raw(textMessage(text));
}

// Sends a length field that announces zero bytes and nothing after it, whereas none() has no bytes
// at all on the wire.
LoginReply LoginReply::empty() {
    return raw(lengthField(0));
}

// The length is sent as given and is not compared with bytes.size(), so announce(100, "abc")
// promises 100 bytes and supplies three.
LoginReply LoginReply::announce(std::uint32_t length, const std::string& bytes) {
    return raw(lengthField(length) + bytes);
}

// Kind::Wire makes onLogin send these bytes unchanged, so the caller must include the length field
// where one is wanted.
LoginReply LoginReply::raw(const std::string& wire) {
    LoginReply reply;
    reply.kind = Kind::Wire;
    reply.wire = wire;
    return reply;
}

LoginReply LoginReply::none() {
    return raw(std::string());
}

// Replaces the whole delivery instead of merging it. Applied to redirect(), it drops closeAfter
// unless the new delivery sets it too.
LoginReply& LoginReply::with(const Delivery& how) {
    delivery = how;
    return *this;
}

Verdict Verdict::ok() {
    return text("200 OK");
}

// Does not admit the client whatever the text says, so even refuse("200 OK") keeps it out; text()
// derives admission from the wording instead.
Verdict Verdict::refuse(const std::string& text) {
    return raw(textMessage(text), false);
}

Verdict Verdict::text(const std::string& text) {
    return raw(textMessage(text), admits(text));
}

// What the client is told and whether it is let in are independent here, so a test can make the
// two disagree.
Verdict Verdict::raw(const std::string& wire, bool admit) {
    Verdict v;
    v.wire = wire;
    v.admit = admit;
    return v;
}

Verdict& Verdict::with(const Delivery& how) {
    delivery = how;
    return *this;
}

Response Response::ok() {
    return Response();
}

Response Response::error(int value) {
    Response r;
    r.returnValue = value;
    return r;
}

// responseContent returns this string as it stands, so the conference id, participants, stream,
// extras, request id and return value have no effect. The frame type, delivery and packed bytes
// still apply.
Response Response::raw(const std::string& content) {
    Response r;
    r.rawContent = content;
    return r;
}

// The request is recorded and a queued rule is used up as usual, but onFrame returns before it
// builds or sends a reply.
Response Response::stalled() {
    Response r;
    r.stall = true;
    return r;
}

Response& Response::withConfId(const std::string& id) {
    confId = id;
    return *this;
}

Response& Response::withParticipants(const std::vector<ParticipantEntry>& list) {
    participants = list;
    return *this;
}

// A given stream is written for any request type and even beside a non-zero return value, unlike
// the automatic echo for MT_CREATE_STREAM.
Response& Response::withStream(const StreamRecord& record) {
    streamField = StreamField::Given;
    stream = record;
    return *this;
}

// Suppresses the automatic stream echo, so a successful MT_CREATE_STREAM reply can go out without
// a stream member.
Response& Response::withoutStream() {
    streamField = StreamField::None;
    return *this;
}

// Must be the text of a JSON object. A second call replaces the first, and the members are merged
// last, so they override the built ones.
Response& Response::withExtra(const std::string& jsonObject) {
    extraJson = jsonObject;
    return *this;
}

Response& Response::withType(int t) {
    type = t;
    return *this;
}

Response& Response::withReqId(const std::string& id) {
    reqId = id;
    return *this;
}

Response& Response::with(const Delivery& how) {
    delivery = how;
    return *this;
}

// Appends, so repeated calls add up. The bytes follow the encoded response within the same engine
// send.
Response& Response::packWith(const std::string& bytes) {
    packedAfter += bytes;
    return *this;
}

// ---- recording queries ----

namespace {

std::size_t countOf(const std::vector<FrameRecord>& frames, int type) {
    std::size_t n = 0;
    for (const FrameRecord& f : frames) {
        n += f.type == type ? 1 : 0;
    }
    return n;
}

// The pointer refers into the vector and becomes dangling once that vector grows or is destroyed;
// null means no frame of this type.
const FrameRecord* lastOf(const std::vector<FrameRecord>& frames, int type) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->type == type) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

std::size_t ConnectionRecord::count(int type) const {
    return countOf(frames, type);
}

const FrameRecord* ConnectionRecord::lastFrame(int type) const {
    return lastOf(frames, type);
}

// The result points into this Recording. TestServer::recording() returns a copy, so keep that copy
// in a variable for as long as the pointer is used.
const ConnectionRecord* Recording::find(ConnectionId id) const {
    for (const ConnectionRecord& c : connections) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

const ConnectionRecord* Recording::nth(PortKind kind, std::size_t index) const {
    for (const ConnectionRecord& c : connections) {
        // The short circuit means index drops only on a connection of the right kind. With index
        // 1, the first match lowers it to 0 and the second match is returned.
        if (c.port == kind && index-- == 0) {
            return &c;
        }
    }
    return nullptr;
}

std::size_t Recording::countConnections(PortKind kind) const {
    std::size_t n = 0;
    for (const ConnectionRecord& c : connections) {
        n += c.port == kind ? 1 : 0;
    }
    return n;
}

std::size_t Recording::count(int frameType) const {
    return countOf(frames, frameType);
}

const FrameRecord* Recording::lastFrame(int frameType) const {
    return lastOf(frames, frameType);
}

// ---- the server ----

namespace {

using Json = nlohmann::json;
using OutJson = nlohmann::ordered_json;

// Tests whether two scopes are written identically, unset fields included. It decides which
// standing rule to replace, while matches() decides whether a rule applies to a connection.
bool sameScope(const Scope& a, const Scope& b) {
    return a.port == b.port && a.connection == b.connection && a.user == b.user;
}

// An unset field accepts any connection, and the fields that are set must all agree. An empty
// Scope therefore matches everything.
bool matches(const Scope& s, const ConnectionInfo& c) {
    return (!s.port || *s.port == c.kind) && (!s.connection || *s.connection == c.id) &&
           (!s.user || *s.user == c.login.userId);
}

// Holds scripted values in two tiers: queued ones are used once, in order, and standing ones serve
// again and again. It does no locking itself; Impl calls it with scriptMutex_ held.
template <class T>
class Rules {
  public:
    void set(const T& value, const Scope& scope) {
        for (Entry& e : standing_) {
            if (sameScope(e.scope, scope)) {
                // Replacing in place keeps the rule's original position. After a broad rule, a
                // narrow one and then the broad scope again, the narrow rule is still newer and
                // still wins.
                e.value = value;
                return;
            }
        }
        standing_.push_back(Entry{value, scope});
    }
    void queue(const T& value, const Scope& scope) { queued_.push_back(Entry{value, scope}); }
    // Queued entries go before standing ones. An entry that does not match stays queued for a
    // later connection and does not block those behind it.
    std::optional<T> take(const ConnectionInfo& conn) {
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (matches(it->scope, conn)) {
                // Copied out first, since erase destroys the entry and invalidates the iterator.
                T value = it->value;
                queued_.erase(it);
                return value;
            }
        }
        // Newest first, so a narrower rule set after a broad one wins.
        for (auto it = standing_.rbegin(); it != standing_.rend(); ++it) {
            if (matches(it->scope, conn)) {
                return it->value;
            }
        }
        // Nothing matched, so the caller falls back to its own default.
        return std::nullopt;
    }
    void clear() {
        queued_.clear();
        standing_.clear();
    }

  private:
    struct Entry {
        T value;
        Scope scope;
    };
    std::deque<Entry> queued_;
    std::vector<Entry> standing_;
};

// The text of a handshake message we built: after the length field, up to a NUL.
std::string sentText(const std::string& wire) {
    // Scripted wires can be shorter than the length field, and substr(4) would throw on fewer than
    // four bytes; those count as empty text.
    return wire.size() < 4 ? std::string() : textOf(wire.substr(4));
}

OutJson participantsJson(const std::vector<ParticipantEntry>& list) {
    OutJson out = OutJson::array();
    for (const ParticipantEntry& p : list) {
        out.push_back(OutJson{{"partId", p.partId}, {"roles", p.roles}});
    }
    return out;
}

HandshakeStep stepOf(const Verdict& verdict) {
    HandshakeStep step;
    step.wire = verdict.wire;
    step.delivery = verdict.delivery;
    step.proceed = verdict.admit;
    return step;
}

// Tells whether a connection has passed a stage, even if it has closed since. A control connection
// is ready once authenticated, while other kinds must also have joined.
bool reached(const ConnectionRecord& c, TestServer::Stage stage) {
    switch (stage) {
        case TestServer::Stage::Opened:
            return true;
        case TestServer::Stage::LoggedIn:
            return c.loginReceived;
        case TestServer::Stage::Authenticated:
            return c.authenticated;
        case TestServer::Stage::Ready:
            return c.port == PortKind::Control ? c.authenticated : c.joined;
    }
    return false;
}

}  // namespace

// Holds the server's state and implements the engine's hooks. Hooks run on the loop thread while
// tests call in from their own, hence the two mutexes. The code here never takes one while holding
// the other, which rules out a lock-order deadlock between them; keep it that way.
class TestServer::Impl : public ServerHooks {
  public:
    Impl() : engine_(*this) {
        options_.name = "test server";
        // 64u << 20 is 67,108,864 bytes, or 64 MiB; setMaxQueuedBytes replaces it.
        options_.maxQueuedBytes = 64u << 20;
        options_.stopLinger = std::chrono::milliseconds(500);
    }
    // engine_ is declared first and so destroyed last. Without this stop, hooks could still run
    // while the maps and mutexes they use are being torn down.
    ~Impl() override { engine_.stop(); }

    // ServerHooks, on the loop thread.
    void onOpen(ServerEngine&, const ConnectionInfo& conn) override;
    HandshakeStep onLogin(ServerEngine&, const ConnectionInfo& conn) override;
    HandshakeStep onAnswer(ServerEngine&, const ConnectionInfo& conn,
                           const std::string& answer) override;
    HandshakeStep onJoin(ServerEngine&, const ConnectionInfo& conn,
                         const std::string& confId) override;
    void onFrame(ServerEngine&, const ConnectionInfo& conn, const Frame& frame) override;
    void onIdle(ServerEngine&, const ConnectionInfo& conn) override;
    void onSent(ServerEngine&, const ConnectionInfo& conn, std::size_t bytes) override;
    void onClose(ServerEngine&, const ConnectionInfo& conn, const std::string& reason) override;

    bool verify(const ConnectionInfo& conn, const std::string& answer);
    std::string responseContent(const Frame& request, const FrameRecord& seen,
                                const Response& response);

    // Runs f on the connection's record with the record lock held, then wakes waiters.
    template <class F>
    void record(ConnectionId id, Event::Kind kind, F&& f, int frameType = -1) {
        {
            // Not recursive, so f must not call record() or anything else that locks recordMutex_.
            std::lock_guard<std::mutex> lock(recordMutex_);
            const auto it = index_.find(id);
            if (it == index_.end()) {
                return;
            }
            // The index is looked up afresh each time because onOpen's push_back may move the
            // records; a stored pointer could dangle.
            f(recording_.connections[it->second]);
            Event e;
            // One counter numbers the events of all connections, so seq gives their overall order,
            // starting at 1.
            e.seq = ++seq_;
            e.kind = kind;
            e.connection = id;
            e.frameType = frameType;
            recording_.events.push_back(e);
        }
        // Notifying after the lock is released lets a woken thread take the mutex without first
        // waiting for this one.
        recordChanged_.notify_all();
    }

    ServerEngine engine_;
    EngineOptions options_;  // guarded by scriptMutex_

    // Guards the members down to streamCounter_, as well as options_.
    std::mutex scriptMutex_;
    Rules<LoginReply> loginReplies_;
    Rules<Verdict> verdicts_;
    Rules<Verdict> joinVerdicts_;
    std::map<int, Rules<Response>> responses_;
    std::map<std::string, std::string> accounts_;
    std::set<std::string> temporaryUsers_;
    std::set<int> unrecorded_;  // frame types left out of the recording
    // Raised before use, so the first automatic id is "conf-1". clearScripts() does not reset it,
    // so ids do not repeat within one server.
    unsigned confCounter_ = 0;
    unsigned streamCounter_ = 0;

    // Guards recording_, index_ and seq_. It is mutable because the const queries and waits must
    // lock it.
    mutable std::mutex recordMutex_;
    mutable std::condition_variable recordChanged_;
    Recording recording_;
    // Maps a connection id to its position in recording_.connections. Entries outlive the close,
    // and records are never removed, so positions stay valid.
    std::map<ConnectionId, std::size_t> index_;
    std::uint64_t seq_ = 0;

    // Loop thread only: the login reply text each connection was sent.
    std::map<ConnectionId, std::string> replySent_;
};

// Writes its event by hand, since record() ignores an id that is not yet in index_.
void TestServer::Impl::onOpen(ServerEngine&, const ConnectionInfo& conn) {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        ConnectionRecord c;
        c.id = conn.id;
        c.port = conn.kind;
        c.peer = conn.peer;
        // Must come before push_back: the size at this moment is the position the new record will
        // get.
        index_[conn.id] = recording_.connections.size();
        recording_.connections.push_back(c);
        Event e;
        e.seq = ++seq_;
        e.kind = Event::Kind::Opened;
        e.connection = conn.id;
        recording_.events.push_back(e);
    }
    recordChanged_.notify_all();
}

// Picks the login reply, remembers its text for verify() and records the login, all before the
// engine gets the step to send.
HandshakeStep TestServer::Impl::onLogin(ServerEngine&, const ConnectionInfo& conn) {
    std::optional<LoginReply> scripted;
    {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        scripted = loginReplies_.take(conn);
    }
    const LoginReply reply = scripted ? *scripted : LoginReply::randomChallenge();
    HandshakeStep step;
    step.wire = reply.kind == LoginReply::Kind::RandomChallenge
                    ? textMessage("CHALLENGE:" + randomNonce())
                    : reply.wire;
    step.delivery = reply.delivery;
    // A reply that closes the connection leaves no room for an answer, so the handshake stops
    // here.
    step.proceed = !reply.delivery.closeAfter;
    // Taken from the bytes actually chosen, so verify() checks against the same nonce whether it
    // was random or scripted.
    replySent_[conn.id] = sentText(step.wire);
    record(conn.id, Event::Kind::Login, [&](ConnectionRecord& c) {
        c.loginReceived = true;
        c.login = conn.login;
        c.loginReplySent = step.wire;
    });
    return step;
}

// Computes the answer that fits the reply this connection was sent and compares the two. Any other
// reply kind, such as a redirection, or an unknown user fails.
bool TestServer::Impl::verify(const ConnectionInfo& conn, const std::string& answer) {
    const LoginReplyKind sent = classifyLoginReply(replySent_[conn.id]);
    const std::string& user = conn.login.userId;
    std::string expected;
    // Held to the end, because account points into accounts_, which other threads can change.
    std::lock_guard<std::mutex> lock(scriptMutex_);
    const auto account = accounts_.find(user);
    if (sent.kind == LoginReplyKind::Challenge && account != accounts_.end()) {
        // For user "ann" with password "pw" and nonce "n1", the digest is taken over "ann:pw:n1".
        expected = "CHALLENGE:" + md5Hex(user + ":" + account->second + ":" + sent.value);
    } else if (sent.kind == LoginReplyKind::Temporary &&
               (temporaryUsers_.count(user) != 0 || account != accounts_.end())) {
        // No password takes part here, and a user with an ordinary account is accepted as well as
        // a temporary one.
        expected = "TEMPORARY:" + md5Hex(user);
    } else {
        return false;
    }
    return sameSecret(textOf(answer), expected);
}

// A scripted verdict wins outright and skips verify(). Without one the answer is checked, but only
// if some account or temporary user exists; otherwise every answer is admitted.
HandshakeStep TestServer::Impl::onAnswer(ServerEngine&, const ConnectionInfo& conn,
                                         const std::string& answer) {
    std::optional<Verdict> scripted;
    bool checking = false;
    {
        // The lock must end with this block: verify() locks the same mutex, and holding it across
        // that call would deadlock.
        std::lock_guard<std::mutex> lock(scriptMutex_);
        scripted = verdicts_.take(conn);
        checking = !accounts_.empty() || !temporaryUsers_.empty();
    }
    Verdict verdict = Verdict::ok();
    if (scripted) {
        verdict = *scripted;
    } else if (checking && !verify(conn, answer)) {
        verdict = Verdict::refuse();
    }
    record(conn.id, Event::Kind::Answer, [&](ConnectionRecord& c) {
        c.answerReceived = true;
        c.answer = answer;
    });
    if (verdict.admit) {
        // Recorded as a second event after Answer and before the verdict is handed to the engine,
        // so a waiter can see the connection authenticated before the client has read the reply.
        record(conn.id, Event::Kind::Authenticated,
               [](ConnectionRecord& c) { c.authenticated = true; });
    }
    return stepOf(verdict);
}

// Unscripted joins are admitted whatever conference id they name; the id is only recorded for the
// test to inspect.
HandshakeStep TestServer::Impl::onJoin(ServerEngine&, const ConnectionInfo& conn,
                                       const std::string& confId) {
    std::optional<Verdict> scripted;
    {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        scripted = joinVerdicts_.take(conn);
    }
    const Verdict verdict = scripted ? *scripted : Verdict::ok();
    record(conn.id, Event::Kind::Join, [&](ConnectionRecord& c) {
        c.joinReceived = true;
        c.joinConfId = confId;
    });
    if (verdict.admit) {
        record(conn.id, Event::Kind::Joined, [](ConnectionRecord& c) { c.joined = true; });
    }
    return stepOf(verdict);
}

// Builds the JSON body of a reply. Explicitly scripted fields come first, then defaults that
// depend on the request type and apply only when the return value is 0, and last the extra
// members.
std::string TestServer::Impl::responseContent(const Frame& request, const FrameRecord& seen,
                                              const Response& response) {
    if (response.rawContent) {
        return *response.rawContent;
    }
    const int rv = response.returnValue;
    OutJson out = OutJson::object();
    // Echoes the request's id so the client can pair the reply with it; this is an empty string if
    // the request carried no string reqId.
    out["reqId"] = response.reqId ? *response.reqId : seen.reqId;
    out["returnValue"] = rv;
    if (response.confId) {
        out["confId"] = *response.confId;
    } else if (request.type == MT_CREATE_CONF && rv == 0) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        out["confId"] = "conf-" + std::to_string(++confCounter_);
    }
    if (response.participants) {
        out["participants"] = participantsJson(*response.participants);
    } else if (request.type == MT_LIST_PARTICIPANT && rv == 0) {
        // A successful list always carries the member, so an unscripted reply has an empty array
        // instead of a missing key.
        out["participants"] = OutJson::array();
    }
    if (response.streamField == Response::StreamField::Given) {
        out["stream"] = OutJson{{"id", response.stream.id},
                                {"type", response.stream.type},
                                {"dir", response.stream.dir}};
    } else if (response.streamField == Response::StreamField::Default &&
               request.type == MT_CREATE_STREAM && rv == 0) {
        // The requested type and direction, echoed with a fresh id.
        std::string type;
        std::string dir;
        // With exceptions turned off, bad JSON yields a discarded value that fails is_object(), so
        // type and dir stay empty and the reply still goes out.
        const Json req = Json::parse(request.content, nullptr, false);
        if (req.is_object() && req.contains("stream") && req["stream"].is_object()) {
            const Json& s = req["stream"];
            type = s.contains("type") && s["type"].is_string() ? s["type"].get<std::string>()
                                                               : std::string();
            dir = s.contains("dir") && s["dir"].is_string() ? s["dir"].get<std::string>()
                                                            : std::string();
        }
        unsigned id = 0;
        {
            // Locked only to draw the number, as the parsing above needs no shared state.
            std::lock_guard<std::mutex> lock(scriptMutex_);
            id = ++streamCounter_;
        }
        out["stream"] =
            OutJson{{"id", "stream-" + std::to_string(id)}, {"type", type}, {"dir", dir}};
    }
    if (!response.extraJson.empty()) {
        const OutJson extra = OutJson::parse(response.extraJson, nullptr, false);
        if (extra.is_object()) {
            for (auto it = extra.begin(); it != extra.end(); ++it) {
                // Overwrites a member of the same name: extras of {"returnValue": 7} change the
                // value sent, but the choices above were already made with the original one.
                out[it.key()] = it.value();
            }
        } else {
            // The extras are dropped with a warning and the rest of the response is still sent.
            KTS_LOG(LogLevel::Warning, "test server: extra members are not a JSON object: %s",
                    response.extraJson.c_str());
        }
    }
    // The replace handler substitutes invalid UTF-8, where the default one would throw on the loop
    // thread. The -1 indent keeps the output on one line.
    return out.dump(-1, ' ', false, OutJson::error_handler_t::replace);
}

// Records the frame, then answers it if it is a control request. Recording comes first, so stalled
// requests and frames that get no answer still show up.
void TestServer::Impl::onFrame(ServerEngine& engine, const ConnectionInfo& conn,
                               const Frame& frame) {
    FrameRecord seen;
    seen.connection = conn.id;
    seen.port = conn.kind;
    seen.type = frame.type;
    seen.major = frame.major;
    seen.minor = frame.minor;
    seen.content = frame.content;
    // Only a frame without a major type is parsed as JSON in search of a request id.
    if (frame.major.empty()) {
        const Json content = Json::parse(frame.content, nullptr, false);
        if (content.is_object()) {
            const auto it = content.find("reqId");
            if (it != content.end() && it->is_string()) {
                seen.hasReqId = true;
                seen.reqId = it->get<std::string>();
            }
        }
    }
    bool recorded = true;
    {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        // Affects the recording only; an unrecorded request is still answered below.
        recorded = unrecorded_.count(frame.type) == 0;
    }
    if (recorded) {
        record(
            conn.id, Event::Kind::Frame,
            [&](ConnectionRecord& c) {
                // The per-connection list and the overall list receive the same frame under one
                // lock, so a reader never sees them differ.
                c.frames.push_back(seen);
                recording_.frames.push_back(seen);
            },
            frame.type);
    }

    // Only control connections get automatic replies, and MT_NOOP and MT_LOGOUT get none even
    // there, so rules set for those two types are never consulted.
    if (conn.kind != PortKind::Control || frame.type == MT_NOOP || frame.type == MT_LOGOUT) {
        return;
    }
    std::optional<Response> scripted;
    {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        // Uses find because operator[] would add an empty rule set for each frame type a client
        // happens to send.
        const auto it = responses_.find(frame.type);
        if (it != responses_.end()) {
            scripted = it->second.take(conn);
        }
    }
    const Response response = scripted ? *scripted : Response::ok();
    if (response.stall) {
        return;
    }
    // Unless scripted, the reply's type is the request's plus one, so a request of type 10 is
    // answered with type 11.
    const int type = response.type ? *response.type : frame.type + 1;
    std::string wire = frame::encode(type, responseContent(frame, seen, response));
    wire += response.packedAfter;
    engine.send(conn.id, std::move(wire), response.delivery);
}

// A joined connection that is not a control one is told of the timeout and closed once that is
// sent; any other is closed without a message.
void TestServer::Impl::onIdle(ServerEngine& engine, const ConnectionInfo& conn) {
    if (conn.kind != PortKind::Control && conn.joined) {
        engine.send(conn.id, frame::notify(2, "connection timeout"), Delivery::thenClose());
    } else {
        engine.close(conn.id);
    }
}

// Locks directly instead of using record(), which would add an event for every write. Waiters are
// still woken, so a test can wait on bytesSent or writes.
void TestServer::Impl::onSent(ServerEngine&, const ConnectionInfo& conn, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        const auto it = index_.find(conn.id);
        if (it == index_.end()) {
            return;
        }
        ConnectionRecord& c = recording_.connections[it->second];
        c.bytesSent += bytes;
        ++c.writes;
    }
    recordChanged_.notify_all();
}

void TestServer::Impl::onClose(ServerEngine&, const ConnectionInfo& conn,
                               const std::string& reason) {
    // Only the reply text is dropped; the connection's record stays, marked closed, for later
    // queries.
    replySent_.erase(conn.id);
    record(conn.id, Event::Kind::Closed, [&](ConnectionRecord& c) {
        c.closed = true;
        c.closeReason = reason;
    });
}

// ---- TestServer ----

TestServer::TestServer() : impl_(new Impl) {}
TestServer::~TestServer() {
    stop();
}

// Like the other option setters, this changes only the stored options. A running engine keeps the
// copy it got from start().
void TestServer::setIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->options_.idleTimeout = timeout;
}

void TestServer::setMaxQueuedBytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->options_.maxQueuedBytes = bytes;
}

void TestServer::setReceiveBuffer(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    // Capped at 1u << 30, that is 1,073,741,824, so the cast to int cannot overflow.
    impl_->options_.receiveBuffer = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
}

// Frames are recorded by default. Turning a type off does not remove frames already recorded, but
// later ones become invisible to waitForFrame.
void TestServer::setRecorded(int frameType, bool recorded) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    if (recorded) {
        impl_->unrecorded_.erase(frameType);
    } else {
        impl_->unrecorded_.insert(frameType);
    }
}

void TestServer::setHandshakeTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->options_.handshakeTimeout = timeout;
}

void TestServer::setTls(const std::string& certFile, const std::string& keyFile, bool tlsOnly,
                        std::size_t recordBytes) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->options_.tlsCertFile = certFile;
    impl_->options_.tlsKeyFile = keyFile;
    impl_->options_.tlsOnly = tlsOnly;
    impl_->options_.tlsRecordBytes = recordBytes;
}

// Returns false on failure, logs the reason and also stores it in error when that is not null.
bool TestServer::start(std::uint16_t port, const std::string& address, std::string* error) {
    EngineOptions options;
    {
        std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
        impl_->options_.port = port;
        impl_->options_.address = address;
        // Copied so the engine starts without scriptMutex_ held; the hooks on the loop thread need
        // that mutex.
        options = impl_->options_;
    }
    std::string why;
    if (!impl_->engine_.start(options, &why)) {
        KTS_LOG(LogLevel::Error, "test server: cannot start: %s", why.c_str());
        if (error) {
            *error = why;
        }
        return false;
    }
    return true;
}

void TestServer::stop() {
    impl_->engine_.stop();
}
std::uint16_t TestServer::port() const {
    return impl_->engine_.port();
}
std::string TestServer::address() const {
    return impl_->engine_.address();
}

// Replaces the password of an existing user. The first account also turns on answer checking for
// all clients, so unknown users are refused from then on unless a verdict is scripted.
void TestServer::addAccount(const std::string& userId, const std::string& password) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->accounts_[userId] = password;
}

// Counts only when the login reply sent was a temporary one; against a challenge the user still
// needs an account. It also turns on answer checking.
void TestServer::addTemporaryUser(const std::string& userId) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->temporaryUsers_.insert(userId);
}

void TestServer::setLoginReply(const LoginReply& reply, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->loginReplies_.set(reply, scope);
}

// Used for one matching login and then gone, ahead of any standing reply.
void TestServer::queueLoginReply(const LoginReply& reply, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->loginReplies_.queue(reply, scope);
}

void TestServer::setVerdict(const Verdict& verdict, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->verdicts_.set(verdict, scope);
}

void TestServer::queueVerdict(const Verdict& verdict, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->verdicts_.queue(verdict, scope);
}

void TestServer::setJoinVerdict(const Verdict& verdict, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->joinVerdicts_.set(verdict, scope);
}

void TestServer::queueJoinVerdict(const Verdict& verdict, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->joinVerdicts_.queue(verdict, scope);
}

void TestServer::setResponse(int requestType, const Response& response, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->responses_[requestType].set(response, scope);
}

void TestServer::queueResponse(int requestType, const Response& response, const Scope& scope) {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->responses_[requestType].queue(response, scope);
}

// Removes queued and standing rules, which brings back the defaults. Accounts, temporary users,
// options, id counters and the recording are left alone.
void TestServer::clearScripts() {
    std::lock_guard<std::mutex> lock(impl_->scriptMutex_);
    impl_->loginReplies_.clear();
    impl_->verdicts_.clear();
    impl_->joinVerdicts_.clear();
    impl_->responses_.clear();
}

// The bytes go to the engine as given, with no framing added; the typed senders below encode a
// frame and then pass through here.
void TestServer::send(ConnectionId id, const std::string& bytes, const Delivery& how) {
    impl_->engine_.send(id, bytes, how);
}

void TestServer::sendText(ConnectionId id, const std::string& sender, const std::string& body,
                          const Delivery& how) {
    send(id, frame::text(sender, body), how);
}

void TestServer::sendTyping(ConnectionId id, const std::string& sender, const Delivery& how) {
    send(id, frame::typing(sender), how);
}

void TestServer::sendNotify(ConnectionId id, int code, const std::string& param,
                            const Delivery& how) {
    send(id, frame::notify(code, param), how);
}

void TestServer::sendFileBlock(ConnectionId id, const std::string& bytes, const Delivery& how) {
    send(id, frame::fileBlock(bytes), how);
}

void TestServer::close(ConnectionId id) {
    impl_->engine_.close(id);
}
void TestServer::abort(ConnectionId id) {
    impl_->engine_.abort(id);
}
void TestServer::stopReading(ConnectionId id) {
    impl_->engine_.setReading(id, false);
}
void TestServer::resumeReading(ConnectionId id) {
    impl_->engine_.setReading(id, true);
}
void TestServer::vanish(std::chrono::milliseconds away) {
    impl_->engine_.vanish(away);
}

// A snapshot in order of opening. A connection may close or advance right after the lock is
// released.
std::vector<ConnectionId> TestServer::openConnections(std::optional<PortKind> kind,
                                                      Stage stage) const {
    std::vector<ConnectionId> ids;
    std::lock_guard<std::mutex> lock(impl_->recordMutex_);
    for (const ConnectionRecord& c : impl_->recording_.connections) {
        if (!c.closed && (!kind || c.port == *kind) && reached(c, stage)) {
            ids.push_back(c.id);
        }
    }
    return ids;
}

// Copies the whole recording under the lock, so the result is consistent and does not change as
// the server runs on.
Recording TestServer::recording() const {
    std::lock_guard<std::mutex> lock(impl_->recordMutex_);
    return impl_->recording_;
}

// The predicate is tried at once, after each wake-up and a last time at the timeout, and its final
// result is returned. It runs with recordMutex_ held, so it must use the Recording it is given;
// calling recording(), openConnections() or another wait from inside it would deadlock.
bool TestServer::waitFor(const std::function<bool(const Recording&)>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->recordMutex_);
    return impl_->recordChanged_.wait_for(lock, timeout, [&] { return done(impl_->recording_); });
}

std::optional<ConnectionId> TestServer::waitForConnection(PortKind kind, Stage stage,
                                                          std::size_t index,
                                                          std::chrono::milliseconds timeout) const {
    std::optional<ConnectionId> found;
    waitFor(
        [&](const Recording& r) {
            std::size_t seen = 0;
            for (const ConnectionRecord& c : r.connections) {
                // Only connections that reached the stage are counted, closed ones included. If
                // the first of three control connections never authenticated, index 0 at
                // Stage::Authenticated finds the second.
                if (c.port == kind && reached(c, stage) && seen++ == index) {
                    found = c.id;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// Counts from the start of the recording, not from the call, so a frame that arrived earlier
// satisfies the wait at once. To wait for a new one, pass the number already seen as the index.
std::optional<FrameRecord> TestServer::waitForFrame(int type, std::optional<ConnectionId> on,
                                                    std::size_t index,
                                                    std::chrono::milliseconds timeout) const {
    std::optional<FrameRecord> found;
    waitFor(
        [&](const Recording& r) {
            std::size_t seen = 0;
            for (const FrameRecord& f : r.frames) {
                if (f.type == type && (!on || f.connection == *on) && seen++ == index) {
                    // Copied while the lock is held, since a pointer into the recording could
                    // dangle once more frames arrive.
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool TestServer::waitForClose(ConnectionId id, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const Recording& r) {
            const ConnectionRecord* c = r.find(id);
            // An id that was never recorded counts as not closed, so the wait runs to its timeout
            // and returns false.
            return c != nullptr && c->closed;
        },
        timeout);
}

}  // namespace ktserver
