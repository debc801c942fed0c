/*
 * Logs users in, puts their connections into conferences, answers control requests and relays text
 * and file frames between members. A login goes through onLogin, which leaves an entry in
 * pending_, and onAnswer, which uses it up; onJoin then makes a member. Frames enter by onFrame
 * and go to request on a control port, to dataFrame on the others. members_ and byConference_ hold
 * the same members by id and by conference; addMember and eraseMember keep both in step with
 * emptyQueue_, from which sweep ends conferences left empty too long. In a cluster, effects are
 * also shared and may wait in deferred_.
 */
#include "ConferenceLogic.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Metrics.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "SenderCheck.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// Role of the participant who created a conference, in the client's own words.
const char* const kOrganiserRole = "organiger";

// The text sent and the flag that lets the handshake go on come from the one argument, so they
// cannot disagree.
HandshakeStep verdict(bool admit) {
    HandshakeStep step;
    step.wire = textMessage(admit ? "200 OK" : "403 Forbidden");
    step.proceed = admit;
    return step;
}

// The cast gives the log formats the exact type that %llu needs.
unsigned long long idOf(const ConnectionInfo& conn) {
    return static_cast<unsigned long long>(conn.id);
}

// The reqId of content we could not otherwise read, so a refusal still matches.
std::string reqIdOf(const std::string& content) {
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // object, so the result is an empty reqId.
    const nlohmann::json obj = nlohmann::json::parse(content, nullptr, false);
    if (obj.is_object()) {
        const auto it = obj.find("reqId");
        if (it != obj.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::string();
}

// Builds the answers that carry no more than a reqId and a return value. The response class
// decides only how these two are written; the frame type is added by the caller.
template <class Resp>
std::string answer(const std::string& reqId, int returnValue) {
    Sptr<Resp> resp = Resp::create();
    resp->setReqId(reqId);
    resp->setReturnValue(returnValue);
    return resp->serialize();
}

}  // namespace

// The callback given to sessions_ holds this, so the object must stay at its address for as long
// as sessions_ may call it.
ConferenceLogic::ConferenceLogic(const KtServerOptions& options)
    : options_(options),
      sessions_(options.resumeBuffer, [this](Session& s) { sessionDropped(s); }) {}

ConferenceLogic::~ConferenceLogic() = default;

HandshakeStep ConferenceLogic::onLogin(ServerEngine& engine, const ConnectionInfo& conn) {
    // Expiry runs on traffic: sweep is called here, on a join and on each frame, so conferences
    // past their grace are gone before the event is handled.
    sweep(engine);
    const LoginRequest& login = conn.login;
    if (!login.wellFormed) {
        KTS_LOG(LogLevel::Warning, "connection %llu (%s): malformed login text, refused",
                idOf(conn), portKindName(conn.kind));
        return verdict(false);
    }
    HandshakeStep step;
    // When placed returns false, the step goes out as it stands and no entry is made in pending_,
    // so an answer from this connection would be refused.
    if (!placed(engine, conn, &step)) {
        return step;
    }
    if (!options_.redirect.empty()) {
        KTS_LOG(LogLevel::Info, "connection %llu (%s): user %s redirected to %s", idOf(conn),
                portKindName(conn.kind), logText(login.userId).c_str(),
                options_.redirect.c_str());
        step.wire = textMessage("REDIRECTION:" + options_.redirect);
        step.proceed = false;
        return step;
    }
    // This entry tells onAnswer which reply to expect. onAnswer erases it, or onClose does if the
    // client goes away before answering.
    Pending& pending = pending_[conn.id];
    if (options_.temporaryUsers.count(login.userId) != 0) {
        pending.kind = LoginReplyKind::Temporary;
        step.wire = textMessage("TEMPORARY:");
    } else {
        // Unknown users are challenged too, so a refusal does not tell who exists.
        pending.kind = LoginReplyKind::Challenge;
        // A new nonce for each login, so an answer overheard once does not fit the next challenge.
        pending.nonce = randomNonce();
        step.wire = textMessage("CHALLENGE:" + pending.nonce);
    }
    return step;
}

HandshakeStep ConferenceLogic::onAnswer(ServerEngine&, const ConnectionInfo& conn,
                                        const std::string& answerBytes) {
    const std::string& user = conn.login.userId;
    const auto it = pending_.find(conn.id);
    // Stays empty when there is no pending login or the user has no account; an empty value means
    // refusal below.
    std::string expected;
    if (it != pending_.end()) {
        if (it->second.kind == LoginReplyKind::Temporary) {
            expected = "TEMPORARY:" + md5Hex(user);
        } else {
            const auto account = options_.accounts.find(user);
            if (account != options_.accounts.end()) {
                // For user "ann" with stored secret "pw" and nonce "n1" the client must send
                // "CHALLENGE:" followed by the MD5 hex of "ann:pw:n1". The account is looked up
                // now, not at the challenge, so a replaceAccounts in between counts.
                expected =
                    "CHALLENGE:" + md5Hex(user + ":" + account->second + ":" + it->second.nonce);
            }
        }
        // One login allows one answer: a second try on the same connection finds no entry and is
        // refused.
        pending_.erase(it);
    }
    // The test for empty must stay: without it an empty answer would equal the empty value kept
    // for an unknown user.
    const bool admit = !expected.empty() && sameSecret(textOf(answerBytes), expected);
    if (!admit && conn.kind == PortKind::Control) {
        countClient(conn.id, false);  // its place was taken at its login
    }
    if (admit) {
        KTS_LOG(LogLevel::Info, "connection %llu (%s): user %s logged in", idOf(conn),
                portKindName(conn.kind), logText(user).c_str());
    } else {
        KTS_LOG(LogLevel::Warning, "connection %llu (%s): login of user %s refused", idOf(conn),
                portKindName(conn.kind), logText(user).c_str());
    }
    HandshakeStep step = verdict(admit);
    if (admit && offering()) {
        // The offer follows a NUL after the usual text. The literal is made a std::string first,
        // so that the NUL is appended as a character like any other and does not end the text.
        step.wire = textMessage(std::string("200 OK") + '\0' + offer());
    }
    return step;
}

HandshakeStep ConferenceLogic::onJoin(ServerEngine& engine, const ConnectionInfo& conn,
                                      const std::string& confId) {
    // Done once, at the first join, as the constructor has no engine to take a budget or metrics
    // from. The size callback keeps a reference to the engine, which must therefore live as long
    // as sessions_ reports to it.
    if (engine_ == nullptr) {
        engine_ = &engine;
        sessions_.joinBudget(engine.memoryBudget());
        sessions_.watchSize([&engine](std::size_t n) { engine.metrics().setSessions(n); });
    }
    sweep(engine);
    const std::string& user = conn.login.userId;
    // A session this node keeps is taken up whatever became of its conference since: it
    // may hold the notice of how it ended.
    if (Session* s = resumable(conn, confId)) {
        return resume(engine, conn, *s, askOf(conn).received);
    }
    // In a cluster conferences_ is a cache, so not finding the conference here would prove
    // nothing; joinShared decides instead.
    if (link_ != nullptr) {
        return joinShared(engine, conn, confId);
    }
    engine.metrics().setConferences(conferences_.size());
    Conference* conf = findConference(confId);
    // A missing conference and one the user is not in get the same refusal, so the client cannot
    // find out which ids exist.
    if (conf == nullptr || !isParticipant(*conf, user)) {
        KTS_LOG(LogLevel::Warning, "connection %llu (%s): user %s may not join conference %s",
                idOf(conn), portKindName(conn.kind), logText(user).c_str(),
                logText(confId).c_str());
        return verdict(false);
    }
    return admit(engine, conn, confId);
}

// Turns an accepted connection into a member. The caller has already checked the right to join;
// nothing here does so again.
HandshakeStep ConferenceLogic::admit(ServerEngine& engine, const ConnectionInfo& conn,
                                     const std::string& confId) {
    const std::string& user = conn.login.userId;
    Member member;
    // Both start as the connection's id but serve different ends: id is the key in members_ and
    // byConference_, while conn is the connection to write to or close, and is 0 while a session
    // has none.
    member.id = conn.id;
    member.conn = conn.id;
    member.kind = conn.kind;
    member.user = user;
    member.confId = confId;
    HandshakeStep step = verdict(true);
    // The session must be opened before addMember, which stores a copy of member: a session set
    // later would be missing from it. On failure the step is returned as openSession left it and
    // nobody is added.
    if (askOf(conn).kind != JoinAsk::Plain && !openSession(conn, member, &step)) {
        return step;
    }
    addMember(member);
    if (member.session != nullptr) {
        attach(engine, *member.session, conn.id, step.wire.size());
    }
    KTS_LOG(LogLevel::Info, "connection %llu (%s): user %s joined conference %s%s", idOf(conn),
            portKindName(conn.kind), logText(user).c_str(), logText(confId).c_str(),
            member.session != nullptr ? ", resumable" : "");
    // Only a text connection announces the user, so one who joins with text and file is reported
    // once. The user is both the subject of the notice and the one it is not sent to.
    if (conn.kind == PortKind::Text) {
        notifyText(engine, confId, 5, user, user);
    }
    return step;
}

void ConferenceLogic::onFrame(ServerEngine& engine, const ConnectionInfo& conn,
                              const Frame& frame) {
    sweep(engine);
    if (conn.kind == PortKind::Control) {
        request(engine, conn, frame);
        // Set after the request, which may have created or ended a conference.
        engine.metrics().setConferences(conferences_.size());
    } else {
        dataFrame(engine, conn, frame);
        // Comes after the frame has been handled, so that the frame just taken in can count
        // towards what is due.
        acknowledgeDue(engine, conn.id);
    }
}

void ConferenceLogic::onIdle(ServerEngine& engine, const ConnectionInfo& conn) {
    const auto on = sessionOn_.find(conn.id);
    if (on != sessionOn_.end()) {
        // Silent too long: the connection is dead, the session waits for the next one.
        Session* s = sessions_.byId(on->second);
        KTS_LOG(LogLevel::Info, "connection %llu (%s): user %s silent, its session is kept",
                idOf(conn), portKindName(conn.kind), logText(conn.login.userId).c_str());
        if (s != nullptr) {
            detach(engine, *s, "silent");
        }
        engine.abort(conn.id);
        return;
    }
    // A member without a session is told why before the connection closes; a connection that never
    // joined, or no longer belongs to a conference, is closed without a word.
    if (memberOn(conn.id) != nullptr) {
        engine.send(conn.id, frame::notify(2, "connection timeout"), Delivery::thenClose());
    } else {
        engine.close(conn.id);
    }
}

// Undoes what the connection left behind. With a session the member stays in its conference and is
// only detached; without one it leaves, and the others are told.
void ConferenceLogic::onClose(ServerEngine& engine, const ConnectionInfo& conn,
                              const std::string&) {
    // Still there if the client went away between the challenge and its answer.
    pending_.erase(conn.id);
    requests_.erase(conn.id);
    countClient(conn.id, false);
    const auto on = sessionOn_.find(conn.id);
    if (on != sessionOn_.end()) {
        if (Session* s = sessions_.byId(on->second)) {
            detach(engine, *s, "closed");
        }
    } else if (const Member* m = memberOn(conn.id)) {
        // leave takes the id by value, so it does not matter that the member m points to is erased
        // inside it.
        leave(engine, m->id);
    }
    engine.metrics().setConferences(conferences_.size());
}

void ConferenceLogic::onShutdown(ServerEngine& engine) {
    // Straight to every connection, ahead of what a session still has to send: nothing
    // will be resumed.
    const std::string notice = frame::notify(1, options_.shutdownReason);
    for (const auto& entry : members_) {
        // 0 marks a member whose session is waiting for a connection; there is nobody to write to.
        if (entry.second.conn != 0) {
            engine.send(entry.second.conn, notice);
        }
    }
    members_.clear();  // nobody is announced as left while everything closes
    byConference_.clear();
    // With members_ and sessionOn_ both empty, the onClose calls that follow find nothing to
    // detach and nobody to take out.
    sessionOn_.clear();
    sessions_.clear();
}

// Handles a frame on a text or file connection: the session sees it first, if there is one, then
// the switch acts on its type. The sender must be a member, except that a session in its final
// state may still acknowledge or log out.
void ConferenceLogic::dataFrame(ServerEngine& engine, const ConnectionInfo& conn,
                                const Frame& frame) {
    const Member* on = memberOn(conn.id);
    if (on == nullptr) {
        const auto final = sessionOn_.find(conn.id);
        Session* s = final == sessionOn_.end() ? nullptr : sessions_.byId(final->second);
        // dropMembers erases the member but leaves a finalised session, which is how a connection
        // gets here with a session and no member.
        if (s != nullptr && s->state == Session::State::Final) {
            // Removed or terminated: it may still acknowledge what it was sent.
            if (frame.type == MT_LOGOUT) {
                endSession(engine, *s, "LOGOUT");
            } else {
                sessionFrame(engine, *s, frame);
            }
        }
        return;  // removed from its conference; the connection is closing
    }
    // A copy, because leave and the end of a session erase the entry in members_ that on points
    // to.
    const Member sender = *on;
    if (sender.session != nullptr) {
        Session& s = *sender.session;
        // The session handles every frame before the switch, including types the switch ignores.
        // This may end the session, hence the second look at memberOn below.
        sessionFrame(engine, s, frame);
        if (frame.type == MT_LOGOUT) {
            endSession(engine, s, "LOGOUT");
            return;
        }
        if (memberOn(conn.id) == nullptr) {
            return;  // the session ended over this frame
        }
    }
    // A return means the frame was dealt with; a break leads to the log line at the end, as for a
    // text frame on a file connection.
    switch (frame.type) {
        case MT_NOOP:
            return;
        case MT_LOGOUT:
            leave(engine, sender.id);
            engine.close(conn.id);
            return;
        case MT_TEXT:
        case MT_TYPING: {
            if (conn.kind != PortKind::Text) {
                break;
            }
            // The server speaks for its users: the sender is who logged in, whatever the
            // message claims. An honest client's bytes pass unchanged. One pass over the
            // text settles the usual message; what it is not sure of is parsed in full.
            SenderCheck verdict = checkSender(frame.content, sender.user, &rewritten_);
            // Both checks write a changed text to rewritten_, which is reused from message to
            // message, so its content counts only right after a Rewritten verdict.
            if (verdict == SenderCheck::Unsure) {
                verdict = checkSenderFully(frame.content, sender.user, &rewritten_);
            }
            switch (verdict) {
                case SenderCheck::AsSent:
                    // The frame goes on as it came, with no second encoding.
                    relay(engine, sender, frame.raw);
                    break;
                case SenderCheck::Rewritten:
                    // A new frame is built because the header of the received one describes the
                    // old content.
                    relay(engine, sender, frame::encode(frame.type, rewritten_));
                    break;
                // A message still unsure after the full parse is treated as refused: it is
                // dropped, and the connection stays open.
                case SenderCheck::Unsure:
                case SenderCheck::Refused:
                    KTS_LOG(LogLevel::Warning,
                            "connection %llu (text): page message that is not JSON skipped",
                            idOf(conn));
                    break;
            }
            return;
        }
        case MT_FILE_BLOCK:
            if (conn.kind != PortKind::File) {
                break;
            }
            relay(engine, sender, frame.raw);
            return;
        default:
            break;
    }
    KTS_LOG(LogLevel::Debug, "connection %llu (%s): frame of type %d ignored", idOf(conn),
            portKindName(conn.kind), frame.type);
}

// Without a cluster the request is answered at once; with one it is queued and not answered from
// here.
void ConferenceLogic::request(ServerEngine& engine, const ConnectionInfo& conn,
                              const Frame& frame) {
    if (link_ != nullptr) {
        queueShared(engine, conn, frame);
        return;
    }
    const std::string response = answerRequest(engine, conn, frame);
    // An empty response means there is nothing to say, as after a NOOP, a logout or an ignored
    // frame type.
    if (!response.empty()) {
        engine.send(conn.id, response);
    }
}

// Carries out one control request and returns the whole response frame, or an empty string when
// none is due. It does not send the response itself, so the caller can choose when that happens.
std::string ConferenceLogic::answerRequest(ServerEngine& engine, const ConnectionInfo& conn,
                                           const Frame& frame) {
    const std::string& user = conn.login.userId;
    std::string content;
    switch (frame.type) {
        case MT_NOOP:
            return std::string();
        case MT_LOGOUT: {
            // The organiser's End Conference names the conference it ends.
            const Conference* conf = findConference(frame.content);
            // Any other content, an unknown id or a conference of somebody else, makes this a
            // plain logout that ends nothing.
            if (conf != nullptr && conf->organiser == user) {
                KTS_LOG(LogLevel::Info, "user %s ended conference %s", logText(user).c_str(),
                        logText(conf->id).c_str());
                // Its data connections say goodbye themselves, as they always did; they
                // keep each other's company until then, but nobody new gets in.
                endConference(engine, conf->id, std::string());
            }
            if (deferred_ != nullptr) {
                // In a cluster: once the end is stored, so that whoever sees the close
                // finds it ended on every node.
                const ConnectionId id = conn.id;
                // The id is copied because conn is a reference that may be gone when the deferred
                // step runs; the engine must still be there.
                deferred_->push_back([&engine, id] { engine.close(id); });
            } else {
                engine.close(conn.id);
            }
            return std::string();
        }
        case MT_CREATE_CONF:
            content = createConference(user, frame.content);
            break;
        case MT_TERM_CONF:
            content = terminateConference(engine, user, frame.content);
            break;
        case MT_ADD_PARTICIPANT:
            content = addParticipants(engine, user, frame.content);
            break;
        case MT_REMOVE_PARTICIPANT:
            content = removeParticipant(engine, user, frame.content);
            break;
        case MT_LIST_PARTICIPANT:
            content = listParticipants(user, frame.content);
            break;
        case MT_CREATE_STREAM:
            content = createStream(user, frame.content);
            break;
        case MT_REMOVE_STREAM:
            content = removeStream(user, frame.content);
            break;
        default:
            // Requests have even types and each response is the next odd number, so an odd type
            // here is no request and gets no answer.
            if (frame.type < MT_CREATE_CONF || frame.type % 2 != 0) {
                KTS_LOG(LogLevel::Debug, "connection %llu (control): frame of type %d ignored",
                        idOf(conn), frame.type);
                return std::string();
            }
            // A request this server does not know: refused as a bad parameter.
            content = answer<REDO_TermConfResp>(reqIdOf(frame.content), 2);
            break;
    }
    // The handlers return an empty string when the content does not parse. Refusals are not empty:
    // they carry a return value.
    if (content.empty()) {
        KTS_LOG(LogLevel::Warning,
                "connection %llu (control): request of type %d is not a JSON object, skipped",
                idOf(conn), frame.type);
        return std::string();
    }
    // The response type is the request type plus one, whichever handler made the content.
    return frame::encode(frame.type + 1, content);
}

// Checks that the indexes agree with each other and changes nothing. It must hold between events;
// in the middle of addMember or eraseMember, for instance, it does not.
bool ConferenceLogic::consistent() const {
    std::size_t members = 0;
    for (const auto& conf : byConference_) {
        if (conf.second.empty()) {
            return false;
        }
        // Each id must lead to a member that names this same conference. With the total compared
        // below this gives a one-to-one match: sets of 2 and 1 need exactly 3 entries in members_.
        for (const ConnectionId id : conf.second) {
            const auto it = members_.find(id);
            if (it == members_.end() || it->second.confId != conf.first) {
                return false;
            }
            ++members;
        }
    }
    if (members != members_.size()) {
        return false;  // a member outside its conference's set, or in two
    }
    std::size_t created = 0;
    for (const auto& entry : createdBy_) {
        if (entry.second == 0 || entry.second > options_.maxConferencesPerUser) {
            return false;
        }
        // The counts per user must add up to the number of conferences: with one user at 2 and
        // another at 1, conferences_ has to hold 3.
        created += entry.second;
    }
    std::size_t queued = 0;
    for (const auto& entry : conferences_) {
        const Conference& conf = entry.second;
        // Queued for removal exactly when nobody is connected.
        if (conf.queued == (byConference_.count(conf.id) != 0) ||
            !isParticipant(conf, conf.organiser)) {
            return false;
        }
        // Counted so that the final comparison finds entries in emptyQueue_ that belong to no
        // conference.
        queued += conf.queued ? 1 : 0;
        // queuedAt must point to the conference's own entry, since unmarkEmpty erases whatever it
        // points to.
        if (conf.queued && conf.queuedAt->second != conf.id) {
            return false;
        }
        if (conf.streams.size() > kMaxStreams || conf.participants.size() > kMaxParticipants) {
            return false;
        }
    }
    return created == conferences_.size() && queued == emptyQueue_.size() && sessionsConsistent();
}

// Creates a conference with its creator as organiser and first participant. Bad parameters are
// tested before resources, so a request with both faults hears of the first.
std::string ConferenceLogic::createConference(const std::string& user, const std::string& content) {
    Sptr<REDO_CreateConfReq> req = REDO_CreateConfReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Sptr<REDO_CreateConfResp> resp = REDO_CreateConfResp::create();
    resp->setReqId(req->getReqId());
    if (req->getConfType().empty() || req->getConfSubject().empty()) {
        resp->setReturnValue(REDO_ReturnCodes::RC_BAD_PARAM);
    } else if (conferences_.size() >= kMaxConferences ||
               createdBy_[user] >= options_.maxConferencesPerUser ||
               listedBytes(Participant{user, {kOrganiserRole}}) > participantBytesLimit()) {
        // Reached when the server is full, when the user has created as many as allowed, or when
        // the organiser's own entry would not fit a list answer. The last keeps every conference
        // listable from the start.
        resp->setReturnValue(REDO_ReturnCodes::RC_NO_RESOURCES);
    } else {
        // 128 random bits: an id tells nothing of the others and cannot be guessed.
        std::string id;
        do {
            id = "conf-" + randomNonce();
        } while (conferences_.count(id) != 0);
        Conference& conf = conferences_[id];
        conf.id = id;
        conf.organiser = user;
        // Nobody is connected yet, so the grace period starts now: if no member joins within it,
        // sweep removes the conference. The id has to be set first, as the queue entry copies it.
        markEmpty(conf);
        // endConference takes this one off again, under the name stored in organiser.
        ++createdBy_[user];
        conf.participants.push_back(Participant{user, {kOrganiserRole}});
        resp->setConfId(id);
        createdId_ = id;
        KTS_LOG(LogLevel::Info, "user %s created conference %s", logText(user).c_str(),
                id.c_str());
    }
    return resp->serialize();
}

// Only the organiser may end a conference; a missing one gives the same answer as one that belongs
// to somebody else.
std::string ConferenceLogic::terminateConference(ServerEngine& engine, const std::string& user,
                                                 const std::string& content) {
    Sptr<REDO_TermConfReq> req = REDO_TermConfReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Conference* conf = findConference(req->getConfId());
    int rv = REDO_ReturnCodes::RC_SUCCESS;
    if (conf == nullptr || conf->organiser != user) {
        rv = REDO_ReturnCodes::RC_NO_PERMISSION;
    } else {
        // Copied because endConference destroys conf, and the log line after it still needs the
        // id.
        const std::string id = conf->id;
        endConference(engine, id, "conference terminated");
        KTS_LOG(LogLevel::Info, "user %s terminated conference %s", logText(user).c_str(),
                logText(id).c_str());
    }
    return answer<REDO_TermConfResp>(req->getReqId(), rv);
}

// All or nothing: every check runs before the first participant is added, so a refused request
// leaves the conference as it was.
std::string ConferenceLogic::addParticipants(ServerEngine& engine, const std::string& user,
                                             const std::string& content) {
    Sptr<REDO_AddParticipantReq> req = REDO_AddParticipantReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Conference* conf = findConference(req->getConfId());
    const Sptr<REDO_ParticipantList> list = req->getParticipantList();
    // A missing list counts as 0 participants and is refused as a bad parameter.
    const int count = list ? list->getParticipantCount() : 0;
    int rv = REDO_ReturnCodes::RC_SUCCESS;
    if (conf == nullptr || conf->organiser != user) {
        rv = REDO_ReturnCodes::RC_NO_PERMISSION;
    } else if (count == 0) {
        rv = REDO_ReturnCodes::RC_BAD_PARAM;
    } else {
        for (int i = 0; i < count; ++i) {
            if (list->getParticipant(i)->getPartId().empty()) {
                rv = REDO_ReturnCodes::RC_BAD_PARAM;
            }
        }
        // The count is taken as sent, including ids that are already in. With a limit of 100, 98
        // participants and a request for 3 make 101, which is refused.
        if (rv == 0 &&
            conf->participants.size() + static_cast<std::size_t>(count) > kMaxParticipants) {
            rv = REDO_ReturnCodes::RC_NO_RESOURCES;
        }
        // Nobody is added for a name that could never log in: the whole request is refused,
        // so the organiser hears of a mistyped name instead of seeing it "added".
        for (int i = 0; rv == 0 && i < count; ++i) {
            if (!knowsUser(list->getParticipant(i)->getPartId())) {
                rv = REDO_ReturnCodes::RC_PARTICIPANT_NOT_FOUND;
            }
        }
        // In bytes too: the ids and roles of those not yet in, each id once.
        std::size_t bytes = listedBytes(*conf);
        std::set<std::string> adding;
        for (int i = 0; rv == 0 && i < count; ++i) {
            const Sptr<REDO_Participant> p = list->getParticipant(i);
            // insert reports false for an id already seen in this request, so a repeated one is
            // counted once, just as the loop below adds it once.
            if (!isParticipant(*conf, p->getPartId()) && adding.insert(p->getPartId()).second) {
                bytes += listedBytes(Participant{p->getPartId(), p->getRoleList()});
            }
        }
        if (rv == 0 && bytes > participantBytesLimit()) {
            rv = REDO_ReturnCodes::RC_NO_RESOURCES;
        }
    }
    if (rv != REDO_ReturnCodes::RC_SUCCESS) {
        return answer<REDO_AddParticipantResp>(req->getReqId(), rv);
    }
    // Nothing can refuse the request from here on. Membership is tested again for each id, because
    // an earlier turn of the loop may have added the same one.
    for (int i = 0; i < count; ++i) {
        const Sptr<REDO_Participant> p = list->getParticipant(i);
        if (isParticipant(*conf, p->getPartId())) {
            continue;  // the first roles given for an id stay
        }
        conf->participants.push_back(Participant{p->getPartId(), p->getRoleList()});
        KTS_LOG(LogLevel::Info, "conference %s: %s added", logText(conf->id).c_str(),
                logText(p->getPartId()).c_str());
        // The organiser is left out, as the response already tells of the success.
        notifyText(engine, conf->id, 3, p->getPartId(), user);
    }
    return answer<REDO_AddParticipantResp>(req->getReqId(), rv);
}

// Takes effect for answers checked and participants added from now on. Users already logged in
// stay connected, and conferences keep participants who are no longer known.
void ConferenceLogic::replaceAccounts(const std::map<std::string, std::string>& accounts,
                                      const std::set<std::string>& temporaryUsers) {
    options_.accounts = accounts;
    options_.temporaryUsers = temporaryUsers;
}

bool ConferenceLogic::knowsUser(const std::string& id) const {
    return options_.accounts.count(id) != 0 || options_.temporaryUsers.count(id) != 0;
}

// Takes a participant out together with its streams and connections. The organiser is refused, so
// the rule checked in consistent, that the organiser is a participant, holds.
std::string ConferenceLogic::removeParticipant(ServerEngine& engine, const std::string& user,
                                               const std::string& content) {
    Sptr<REDO_RemoveParticipantReq> req = REDO_RemoveParticipantReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Conference* conf = findConference(req->getConfId());
    // Copied, as it is used for the streams, the notice and the connections after the
    // participant's own entry is gone.
    const std::string partId = req->getPartId();
    int rv = REDO_ReturnCodes::RC_SUCCESS;
    if (conf == nullptr || conf->organiser != user) {
        rv = REDO_ReturnCodes::RC_NO_PERMISSION;
    } else if (partId.empty()) {
        rv = REDO_ReturnCodes::RC_BAD_PARAM;
    } else if (!isParticipant(*conf, partId)) {
        rv = REDO_ReturnCodes::RC_PARTICIPANT_NOT_FOUND;
    } else if (partId == conf->organiser) {
        rv = REDO_ReturnCodes::RC_NO_PERMISSION;  // a conference keeps its organiser
    } else {
        auto& list = conf->participants;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Participant& p) { return p.id == partId; }),
                   list.end());
        // erase returns the iterator after the removed stream, so the loop steps on by itself only
        // when it keeps one.
        for (auto it = conf->streams.begin(); it != conf->streams.end();) {
            it = it->second.owner == partId ? conf->streams.erase(it) : std::next(it);
        }
        KTS_LOG(LogLevel::Info, "conference %s: %s removed", logText(conf->id).c_str(),
                logText(partId).c_str());
        // Sent before the connections are dropped: the removed user is still a member then, and
        // its text connection hears of the removal before it is closed.
        notifyText(engine, conf->id, 4, partId, user);
        dropMembers(engine, conf->id, partId, std::string());
    }
    return answer<REDO_RemoveParticipantResp>(req->getReqId(), rv);
}

