// ConferenceLogic's resumable sessions (resume/1 in docs/protocol.md): the offer, the
// joins that open and take up sessions, the numbering and keeping of what they are sent,
// the flow of a replay, acknowledgements, heartbeats and how a session ends. Loop thread
// only, like the rest of ConferenceLogic.
//
// A session's member stays in its conference while the session lives, connected or not,
// so that relays and notices reach it as any member; deliver() numbers and keeps what it
// is sent, and its connection is sent only what the client has not had, in order.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "Metrics.h"
#include "REDO_Message.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kVersion = "resume/1";
// An ACK goes out after this many of the client's frames, or this long after the first.
constexpr std::uint64_t kAckEvery = 32;
constexpr std::chrono::milliseconds kAckDelay(100);
// What a session's connection may have queued at once while it catches up: a replay
// goes out as fast as the client reads, never all at once.
constexpr std::size_t kPumpBytes = 1u << 20;
// What of a replay goes out with the verdict itself.
constexpr std::size_t kFirstReplayBytes = 64 * 1024;

// Seconds in decimal, with a fraction of up to three digits when there is one.
std::string secondsText(std::chrono::milliseconds ms) {
    const long long count = ms.count();
    std::string out = std::to_string(count / 1000);
    if (count % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(count % 1000));
        out += fraction;
        while (out.back() == '0') {
            out.pop_back();
        }
    }
    return out;
}

bool decimal(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.size() > 19) {
        return false;  // 19 digits always fit
    }
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *value = n;
    return true;
}

HandshakeStep refused(const char* verdict) {
    HandshakeStep step;
    step.wire = textMessage(verdict);
    step.proceed = false;
    return step;
}

std::string sessionVerdict(const std::string& token, std::uint64_t received) {
    return textMessage(std::string("200 OK") + '\0' + kVersion + " token=" + token +
                       " received=" + std::to_string(received));
}

bool sequenced(int type) {
    return type == MT_TEXT || type == MT_TYPING || type == MT_FILE_BLOCK;
}

}  // namespace

std::string ConferenceLogic::offer() const {
    return std::string(kVersion) + " window=" + secondsText(options_.resumeWindow) +
           " heartbeat=" + secondsText(heartbeat()) + " silence=" + secondsText(options_.silence);
}

std::chrono::milliseconds ConferenceLogic::heartbeat() const {
    // A third of the silence, in whole seconds as the program's options give them; the
    // tests' silences of milliseconds keep their thirds.
    const std::chrono::milliseconds third = options_.silence / 3;
    if (options_.silence >= std::chrono::seconds(3)) {
        return std::chrono::duration_cast<std::chrono::seconds>(third);
    }
    return std::max(third, std::chrono::milliseconds(1));
}

std::size_t ConferenceLogic::pumpLimit() const {
    return std::max<std::size_t>(1, std::min(kPumpBytes, options_.maxQueuedBytes / 2));
}

ConferenceLogic::JoinAsk ConferenceLogic::askOf(const ConnectionInfo& conn) const {
    JoinAsk ask;
    if (!offering() || conn.joinExtra.compare(0, std::strlen(kVersion), kVersion) != 0) {
        return ask;  // a join of the base protocol, whatever it carries
    }
    std::vector<std::string> tokens;
    std::size_t from = 0;
    while (from <= conn.joinExtra.size()) {
        const std::size_t space = std::min(conn.joinExtra.find(' ', from), conn.joinExtra.size());
        tokens.push_back(conn.joinExtra.substr(from, space - from));
        from = space + 1;
    }
    if (tokens[0] != kVersion) {
        return ask;
    }
    bool fresh = false;
    bool named = false;
    bool counted = false;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "new") {
            fresh = true;
        } else if (t.compare(0, 6, "token=") == 0) {
            ask.token = t.substr(6);
            named = !ask.token.empty();
        } else if (t.compare(0, 9, "received=") == 0) {
            counted = decimal(t.substr(9), &ask.received);
        }
    }
    ask.kind = named && counted ? JoinAsk::Resume : fresh ? JoinAsk::New : JoinAsk::Bad;
    return ask;
}

