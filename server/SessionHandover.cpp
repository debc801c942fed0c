// ConferenceLogic's resumable sessions between the nodes of a cluster: a client that
// resumes at a node that does not hold its session gets it from the node that does, and
// sees an ordinary resumption. Loop thread only, like the rest of ConferenceLogic.
//
// The asker sends every other node the token's digest (never the token), the user,
// conference and port, and where each origin's traffic on the conference stood here
// (its own publications included). From then on it keeps what it delivers on that
// conference, tagged with origin and sequence number. The holder checks the session as
// a resumption on one node would, waits until it has heard every origin as far as the
// asker had (so that nothing the asker delivered before it began keeping is missing from
// the session), then publishes a Handed mark on the conference, answers with the
// session's image (its counts, the frames it keeps, and where each origin stood), closes
// the old connection without a notice and forgets the session without a leave. The asker
// takes the session up, adds what it kept since asking that the image does not hold, and
// sends nothing of an origin again up to where the image stood; once the holder's mark
// has come through the conference's ordered traffic, everything the client said there
// was delivered here first, so the client's resumed traffic follows it, and the verdict
// goes out.
#include <algorithm>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "Metrics.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

using Clock = std::chrono::steady_clock;

// How long a resumption waits for the cluster: the holder's image, then its mark.
constexpr std::chrono::milliseconds kAskWait(1000);
// How long the holder waits to hear what the asker heard; well inside the asker's wait.
constexpr std::chrono::milliseconds kCatchUpWait(500);
// A late image is still taken (and its member announced gone) this long after the wait.
constexpr std::chrono::milliseconds kLateImage(10000);
// What of an origin a taken-over member had is held back this long at most: what was
// published before the hand-over reaches this node well within the gap timeout.
constexpr std::chrono::milliseconds kFloorLife(15000);
// What an image carries besides its frames, at most (the seal and fields are added).
constexpr std::size_t kImageOverhead = 64 * 1024;

std::string digestOf(const std::string& token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

std::map<std::string, std::uint64_t> positionsIn(const nlohmann::json& obj, const char* key) {
    std::map<std::string, std::uint64_t> out;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) {
        return out;
    }
    for (const auto& entry : it->items()) {
        if (entry.value().is_number_unsigned()) {
            out[entry.key()] = entry.value().get<std::uint64_t>();
        }
    }
    return out;
}