// Gives the participants with their roles, in the order they were added, to anyone who is in the
// conference. Whether they are connected plays no part.
std::string ConferenceLogic::listParticipants(const std::string& user, const std::string& content) {
    Sptr<REDO_ListParticipantReq> req = REDO_ListParticipantReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Sptr<REDO_ListParticipantResp> resp = REDO_ListParticipantResp::create();
    resp->setReqId(req->getReqId());
    Conference* conf = findConference(req->getConfId());
    if (conf == nullptr || !isParticipant(*conf, user)) {
        resp->setReturnValue(REDO_ReturnCodes::RC_NO_PERMISSION);
    } else {
        Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
        for (const Participant& p : conf->participants) {
            Sptr<REDO_Participant> entry = REDO_Participant::create();
            entry->setPartId(p.id);
            entry->setRoleList(p.roles);
            list->addParticipant(entry);
        }
        resp->setParticipantList(list);
    }
    const std::string listed = resp->serialize();
    // The participants always fit; a reqId far longer than the protocol's does not.
    if (listed.size() + REDO_Message::HEADER_SIZE > controlFrameLimit()) {
        return answer<REDO_ListParticipantResp>(req->getReqId(),
                                                REDO_ReturnCodes::RC_NO_RESOURCES);
    }
    return listed;
}