Session* ConferenceLogic::resumable(const ConnectionInfo& conn, const std::string& confId) {
    const JoinAsk ask = askOf(conn);
    if (ask.kind != JoinAsk::Resume) {
        return nullptr;
    }
    Session* s = sessions_.find(ask.token);
    // A token is good only for its own user, conference and port.
    if (s == nullptr || s->user != conn.login.userId || s->confId != confId ||
        s->kind != conn.kind || s->state == Session::State::Dropped ||
        (s->state == Session::State::Live && !s->resumable)) {
        return nullptr;
    }
    return s;
}

bool ConferenceLogic::openSession(const ConnectionInfo& conn, Member& member, HandshakeStep* step) {
    if (askOf(conn).kind != JoinAsk::New) {
        KTS_LOG(LogLevel::Info,
                "connection %llu (%s): user %s cannot resume in conference %s: no such session",
                static_cast<unsigned long long>(conn.id), portKindName(conn.kind),
                logText(member.user).c_str(), logText(member.confId).c_str());
        *step = refused("410 Gone");
        return false;
    }
    std::string token;
    do {
        token = sessionToken();
    } while (!token.empty() && sessions_.find(token) != nullptr);
    if (token.empty()) {
        KTS_LOG(LogLevel::Error, "connection %llu (%s): no random bytes for a session token",
                static_cast<unsigned long long>(conn.id), portKindName(conn.kind));
        *step = refused("503 Service Unavailable");
        return false;
    }
    Session& s = sessions_.open(token, member.user, member.confId, member.kind);
    s.member = member.id;
    member.session = &s;
    step->wire = sessionVerdict(token, 0);
    return true;
}

HandshakeStep ConferenceLogic::resume(ServerEngine& engine, const ConnectionInfo& conn, Session& s,
                                      std::uint64_t received) {
    const unsigned long long id = conn.id;
    if (received < s.acked || received > s.queued) {
        // The client's count is not one this session can go on from: it is over.
        KTS_LOG(LogLevel::Warning,
                "connection %llu (%s): user %s resumes in conference %s having received %llu "
                "frames, but %llu were acknowledged and %llu sent; the session ends",
                id, portKindName(conn.kind), logText(s.user).c_str(), logText(s.confId).c_str(),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(s.acked),
                static_cast<unsigned long long>(s.queued));
        endSession(engine, s, "a count it cannot go on from");
        return refused("410 Gone");
    }
    if (s.conn != 0) {
        // Its old connection looked open, but the client has given up on it.
        const ConnectionId old = s.conn;
        KTS_LOG(LogLevel::Info, "connection %llu (%s): replaces connection %llu of its session", id,
                portKindName(conn.kind), static_cast<unsigned long long>(old));
        unplug(s);
        engine.abort(old);
    }
    sessions_.acknowledge(s, received);
    s.queued = received;
    s.ackSent = s.received;  // the verdict says it
    engine.metrics().resumed();
    HandshakeStep step;
    step.wire = sessionVerdict(s.token, s.received);
    attach(engine, s, conn.id, step.wire.size());
    KTS_LOG(LogLevel::Info,
            "connection %llu (%s): user %s resumed in conference %s: %llu frames to send again, "
            "%llu received",
            id, portKindName(conn.kind), logText(s.user).c_str(), logText(s.confId).c_str(),
            static_cast<unsigned long long>(s.sent - s.queued),
            static_cast<unsigned long long>(s.received));
    if (s.state == Session::State::Final) {
        s.closing = true;  // what it missed, then the close it missed
    }
    // The first of what it missed leaves with the verdict, the rest as the client reads.
    const std::size_t first = std::min(kFirstReplayBytes, pumpLimit());
    while (s.queued < s.sent) {
        const std::string& next = sessions_.frame(s, s.queued + 1);
        if (step.wire.size() + next.size() > first) {
            break;
        }
        step.wire += next;
        ++s.queued;
    }
    s.unwritten = step.wire.size();
    pumpSoon(engine, s);
    return step;
}