std::string textIn(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t numberIn(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool delivers(const ClusterEnvelope& e) {
    return e.op == ClusterEnvelope::Relay || e.op == ClusterEnvelope::Notify;
}

}  // namespace

struct ConferenceLogic::Incoming {
    std::string request;
    ConnectionId conn = 0;
    std::string confId;
    std::string user;
    std::string token;
    PortKind kind = PortKind::Text;
    std::uint64_t received = 0;
    std::string ask;             // what the other nodes are asked
    bool asked = false;          // false: no other node was known yet
    std::size_t unanswered = 0;  // nodes asked that have not said
    bool refused = false;        // the verdict went out: 410
    std::uint64_t session = 0;   // once taken up
    bool marked = false;         // the holder's mark came through
    // What this node delivered on the conference since asking, as it delivered it.
    struct Kept {
        std::uint64_t seq = 0;
        ClusterEnvelope envelope;
    };
    std::vector<Kept> kept;
    std::size_t keptBytes = 0;
    bool overflowed = false;
};

struct ConferenceLogic::Outgoing {
    std::string node;
    std::string request;
    std::uint64_t session = 0;
    std::map<std::string, std::uint64_t> heard;  // the asker's
    Clock::time_point deadline;
};

bool ConferenceLogic::handingIn(const std::string& confId) const {
    for (const auto& entry : incoming_) {
        if (entry.second->confId == confId && entry.second->session == 0 &&
            !entry.second->refused) {
            return true;
        }
    }
    return false;
}

void ConferenceLogic::askHolder(ServerEngine& engine, const ConnectionInfo& conn,
                                const std::string& confId) {
    const JoinAsk ask = askOf(conn);
    auto in = std::make_shared<Incoming>();
    in->request = link_->node() + "-" + std::to_string(++nextIncoming_);
    in->conn = conn.id;
    in->confId = confId;
    in->user = conn.login.userId;
    in->token = ask.token;
    in->kind = conn.kind;
    in->received = ask.received;
    // Where each origin stood here; this node's own last envelope too, whether or not it
    // has members there.
    std::map<std::string, std::uint64_t> heard;
    const auto known = heard_.find(confId);
    if (known != heard_.end()) {
        heard = known->second;
    }
    heard[link_->node()] = link_->published(confId);
    const nlohmann::json body{
        {"op", "session?"}, {"request", in->request}, {"digest", digestOf(ask.token)},
        {"user", in->user}, {"confId", confId},       {"kind", static_cast<int>(conn.kind)},
        {"heard", heard}};
    incoming_[in->request] = in;
    in->ask = body.dump();
    in->unanswered = link_->askSession(in->ask);
    // A node that has just started may not have heard the others yet: it asks again at
    // each tick until its wait is over.
    in->asked = in->unanswered != 0;
    const std::string request = in->request;
    engine.at(Clock::now() + kAskWait, [this, &engine, request] {
        const auto it = incoming_.find(request);
        if (it == incoming_.end()) {
            return;
        }
        if (it->second->session != 0) {
            finishIncoming(engine, request, "the holder's mark did not come in time");
        } else if (!it->second->refused) {
            refuseIncoming(engine, request, "no node handed it over in time");
        }
    });
    engine.at(Clock::now() + kAskWait + kLateImage, [this, request] { incoming_.erase(request); });
}

void ConferenceLogic::askAgain() {
    for (const auto& entry : incoming_) {
        Incoming& in = *entry.second;
        if (!in.asked && !in.refused && in.session == 0) {
            in.unanswered = link_->askSession(in.ask);
            in.asked = in.unanswered != 0;
        }
    }
}

void ConferenceLogic::refuseIncoming(ServerEngine& engine, const std::string& request,
                                     const char* why) {
    const auto it = incoming_.find(request);
    if (it == incoming_.end() || it->second->refused) {
        return;
    }
    Incoming& in = *it->second;
    in.refused = true;
    in.kept.clear();
    KTS_LOG(LogLevel::Info,
            "connection %llu (%s): user %s cannot resume in conference %s: no such session "
            "(%s)",
            static_cast<unsigned long long>(in.conn), portKindName(in.kind),
            logText(in.user).c_str(), logText(in.confId).c_str(), why);
    if (engine.connection(in.conn) != nullptr) {
        HandshakeStep step;
        step.wire = textMessage("410 Gone");
        step.proceed = false;
        engine.settle(in.conn, step);
    }
    releaseWatch(in.confId);
}

void ConferenceLogic::releaseWatch(const std::string& confId) {
    if (byConference_.count(confId) == 0 && !handingIn(confId) && watches_.count(confId) != 0) {
        watched(confId, false);  // kept for the hand-over only
    }
}

void ConferenceLogic::onSessionAnswer(ServerEngine& engine, const std::string& node,
                                      const ClusterEnvelope& answer) {
    const auto it = incoming_.find(answer.text);
    if (it == incoming_.end()) {
        return;  // long given up
    }
    const std::shared_ptr<Incoming> in = it->second;
    if (answer.code != ClusterEnvelope::Image) {
        if (in->unanswered > 0 && --in->unanswered == 0 && in->session == 0) {
            refuseIncoming(engine, in->request,
                           answer.code == ClusterEnvelope::TooLarge ? "too large to hand over"
                           : answer.code == ClusterEnvelope::Busy   ? "its node is behind"
                                                                    : "no node holds it");
        }
        return;
    }
    if (in->session != 0 || answer.user != in->user || answer.kind != static_cast<int>(in->kind)) {
        return;
    }
    KTS_LOG(LogLevel::Info, "user %s's session in conference %s (%s) is handed over by node %s",
            logText(in->user).c_str(), logText(in->confId).c_str(), portKindName(in->kind),
            logText(node).c_str());
    takeImage(engine, *in, answer);
}

void ConferenceLogic::takeImage(ServerEngine& engine, Incoming& in, const ClusterEnvelope& answer) {
    const nlohmann::json counts = nlohmann::json::parse(answer.raw, nullptr, false);
    const std::map<std::string, std::uint64_t> marks =
        counts.is_object() ? positionsIn(counts, "marks") : std::map<std::string, std::uint64_t>();
    SessionTable::Image image;
    image.token = in.token;
    image.user = in.user;
    image.confId = in.confId;
    image.kind = in.kind;
    image.acked = counts.is_object() ? numberIn(counts, "acked") : 0;
    image.received = counts.is_object() ? numberIn(counts, "received") : 0;
    image.kept = answer.users;
    Session* s = sessions_.adopt(image);
    if (s == nullptr || s->state != Session::State::Live || in.overflowed) {
        // Its old node forgot it without a leave: the others hear of it now, once.
        if (s != nullptr) {
            sessions_.erase(*s);
        }
        KTS_LOG(LogLevel::Warning,
                "user %s's session in conference %s (%s) could not be taken up here: %s",
                logText(in.user).c_str(), logText(in.confId).c_str(), portKindName(in.kind),
                in.overflowed ? "more was said during its hand-over than it may keep"
                              : "more than the sessions of its conference may keep");
        if (in.kind == PortKind::Text) {
            notifyText(engine, in.confId, 6, in.user, in.user);
        }
        refuseIncoming(engine, in.request, "it could not be taken up");
        return;
    }
    Member member;
    member.id = in.conn;
    member.conn = 0;
    member.kind = in.kind;
    member.user = in.user;
    member.confId = in.confId;
    member.session = s;
    s->member = member.id;
    addMember(member);
    in.session = s->id;
    // Of each other origin, what the member had on its old node is not sent again.
    Floors floors;
    floors.until = Clock::now() + kFloorLife;
    for (const auto& mark : marks) {
        if (mark.first != link_->node()) {
            floors.of[mark.first] = mark.second;
        }
    }
    if (!floors.of.empty()) {
        floors_[in.confId][member.id] = std::move(floors);
    }
    // What this node delivered since asking, past where the image stood.
    std::vector<Incoming::Kept> kept;
    kept.swap(in.kept);
    for (const Incoming::Kept& k : kept) {
        const auto mark = marks.find(k.envelope.origin);
        if (mark == marks.end() || k.seq > mark->second) {
            replayTo(engine, member.id, k.envelope);
        }
    }
    if (in.kind == PortKind::Text) {
        // Its place is here now: the rosters of the other nodes move it, with no notice.
        ClusterEnvelope here;
        here.op = ClusterEnvelope::Presence;
        here.users = textUsers(in.confId);
        share(in.confId, here);
    }
    if (in.refused) {
        // Too late for its client, which was told it is gone: so it is.
        KTS_LOG(LogLevel::Info, "user %s's session in conference %s came after its wait",
                logText(in.user).c_str(), logText(in.confId).c_str());
        endSession(engine, *s, "handed over too late");
        return;
    }
    if (in.marked) {
        finishIncoming(engine, in.request, nullptr);
    }
}

void ConferenceLogic::finishIncoming(ServerEngine& engine, const std::string& request,
                                     const char* why) {
    const auto it = incoming_.find(request);
    if (it == incoming_.end() || it->second->refused) {
        return;
    }
    const std::shared_ptr<Incoming> in = it->second;
    incoming_.erase(it);
    if (why != nullptr) {
        KTS_LOG(LogLevel::Warning, "user %s resumes in conference %s here: %s",
                logText(in->user).c_str(), logText(in->confId).c_str(), why);
    }
    Session* s = sessions_.byId(in->session);
    const ConnectionInfo* conn = engine.connection(in->conn);
    if (s == nullptr || s->state != Session::State::Live) {
        if (conn != nullptr) {
            HandshakeStep step;
            step.wire = textMessage("410 Gone");
            step.proceed = false;
            engine.settle(in->conn, step);
        }
        releaseWatch(in->confId);
        return;
    }
    if (conn == nullptr) {
        // Its client went meanwhile: it may come back here within the window.
        if (Session* oldest = sessions_.away(*s, kMaxSessionsAway)) {
            endSession(engine, *oldest, "its user has more sessions away");
        }
        if (sessions_.byId(in->session) != nullptr) {
            keepAway(engine, *s);
        }
        return;
    }
    engine.settle(in->conn, resume(engine, *conn, *s, in->received));
}

void ConferenceLogic::onSessionWanted(ServerEngine& engine, const std::string& node,
                                      const std::string& body) {
    const nlohmann::json ask = nlohmann::json::parse(body, nullptr, false);
    if (!ask.is_object()) {
        return;
    }
    const std::string request = textIn(ask, "request");
    const std::string digest = textIn(ask, "digest");
    const std::string user = textIn(ask, "user");
    const std::string confId = textIn(ask, "confId");
    const auto kind = static_cast<int>(numberIn(ask, "kind"));
    Session* found = nullptr;
    for (Session* s : sessions_.of(confId)) {
        if (digestOf(s->token) == digest) {
            found = s;
            break;
        }
    }
    // A token is good only for its own user, conference and port, as on one node; a
    // session whose conference ended stays where its last notice is.
    if (found == nullptr || found->user != user || static_cast<int>(found->kind) != kind ||
        found->state != Session::State::Live || !found->resumable) {
        answerNode(node, request, ClusterEnvelope::NotHere);
        return;
    }
    auto out = std::make_shared<Outgoing>();
    out->node = node;
    out->request = request;
    out->session = found->id;
    out->heard = positionsIn(ask, "heard");
    out->deadline = Clock::now() + kCatchUpWait;
    if (tryHandOut(engine, *out)) {
        return;
    }
    outgoing_.push_back(out);
    engine.at(out->deadline, [this, out] {
        const auto it = std::find(outgoing_.begin(), outgoing_.end(), out);
        if (it == outgoing_.end()) {
            return;
        }
        outgoing_.erase(it);
        KTS_LOG(LogLevel::Warning,
                "node %s asks for a session this node holds, but this node has not heard "
                "what that node had in time; it stays here",
                logText(out->node).c_str());
        answerNode(out->node, out->request, ClusterEnvelope::Busy);
    });
}

void ConferenceLogic::answerNode(const std::string& node, const std::string& request, int code) {
    ClusterEnvelope answer;
    answer.op = ClusterEnvelope::Session;
    answer.code = code;
    answer.text = request;
    link_->answerSession(node, answer);
}

bool ConferenceLogic::tryHandOut(ServerEngine& engine, Outgoing& out) {
    Session* s = sessions_.byId(out.session);
    if (s == nullptr || s->state != Session::State::Live || !s->resumable) {
        answerNode(out.node, out.request, ClusterEnvelope::NotHere);
        return true;
    }
    const std::string confId = s->confId;
    std::map<std::string, std::uint64_t> marks = heard_[confId];
    for (const auto& there : out.heard) {
        if (there.first != link_->node() && marks[there.first] < there.second) {
            return false;  // the asker delivered more of that origin than this session has
        }
    }
    SessionTable::Image image = sessions_.image(*s);
    std::size_t bytes = kImageOverhead;
    for (const std::string& frame : image.kept) {
        bytes += frame.size() + 4;
    }
    const std::size_t bound = std::min(options_.resumeBuffer, link_->maxMessageBytes());
    if (bytes > bound) {
        KTS_LOG(LogLevel::Warning,
                "user %s's session in conference %s (%s) keeps %zu bytes, more than the %zu "
                "one message to another node may take; it cannot be handed over and ends",
                logText(s->user).c_str(), logText(confId).c_str(), portKindName(s->kind), bytes,
                bound);
        answerNode(out.node, out.request, ClusterEnvelope::TooLarge);
        endSession(engine, *s, "too large to hand over");
        return true;
    }
    // The mark: everything this node published on the conference so far comes before it.
    ClusterEnvelope mark;
    mark.op = ClusterEnvelope::Handed;
    mark.text = out.request;
    const std::uint64_t markSeq = link_->publish(confId, mark);
    if (markSeq == 0) {
        answerNode(out.node, out.request, ClusterEnvelope::Busy);
        return true;
    }
    marks[link_->node()] = markSeq - 1;
    ClusterEnvelope answer;
    answer.op = ClusterEnvelope::Session;
    answer.code = ClusterEnvelope::Image;
    answer.text = out.request;
    answer.kind = static_cast<int>(s->kind);
    answer.user = s->user;
    answer.raw =
        nlohmann::json{{"acked", image.acked}, {"received", image.received}, {"marks", marks}}
            .dump();
    answer.users = std::move(image.kept);
    KTS_LOG(LogLevel::Info,
            "user %s's session in conference %s (%s) goes to node %s: %zu frames kept, %llu "
            "received",
            logText(s->user).c_str(), logText(confId).c_str(), portKindName(s->kind),
            logText(out.node).c_str(), answer.users.size(),
            static_cast<unsigned long long>(image.received));
    const PortKind kind = s->kind;
    // Its connection here is dead to its client, which resumed elsewhere: closed with no
    // notice, and the member goes with no leave.
    if (s->conn != 0) {
        const ConnectionId old = s->conn;
        unplug(*s);
        engine.abort(old);
    }
    const auto member = members_.find(s->member);
    sessions_.erase(*s);
    if (member != members_.end()) {
        eraseMember(member);
    }
    link_->answerSession(out.node, answer);
    if (kind == PortKind::Text) {
        ClusterEnvelope presence;
        presence.op = ClusterEnvelope::Presence;
        presence.users = textUsers(confId);
        share(confId, presence);
    }
    return true;
}

void ConferenceLogic::noteHeard(ServerEngine& engine, const std::string& confId,
                                const ClusterEnvelope& e) {
    if (!incoming_.empty()) {
        std::vector<std::string> marked;
        for (const auto& entry : incoming_) {
            Incoming& in = *entry.second;
            if (in.confId != confId || in.refused) {
                continue;
            }
            if (e.op == ClusterEnvelope::Handed && e.text == in.request) {
                in.marked = true;
                if (in.session != 0) {
                    marked.push_back(in.request);
                }
            } else if (in.session == 0 && delivers(e)) {
                Incoming::Kept k;
                k.seq = e.seq;
                k.envelope = e;
                if (e.op == ClusterEnvelope::Relay && e.kind == static_cast<int>(PortKind::Text)) {
                    k.envelope.raw = spokenBy(e.user, e.raw);
                }
                in.keptBytes += k.envelope.raw.size() + k.envelope.text.size() + 64;
                if (in.keptBytes > options_.resumeBuffer) {
                    in.overflowed = true;
                    in.kept.clear();
                } else if (!in.overflowed) {
                    in.kept.push_back(std::move(k));
                }
            }
        }
        for (const std::string& request : marked) {
            finishIncoming(engine, request, nullptr);
        }
    }
}

void ConferenceLogic::tookEnvelope(ServerEngine& engine, const std::string& confId,
                                   const ClusterEnvelope& e) {
    if (byConference_.count(confId) == 0) {
        return;
    }
    heard_[confId][e.origin] = e.seq;
    if (!outgoing_.empty()) {
        std::vector<std::shared_ptr<Outgoing>> waiting;
        waiting.swap(outgoing_);
        for (const auto& out : waiting) {
            const Session* s = sessions_.byId(out->session);
            if (s != nullptr && s->confId != confId) {
                outgoing_.push_back(out);
            } else if (!tryHandOut(engine, *out)) {
                outgoing_.push_back(out);
            }
        }
    }
}

void ConferenceLogic::noteShared(const std::string& confId, const ClusterEnvelope& e,
                                 std::uint64_t seq) {
    if (seq == 0) {
        return;
    }
    for (const auto& entry : incoming_) {
        Incoming& in = *entry.second;
        if (in.confId != confId || in.refused || in.session != 0 || !delivers(e)) {
            continue;
        }
        Incoming::Kept k;
        k.seq = seq;
        k.envelope = e;
        k.envelope.origin = link_->node();
        in.keptBytes += e.raw.size() + e.text.size() + 64;
        if (in.keptBytes > options_.resumeBuffer) {
            in.overflowed = true;
            in.kept.clear();
        } else if (!in.overflowed) {
            in.kept.push_back(std::move(k));
        }
    }
}

std::vector<ConnectionId> ConferenceLogic::hadAlready(const std::string& confId,
                                                      const ClusterEnvelope& e) {
    std::vector<ConnectionId> had;
    const auto conf = floors_.find(confId);
    if (conf == floors_.end()) {
        return had;
    }
    const auto now = Clock::now();
    for (auto it = conf->second.begin(); it != conf->second.end();) {
        Floors& f = it->second;
        const auto floor = f.of.find(e.origin);
        if (floor != f.of.end()) {
            if (e.seq <= floor->second) {
                had.push_back(it->first);
            } else {
                f.of.erase(floor);  // the origin is past it: what follows is new
            }
        }
        it = f.of.empty() || now >= f.until || members_.count(it->first) == 0
                 ? conf->second.erase(it)
                 : std::next(it);
    }
    if (conf->second.empty()) {
        floors_.erase(conf);
    }
    return had;
}

void ConferenceLogic::replayTo(ServerEngine& engine, ConnectionId member,
                               const ClusterEnvelope& e) {
    const auto m = members_.find(member);
    if (m == members_.end()) {
        return;
    }
    const std::string confId = m->second.confId;
    const auto conf = byConference_.find(confId);
    if (conf == byConference_.end()) {
        return;
    }
    // The conference's delivery, to this member alone, with nothing sent back out.
    std::set<ConnectionId> everyone;
    everyone.swap(conf->second);
    conf->second.insert(member);
    const bool wasQuiet = quiet_;
    quiet_ = true;
    if (e.op == ClusterEnvelope::Relay) {
        Member sender;
        sender.kind = static_cast<PortKind>(e.kind);
        sender.user = e.user;
        sender.confId = confId;
        relay(engine, sender, e.raw);
    } else if (e.op == ClusterEnvelope::Notify) {
        notifyText(engine, confId, e.code, e.text, e.user);
    }
    quiet_ = wasQuiet;
    conf->second.swap(everyone);
}

}  // namespace ktserver