// Adds a stream record to a conference for the user who asks. The server records the type and
// direction as given and does not check them against a list of known values.
std::string ConferenceLogic::createStream(const std::string& user, const std::string& content) {
    Sptr<REDO_CreateStreamReq> req = REDO_CreateStreamReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Sptr<REDO_CreateStreamResp> resp = REDO_CreateStreamResp::create();
    resp->setReqId(req->getReqId());
    Conference* conf = findConference(req->getConfId());
    const Sptr<REDO_Stream> wanted = req->getStream();
    // An outsider hears the same for a missing conference as for one it is not in, and
    // nobody acts for another user.
    if (conf == nullptr || !isParticipant(*conf, user) || req->getPartId() != user) {
        resp->setReturnValue(REDO_ReturnCodes::RC_NO_PERMISSION);
    } else if (!wanted || wanted->getType().empty() || wanted->getDir().empty()) {
        resp->setReturnValue(REDO_ReturnCodes::RC_BAD_PARAM);
    } else if (conf->streams.size() >= kMaxStreams ||
               streamBytes(*conf) + wanted->getType().size() + wanted->getDir().size() >
                   kMaxStreamBytes) {
        // Limits the number of streams and also the bytes of their types and directions together.
        // If the limit were 1000 and 990 were taken, "audio" with "send" (9 bytes) would fit and
        // "video" with "receive" (12) would not.
        resp->setReturnValue(REDO_ReturnCodes::RC_NO_RESOURCES);
    } else {
        Stream stream;
        // The counter is raised first, so the first stream is "stream-1", or "stream-1-b" on a
        // node named "b". Numbers run across all conferences and are not reused.
        stream.id = "stream-" + std::to_string(++streamCounter_);
        if (link_ != nullptr) {
            stream.id += "-" + link_->node();  // unique across the nodes
        }
        stream.type = wanted->getType();
        stream.dir = wanted->getDir();
        // Equal to user by the check above, so removeStream can compare the owner with whoever is
        // logged in.
        stream.owner = req->getPartId();
        conf->streams[stream.id] = stream;
        Sptr<REDO_Stream> record = REDO_Stream::create();
        record->setID(stream.id);
        record->setType(stream.type);
        record->setDir(stream.dir);
        resp->setStream(record);
        KTS_LOG(LogLevel::Info, "conference %s: %s stream %s created by %s",
                logText(conf->id).c_str(), logText(stream.type).c_str(),
                logText(stream.id).c_str(), logText(stream.owner).c_str());
    }
    return resp->serialize();
}