void ConferenceLogic::attach(ServerEngine& engine, Session& s, ConnectionId conn,
                             std::size_t verdictBytes) {
    s.conn = conn;
    ++s.generation;
    s.unwritten = verdictBytes;
    s.lastOutput = Clock::now();
    s.ackArmed = false;
    s.ackDue = false;
    s.pumpDue = false;
    sessions_.back(s);
    sessionOn_[conn] = s.id;
    if (s.state == Session::State::Live) {
        members_.at(s.member).conn = conn;
    }
    // Silence, not the idle time-out, tells a dead connection of a session.
    engine.setIdleTimeout(conn, options_.silence);
    armHeartbeat(engine, s, s.lastOutput + heartbeat());
}

void ConferenceLogic::unplug(Session& s) {
    sessionOn_.erase(s.conn);
    s.conn = 0;
    ++s.generation;
    s.unwritten = 0;
    s.closing = false;
    if (s.state == Session::State::Live) {
        members_.at(s.member).conn = 0;
    }
}

void ConferenceLogic::detach(ServerEngine& engine, Session& s, const char* why) {
    if (s.conn == 0) {
        return;
    }
    unplug(s);
    switch (s.state) {
        case Session::State::Dropped:
            return;  // ended soon
        case Session::State::Final:
            if (s.acked >= s.sent) {
                sessions_.erase(s);  // it had everything
                return;
            }
            break;
        case Session::State::Live:
            if (!s.resumable) {
                endSession(engine, s, "lost after its conference ended");
                return;
            }
            KTS_LOG(LogLevel::Info,
                    "user %s lost its %s connection to conference %s (%s); its place is kept "
                    "for %lld ms",
                    logText(s.user).c_str(), portKindName(s.kind), logText(s.confId).c_str(), why,
                    static_cast<long long>(options_.resumeWindow.count()));
            if (Session* oldest = sessions_.away(s, kMaxSessionsAway)) {
                endSession(engine, *oldest, "its user has more sessions away");
            }
            break;
    }
    keepAway(engine, s);
}

void ConferenceLogic::keepAway(ServerEngine& engine, Session& s) {
    s.expires = Clock::now() + options_.resumeWindow;
    const std::uint64_t id = s.id;
    const std::uint64_t generation = s.generation;
    engine.at(s.expires, [this, &engine, id, generation] {
        Session* x = sessions_.byId(id);
        if (x == nullptr || x->generation != generation || x->conn != 0) {
            return;  // taken up, or gone
        }
        engine.metrics().sessionExpired();
        if (x->state == Session::State::Live) {
            endSession(engine, *x, "its window passed");
        } else {
            sessions_.erase(*x);
        }
    });
}

void ConferenceLogic::endSession(ServerEngine& engine, Session& s, const char* why) {
    KTS_LOG(LogLevel::Info, "user %s's session in conference %s (%s) ends: %s",
            logText(s.user).c_str(), logText(s.confId).c_str(), portKindName(s.kind), why);
    if (s.conn != 0) {
        sessionOn_.erase(s.conn);
        engine.close(s.conn);
        s.conn = 0;
    }
    const auto member = members_.find(s.member);
    if (member != members_.end() && member->second.session == &s) {
        leave(engine, s.member);  // announced as a leave; takes the session with it
    } else {
        sessions_.erase(s);
    }
}

void ConferenceLogic::finalise(ServerEngine& engine, Session& s) {
    if (s.state != Session::State::Live) {
        return;
    }
    s.state = Session::State::Final;
    s.member = 0;       // its member goes now
    sessions_.back(s);  // and is no longer a place of its user's
    if (s.conn != 0) {
        s.closing = true;
        pump(engine, s);  // closes once the notice has gone out
    } else if (s.acked >= s.sent) {
        sessions_.erase(s);  // nothing it missed: nothing to keep
    }
    // Otherwise what it missed waits for the rest of its window.
}

void ConferenceLogic::endSessionsOf(ServerEngine& engine, const std::string& confId) {
    std::vector<std::uint64_t> ids;
    for (const Session* s : sessions_.of(confId)) {
        ids.push_back(s->id);
    }
    for (const std::uint64_t id : ids) {
        Session* s = sessions_.byId(id);
        if (s == nullptr || s->state != Session::State::Live) {
            continue;
        }
        if (s->conn == 0) {
            endSession(engine, *s, "its conference ended");
        } else {
            s->resumable = false;  // it goes on until its connection does
        }
    }
}