// Removes a stream for its owner or for the organiser. The partId may be left empty here, unlike
// in createStream; if given, it must be the user's own.
std::string ConferenceLogic::removeStream(const std::string& user, const std::string& content) {
    Sptr<REDO_RemoveStreamReq> req = REDO_RemoveStreamReq::create();
    if (!req || !req->parse(content)) {
        return std::string();
    }
    Conference* conf = findConference(req->getConfId());
    const std::string partId = req->getPartId();
    int rv = REDO_ReturnCodes::RC_SUCCESS;
    if (conf == nullptr || !isParticipant(*conf, user) || (!partId.empty() && partId != user)) {
        rv = REDO_ReturnCodes::RC_NO_PERMISSION;
    } else if (req->getStreamId().empty()) {
        rv = REDO_ReturnCodes::RC_BAD_PARAM;
    } else {
        const auto it = conf->streams.find(req->getStreamId());
        if (it == conf->streams.end()) {
            // A participant may learn that a stream does not exist; only for one that does exist
            // is the right to remove it checked.
            rv = REDO_ReturnCodes::RC_STREAM_NOT_FOUND;
        } else if (it->second.owner != user && conf->organiser != user) {
            rv = REDO_ReturnCodes::RC_NO_PERMISSION;
        } else {
            conf->streams.erase(it);
        }
    }
    return answer<REDO_RemoveStreamResp>(req->getReqId(), rv);
}

// Returns null for an id not held here. The pointer leads into conferences_, so it must not be
// used after endConference for that id.
ConferenceLogic::Conference* ConferenceLogic::findConference(const std::string& id) {
    const auto it = conferences_.find(id);
    return it == conferences_.end() ? nullptr : &it->second;
}

// Removes the conference record, and its members as well if there is a notice to give them.
// Without a notice plain connections stay members and can go on talking to each other, but joins
// find no conference any more.
void ConferenceLogic::endConference(ServerEngine& engine, const std::string& id,
                                    const std::string& notice) {
    const auto it = conferences_.find(id);
    if (it == conferences_.end()) {
        return;
    }
    if (!notice.empty()) {
        dropMembers(engine, id, std::string(), notice);
    } else {
        endSessionsOf(engine, id);
    }
    ClusterEnvelope gone;
    gone.op = ClusterEnvelope::End;
    share(id, gone);
    const auto created = createdBy_.find(it->second.organiser);
    // The entry goes when its count reaches 0, so createdBy_ does not grow with users whose
    // conferences have all ended.
    if (created != createdBy_.end() && --created->second == 0) {
        createdBy_.erase(created);
    }
    // Needed even if members were connected a moment ago: when dropMembers erased the last one,
    // eraseMember put the conference on the queue. An entry left there would outlive its
    // conference.
    unmarkEmpty(it->second);
    // Must be the last step: the logout passes the conference's own id string as id, and that
    // reference ends with the record.
    conferences_.erase(it);
}