ConferenceLogic::Member* ConferenceLogic::memberOn(ConnectionId conn) {
    const auto on = sessionOn_.find(conn);
    if (on != sessionOn_.end()) {
        const Session* s = sessions_.byId(on->second);
        if (s == nullptr || s->state != Session::State::Live) {
            return nullptr;
        }
        const auto it = members_.find(s->member);
        return it == members_.end() ? nullptr : &it->second;
    }
    // A session's first connection names its member, but speaks for it only while on it.
    const auto it = members_.find(conn);
    return it != members_.end() && it->second.session == nullptr ? &it->second : nullptr;
}

void ConferenceLogic::deliver(ServerEngine& engine, const Member& m, const std::string& bytes,
                              KeptRef* kept) {
    if (m.session == nullptr) {
        engine.send(m.conn, bytes);
        return;
    }
    Session& s = *m.session;
    if (s.state != Session::State::Live) {
        return;
    }
    KeptRef frame = kept != nullptr ? *kept : KeptRef();
    if (!frame) {
        frame = std::make_shared<KeptFrame>(bytes);
        if (kept != nullptr) {
            *kept = frame;
        }
    }
    sessions_.keep(s, frame);
    if (s.state != Session::State::Live || s.conn == 0) {
        return;  // dropped for its backlog, or kept for its client's return
    }
    if (s.queued + 1 == s.sent && s.unwritten < pumpLimit()) {
        ++s.queued;
        sendOn(engine, s, bytes);
    } else if (s.unwritten < pumpLimit()) {
        pumpSoon(engine, s);
    }
    // Otherwise onSent pumps as the connection drains.
}

void ConferenceLogic::sendOn(ServerEngine& engine, Session& s, std::string bytes) {
    s.unwritten += bytes.size();
    s.lastOutput = Clock::now();
    engine.send(s.conn, std::move(bytes));
}

void ConferenceLogic::pump(ServerEngine& engine, Session& s) {
    s.pumpDue = false;
    while (s.conn != 0 && s.state != Session::State::Dropped && s.queued < s.sent &&
           s.unwritten < pumpLimit()) {
        std::string bytes = sessions_.frame(s, s.queued + 1);
        ++s.queued;
        sendOn(engine, s, std::move(bytes));
    }
    if (s.closing && s.conn != 0 && s.queued == s.sent) {
        engine.close(s.conn);
    }
}

void ConferenceLogic::pumpSoon(ServerEngine& engine, Session& s) {
    if (s.pumpDue) {
        return;
    }
    s.pumpDue = true;
    pumps_.push_back(s.id);
    if (pumpsPosted_) {
        return;
    }
    // Not now: the engine may be in the middle of writing, or of a hook's walk.
    pumpsPosted_ = true;
    engine.post([this, &engine] {
        pumpsPosted_ = false;
        std::vector<std::uint64_t> batch;
        batch.swap(pumps_);
        for (const std::uint64_t id : batch) {
            if (Session* s = sessions_.byId(id)) {
                pump(engine, *s);
            }
        }
    });
}

void ConferenceLogic::onSent(ServerEngine& engine, const ConnectionInfo& conn, std::size_t bytes) {
    const auto on = sessionOn_.find(conn.id);
    if (on == sessionOn_.end()) {
        return;
    }
    Session* s = sessions_.byId(on->second);
    if (s == nullptr) {
        return;
    }
    s->unwritten -= std::min(bytes, s->unwritten);
    if (s->queued < s->sent && s->unwritten < pumpLimit()) {
        pumpSoon(engine, *s);
    }
}