// Puts the conference on the queue with the present time. An older entry is removed first, so
// there is at most one per conference and the grace period starts afresh.
void ConferenceLogic::markEmpty(Conference& conf) {
    unmarkEmpty(conf);
    // The iterator is kept so that unmarkEmpty can erase the entry without a search; other
    // insertions and removals in the queue leave it valid.
    conf.queuedAt = emptyQueue_.emplace(std::chrono::steady_clock::now(), conf.id);
    conf.queued = true;
}

// May be called at any time. queuedAt means something only while queued is true, so nothing is
// erased otherwise.
void ConferenceLogic::unmarkEmpty(Conference& conf) {
    if (conf.queued) {
        emptyQueue_.erase(conf.queuedAt);
        conf.queued = false;
    }
}

void ConferenceLogic::sweep(ServerEngine& engine) {
    // In a cluster this only forgets the cached record: members elsewhere may go on.
    const bool wasQuiet = quiet_;
    // Only ever turned on here, so a quiet_ set by a caller stays set; the old value comes back at
    // the end.
    quiet_ = quiet_ || link_ != nullptr;
    const auto now = std::chrono::steady_clock::now();
    // The queue is sorted by time, so the loop can stop at the first entry still within its grace.
    // With a grace of 60 seconds and conferences empty for 70, 61 and 20, the first two go and the
    // third stays.
    while (!emptyQueue_.empty() && now - emptyQueue_.begin()->first >= options_.conferenceGrace) {
        // A copy, because endConference erases the queue entry that holds the string.
        const std::string id = emptyQueue_.begin()->second;
        if (findConference(id) == nullptr) {
            emptyQueue_.erase(emptyQueue_.begin());  // not expected: every entry is live
            continue;
        }
        KTS_LOG(LogLevel::Info, "conference %s removed: nobody connected", logText(id).c_str());
        endConference(engine, id, std::string());  // takes it off the queue
    }
    quiet_ = wasQuiet;
}

// A plain search with an exact, case-sensitive match. The list is bounded by kMaxParticipants.
bool ConferenceLogic::isParticipant(const Conference& conf, const std::string& user) {
    for (const Participant& p : conf.participants) {
        if (p.id == user) {
            return true;
        }
    }
    return false;
}

// Tells the text connections of a conference about an event, except those of one user. The callers
// here use code 3 for a participant added, 4 for one removed, 5 for one who joined and 6 for one
// who left.
void ConferenceLogic::notifyText(ServerEngine& engine, const std::string& confId, int code,
                                 const std::string& param, const std::string& exceptUser) {
    if (deferred_ != nullptr) {
        // The arguments are copied, since the caller's strings may be gone by then. deferred_ must
        // be null when this runs, or the call would only queue itself again.
        deferred_->push_back([this, &engine, confId, code, param, exceptUser] {
            notifyText(engine, confId, code, param, exceptUser);
        });
        return;
    }
    ClusterEnvelope shared;
    shared.op = ClusterEnvelope::Notify;
    shared.code = code;
    shared.text = param;
    shared.user = exceptUser;
    // Comes before the local look-up, because a conference may have members on other nodes and
    // none here.
    share(confId, shared);
    const auto conf = byConference_.find(confId);
    if (conf == byConference_.end()) {
        return;
    }
    const std::string notice = frame::notify(code, param);
    KeptRef kept;
    for (const ConnectionId id : conf->second) {
        // at relies on each id in byConference_ being in members_, which addMember and eraseMember
        // keep true.
        const Member& m = members_.at(id);
        if (m.kind == PortKind::Text && m.user != exceptUser) {
            deliver(engine, m, notice, &kept);
        }
    }
}

// Passes a frame to the members of the sender's conference who are on the same kind of port and
// are other users. Text from ann reaches bob's text connection, but not his file connection, nor a
// second text connection of ann.
void ConferenceLogic::relay(ServerEngine& engine, const Member& sender, const std::string& raw) {
    ClusterEnvelope shared;
    shared.kind = static_cast<int>(sender.kind);
    shared.user = sender.user;
    shared.raw = raw;
    share(sender.confId, shared);
    const auto conf = byConference_.find(sender.confId);
    if (conf == byConference_.end()) {
        return;
    }
    // One for all receivers, as they all get the same bytes.
    KeptRef kept;
    std::size_t receivers = 0;
    for (const ConnectionId id : conf->second) {
        const Member& m = members_.at(id);
        if (m.kind == sender.kind && m.user != sender.user) {
            deliver(engine, m, raw, &kept);
            ++receivers;
        }
    }
    // Counts the receivers on this node only, and is reported even when there are none.
    engine.metrics().delivered(sender.kind, receivers, raw.size());
}

// Takes members out of a conference without announcing them as left. An empty user means everyone,
// and an empty notice means that they are closed without a word.
void ConferenceLogic::dropMembers(ServerEngine& engine, const std::string& confId,
                                  const std::string& user, const std::string& notice) {
    if (deferred_ != nullptr) {
        deferred_->push_back(
            [this, &engine, confId, user, notice] { dropMembers(engine, confId, user, notice); });
        return;
    }
    ClusterEnvelope shared;
    shared.op = ClusterEnvelope::Drop;
    shared.user = user;
    shared.text = notice;
    // Shared first, as the user may be connected to another node and to none of the connections
    // here.
    share(confId, shared);
    const auto conf = byConference_.find(confId);
    if (conf == byConference_.end()) {
        return;
    }
    const std::set<ConnectionId> ids = conf->second;  // eraseMember changes the set
    const std::string notify = notice.empty() ? std::string() : frame::notify(1, notice);
    KeptRef kept;
    for (const ConnectionId id : ids) {
        // Used without a test for end: the ids come from byConference_, and the loop erases each
        // member at most once.
        const auto it = members_.find(id);
        const Member& m = it->second;
        if (!user.empty() && m.user != user) {
            continue;
        }
        if (!notice.empty()) {
            // Must come before finalise or close, so that the notice is ahead of the end of the
            // connection.
            deliver(engine, m, notify, &kept);
        }
        if (m.session != nullptr) {
            finalise(engine, *m.session);  // closes its connection once it has it all
        } else {
            engine.close(m.conn);
        }
        // m refers into the erased entry, so this has to stay the last use of both.
        eraseMember(it);
    }
}