void ConferenceLogic::sessionFrame(ServerEngine& engine, Session& s, const Frame& frame) {
    if (sequenced(frame.type)) {
        ++s.received;
        if (s.received - s.ackSent >= kAckEvery) {
            s.ackDue = true;  // once the frame is relayed: its readers come first
        } else if (!s.ackArmed) {
            s.ackArmed = true;
            const std::uint64_t id = s.id;
            const std::uint64_t generation = s.generation;
            engine.at(Clock::now() + kAckDelay, [this, &engine, id, generation] {
                Session* x = sessions_.byId(id);
                if (x == nullptr || x->generation != generation) {
                    return;
                }
                x->ackArmed = false;
                if (x->conn != 0 && x->received > x->ackSent) {
                    acknowledgeTo(engine, *x);
                }
            });
        }
        return;
    }
    if (frame.type != frame::kAckType) {
        return;
    }
    const nlohmann::json obj = nlohmann::json::parse(frame.content, nullptr, false);
    const auto n = obj.is_object() ? obj.find("received") : obj.end();
    if (!obj.is_object() || n == obj.end() || !n->is_number_unsigned()) {
        KTS_LOG(LogLevel::Warning, "connection %llu (%s): unreadable ACK skipped",
                static_cast<unsigned long long>(s.conn), portKindName(s.kind));
        return;
    }
    const std::uint64_t count = n->get<std::uint64_t>();
    if (!sessions_.acknowledge(s, count)) {
        KTS_LOG(LogLevel::Warning,
                "connection %llu (%s): user %s acknowledges %llu frames of the %llu it was sent; "
                "closing",
                static_cast<unsigned long long>(s.conn), portKindName(s.kind),
                logText(s.user).c_str(), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(s.queued));
        endSession(engine, s, "an ACK for frames never sent");
    }
}

void ConferenceLogic::acknowledgeDue(ServerEngine& engine, ConnectionId conn) {
    if (sessionOn_.empty()) {
        return;
    }
    const auto on = sessionOn_.find(conn);
    Session* s = on == sessionOn_.end() ? nullptr : sessions_.byId(on->second);
    if (s != nullptr && s->ackDue) {
        acknowledgeTo(engine, *s);
    }
}

void ConferenceLogic::acknowledgeTo(ServerEngine& engine, Session& s) {
    s.ackDue = false;
    s.ackSent = s.received;
    sendOn(engine, s, frame::ack(s.received));
}

void ConferenceLogic::armHeartbeat(ServerEngine& engine, Session& s, Clock::time_point when) {
    const std::uint64_t id = s.id;
    const std::uint64_t generation = s.generation;
    engine.at(when, [this, &engine, id, generation] {
        Session* x = sessions_.byId(id);
        if (x == nullptr || x->generation != generation || x->conn == 0) {
            return;  // another connection has its own heartbeat
        }
        Clock::time_point due = x->lastOutput + heartbeat();
        const Clock::time_point now = Clock::now();
        if (now >= due) {
            sendOn(engine, *x, frame::noop());
            due = now + heartbeat();
        }
        armHeartbeat(engine, *x, due);
    });
}

void ConferenceLogic::sessionDropped(Session& s) {
    KTS_LOG(LogLevel::Warning,
            "user %s's session in conference %s (%s) holds the most past what the sessions "
            "may keep; it is ended",
            logText(s.user).c_str(), logText(s.confId).c_str(), portKindName(s.kind));
    // Maybe in the middle of a relay's walk, or of the engine's shedding: later.
    dropped_.push_back(s.id);
    if (!droppedPosted_ && engine_ != nullptr) {
        droppedPosted_ = true;
        engine_->post([this] { endDropped(); });
    }
}

void ConferenceLogic::endDropped() {
    droppedPosted_ = false;
    std::vector<std::uint64_t> batch;
    batch.swap(dropped_);
    for (const std::uint64_t id : batch) {
        if (Session* s = sessions_.byId(id)) {
            engine_->metrics().sessionDropped();
            endSession(*engine_, *s, "its backlog passed the bound");
        }
    }
}

bool ConferenceLogic::sessionsConsistent() const {
    for (const auto& on : sessionOn_) {
        const Session* s = sessions_.byId(on.second);
        if (s == nullptr || s->conn != on.first) {
            return false;
        }
    }
    std::size_t live = 0;
    for (const auto& entry : members_) {
        const Member& m = entry.second;
        if (m.session == nullptr) {
            if (m.conn != m.id) {
                return false;
            }
            continue;
        }
        const Session* s = sessions_.byId(m.session->id);
        if (s != m.session || s->member != m.id || s->conn != m.conn ||
            s->state == Session::State::Final) {
            return false;
        }
        ++live;
    }
    for (const Session* s : sessions_.all()) {
        if (s->state == Session::State::Live && --live == static_cast<std::size_t>(-1)) {
            return false;  // a live session without its member
        }
    }
    return live == 0;
}

}  // namespace ktserver