// Takes one member out for good, with its session if it has one, and tells the others. An id that
// is not a member is ignored.
void ConferenceLogic::leave(ServerEngine& engine, ConnectionId id) {
    const auto it = members_.find(id);
    if (it == members_.end()) {
        return;
    }
    if (it->second.session != nullptr) {
        // Looked up by conn, not by id: sessionOn_ is keyed by the connection in use, which need
        // not be the one that first joined.
        sessionOn_.erase(it->second.conn);
        sessions_.erase(*it->second.session);
    }
    // A copy for the log line and the notice, both of which come after the entry is erased. The
    // notice goes out last, so that it finds only those who remain.
    const Member member = it->second;
    eraseMember(it);
    KTS_LOG(LogLevel::Info, "user %s left conference %s (%s)", logText(member.user).c_str(),
            logText(member.confId).c_str(), portKindName(member.kind));
    if (member.kind == PortKind::Text) {
        notifyText(engine, member.confId, 6, member.user, member.user);
    }
}

// Enters a member in both indexes and takes its conference off the queue for removal.
void ConferenceLogic::addMember(const Member& member) {
    const auto it = members_.find(member.id);
    // An id used before is taken out first. Overwriting the entry alone would leave the id in the
    // set of its former conference.
    if (it != members_.end()) {
        eraseMember(it);
    }
    members_[member.id] = member;
    std::set<ConnectionId>& here = byConference_[member.confId];
    here.insert(member.id);
    if (here.size() == 1) {
        watched(member.confId, true);  // in a cluster, heard since before the join verdict
    }
    Conference* conf = findConference(member.confId);
    // Null when this node holds no record of the conference; the member is indexed all the same.
    if (conf != nullptr) {
        unmarkEmpty(*conf);
    }
}

// Takes a member out of both indexes. When it was the last one of its conference, the empty set
// goes too and the conference is queued for removal.
void ConferenceLogic::eraseMember(std::map<ConnectionId, Member>::iterator it) {
    const auto conf = byConference_.find(it->second.confId);
    if (conf != byConference_.end()) {
        conf->second.erase(it->first);
        if (conf->second.empty()) {
            // Told while the entry still exists, because its key is the argument.
            watched(conf->first, false);
            byConference_.erase(conf);
            // Null if the conference has ended already, as when a deferred dropMembers runs after
            // endConference erased the record; then there is nothing to queue.
            Conference* left = findConference(it->second.confId);
            if (left != nullptr) {
                markEmpty(*left);
            }
        }
    }
    // Last, since confId is read from this entry until here.
    members_.erase(it);
}

// The longest control frame the server may send: the port's own limit, or MAX_FRAME if that is 0,
// but no more than may be queued. With a port limit of 65536 and maxQueuedBytes of 50000 it is
// 50000.
std::size_t ConferenceLogic::controlFrameLimit() const {
    const std::size_t port = options_.maxFrameBytes[static_cast<int>(PortKind::Control)];
    return std::min<std::size_t>(port > 0 ? port : REDO_Message::MAX_FRAME,
                                 options_.maxQueuedBytes);
}

namespace {

// The bytes of a JSON string as the answers write it: quoted, escapes and all. The
// strings are UTF-8, as they were parsed from JSON, and stay as they are.
std::size_t jsonBytes(const std::string& text) {
    // Starts with the two quotes. The three characters a"b then give 2 + 1 + 2 + 1 = 6.
    std::size_t bytes = 2;
    for (const char c : text) {
        // Where char is signed, the bytes of non-ASCII letters are negative and would pass for
        // control characters below 0x20, at 6 bytes each instead of 1.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' ||
            byte == '\r' || byte == '\t') {
            bytes += 2;
        } else if (byte < 0x20) {
            bytes += 6;  // \u00XX
        } else {
            bytes += 1;
        }
    }
    return bytes;
}

}  // namespace

// An upper bound for one participant in the list answer. For id "ann" with the single role
// "organiger": 23 for the frame of the entry, 5 for the id and 11 + 1 for the role make 40.
std::size_t ConferenceLogic::listedBytes(const Participant& p) {
    // {"partId":ID,"roles":[ROLE,...]} and the comma before the next.
    std::size_t bytes = std::strlen(R"({"partId":,"roles":[]},)") + jsonBytes(p.id);
    for (const std::string& role : p.roles) {
        // The 1 is a comma. The last role has none, so the sum is one byte too high, never too
        // low.
        bytes += jsonBytes(role) + 1;
    }
    return bytes;
}

// Computed anew on each call, so no running total has to be kept in step with the participants.
std::size_t ConferenceLogic::listedBytes(const Conference& conf) {
    std::size_t bytes = 0;
    for (const Participant& p : conf.participants) {
        bytes += listedBytes(p);
    }
    return bytes;
}

// What remains of a control frame for the participants once the rest of the answer is taken off.
// createConference and addParticipants test against it, so that listParticipants can answer in one
// frame. The fixed text is 46 bytes, and with 64 for the reqId that makes 110, plus the header.
std::size_t ConferenceLogic::participantBytesLimit() const {
    // The header, the answer's other members, and a reqId far longer than "1", "2", ...
    const std::size_t envelope = REDO_Message::HEADER_SIZE +
                                 std::strlen(R"({"reqId":"","returnValue":0,"participants":[]})") +
                                 64;
    const std::size_t limit = controlFrameLimit();
    // Without the test the unsigned subtraction would wrap to a huge limit. With 0 no participant
    // fits, so creating a conference is refused for lack of resources.
    return limit > envelope ? limit - envelope : 0;
}

// Adds up the two texts that come from the client; the id and the owner are not counted.
// createStream holds the sum under kMaxStreamBytes.
std::size_t ConferenceLogic::streamBytes(const Conference& conf) {
    std::size_t bytes = 0;
    for (const auto& entry : conf.streams) {
        bytes += entry.second.type.size() + entry.second.dir.size();
    }
    return bytes;
}

// Refuses a request without carrying it out. One body serves for all types, since a refusal needs
// just the reqId and the return value; the frame type is still that of the request's own response.
std::string ConferenceLogic::refusal(const Frame& frame, int returnValue) {
    return frame::encode(frame.type + 1,
                         answer<REDO_TermConfResp>(reqIdOf(frame.content), returnValue));
}

}  // namespace ktserver
