// ConferenceLogic's cluster half: the shared records, the envelopes between nodes, the
// rosters of members elsewhere and placement. Nothing here runs without attach().
#include <algorithm>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "Metrics.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// Tries of one request whose record other nodes keep changing under it. Between two,
// a random pause of up to 0.1 ms per try so far (at most 2 ms) breaks the lockstep of
// two nodes retrying against each other.
const int kAttempts = 40;

void backOff(int attempt) {
    static thread_local std::minstd_rand random(std::random_device{}());
    const unsigned most = static_cast<unsigned>(std::min(attempt, 20) * 100);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (most + 1)));
}
// The code of a Presence sent after this node was cut off.
const int kAfterOutage = 1;

std::string confIdOf(const std::string& content) {
    const nlohmann::json obj = nlohmann::json::parse(content, nullptr, false);
    if (obj.is_object()) {
        const auto it = obj.find("confId");
        if (it != obj.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::string();
}

std::string stringIn(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Applies an envelope with nothing sent back out.
class Hush {
  public:
    explicit Hush(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Hush() { flag_ = was_; }
    Hush(const Hush&) = delete;
    Hush& operator=(const Hush&) = delete;

  private:
    bool& flag_;
    bool was_;
};

}  // namespace

std::string ConferenceLogic::answerShared(ServerEngine& engine, const ConnectionInfo& conn,
                                          const Frame& frame) {
    const bool creating = frame.type == MT_CREATE_CONF;
    std::string confId;
    if (frame.type == MT_LOGOUT) {
        confId = frame.content;
    } else if (frame.type > MT_CREATE_CONF) {
        confId = confIdOf(frame.content);
    }
    std::vector<std::function<void()>> effects;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint64_t revision = 0;
        if (!confId.empty() && refresh(engine, confId, &revision) == ClusterLink::Outcome::Failed) {
            break;
        }
        const std::string before = recordOf(confId);
        effects.clear();
        createdId_.clear();
        deferred_ = &effects;
        const std::string response = answerRequest(engine, conn, frame);
        deferred_ = nullptr;
        ClusterLink::Outcome outcome = ClusterLink::Outcome::Done;
        if (creating && !createdId_.empty()) {
            outcome = link_->create(createdId_, recordOf(createdId_));
            engine.metrics().bucketAnswered(ClusterStats::BucketOp::Create, outcome);
            if (outcome != ClusterLink::Outcome::Done) {
                forget(engine, createdId_);  // an id taken elsewhere: draw another
            }
        } else if (!confId.empty()) {
            const std::string after = recordOf(confId);
            if (after != before) {
                outcome = after.empty() ? link_->remove(confId, revision)
                                        : link_->update(confId, after, revision);
                engine.metrics().bucketAnswered(
                    after.empty() ? ClusterStats::BucketOp::Remove : ClusterStats::BucketOp::Update,
                    outcome);
            }
        }
        if (outcome == ClusterLink::Outcome::Done) {
            for (const auto& effect : effects) {
                effect();
            }
            return response;
        }
        if (outcome == ClusterLink::Outcome::Failed) {
            break;
        }
        // Another node changed the record first: the request is judged again on the new one.
        KTS_LOG(LogLevel::Debug,
                "conference %s changed elsewhere meanwhile; request of type %d "
                "judged again",
                (creating ? createdId_ : confId).c_str(), frame.type);
        backOff(attempt + 1);
    }
    if (!confId.empty()) {
        forget(engine, confId);  // the cache may hold what was never stored
    }
    KTS_LOG(LogLevel::Warning,
            "connection %llu (control): the cluster did not answer; request "
            "of type %d refused",
            static_cast<unsigned long long>(conn.id), frame.type);
    if (frame.type == MT_LOGOUT) {
        engine.close(conn.id);
        return std::string();
    }
    return refusal(frame, REDO_ReturnCodes::RC_NO_RESOURCES);
}

ClusterLink::Outcome ConferenceLogic::refresh(ServerEngine& engine, const std::string& confId,
                                              std::uint64_t* revision) {
    std::string record;
    const ClusterLink::Outcome outcome = link_->fetch(confId, &record, revision);
    engine.metrics().bucketAnswered(ClusterStats::BucketOp::Fetch, outcome);
    if (outcome == ClusterLink::Outcome::Done && !adopt(confId, record)) {
        KTS_LOG(LogLevel::Warning, "cluster: record of conference %s unreadable, ignored",
                confId.c_str());
        forget(engine, confId);
        return ClusterLink::Outcome::Absent;
    }
    if (outcome == ClusterLink::Outcome::Absent) {
        forget(engine, confId);
    }
    return outcome;
}

bool ConferenceLogic::adopt(const std::string& confId, const std::string& record) {
    const nlohmann::json obj = nlohmann::json::parse(record, nullptr, false);
    if (!obj.is_object()) {
        return false;
    }
    const std::string organiser = stringIn(obj, "organiser");
    const auto people = obj.find("participants");
    const auto streams = obj.find("streams");
    if (organiser.empty() || people == obj.end() || !people->is_array() ||
        people->size() > kMaxParticipants || streams == obj.end() || !streams->is_array() ||
        streams->size() > kMaxStreams) {
        return false;
    }
    std::vector<Participant> participants;
    for (const nlohmann::json& p : *people) {
        if (!p.is_object() || stringIn(p, "id").empty()) {
            return false;
        }
        Participant entry{stringIn(p, "id"), {}};
        const auto roles = p.find("roles");
        if (roles != p.end() && roles->is_array()) {
            for (const nlohmann::json& role : *roles) {
                if (role.is_string()) {
                    entry.roles.push_back(role.get<std::string>());
                }
            }
        }
        participants.push_back(std::move(entry));
    }
    std::map<std::string, Stream> table;
    for (const nlohmann::json& s : *streams) {
        if (!s.is_object() || stringIn(s, "id").empty()) {
            return false;
        }
        Stream stream{stringIn(s, "id"), stringIn(s, "type"), stringIn(s, "dir"),
                      stringIn(s, "owner")};
        table[stream.id] = stream;
    }
    Conference* conf = findConference(confId);
    if (conf != nullptr && conf->organiser != organiser) {
        return false;
    }
    if (conf == nullptr) {
        conf = &conferences_[confId];
        conf->id = confId;
        conf->organiser = organiser;
        ++createdBy_[organiser];
        if (byConference_.count(confId) == 0) {
            markEmpty(*conf);
        }
    }
    conf->participants = std::move(participants);
    conf->streams = std::move(table);
    return isParticipant(*conf, organiser);
}

std::string ConferenceLogic::recordOf(const std::string& confId) const {
    const auto it = conferences_.find(confId);
    if (it == conferences_.end()) {
        return std::string();
    }
    const Conference& conf = it->second;
    nlohmann::json people = nlohmann::json::array();
    for (const Participant& p : conf.participants) {
        people.push_back({{"id", p.id}, {"roles", p.roles}});
    }
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& entry : conf.streams) {
        const Stream& s = entry.second;
        streams.push_back({{"id", s.id}, {"type", s.type}, {"dir", s.dir}, {"owner", s.owner}});
    }
    return nlohmann::json{
        {"organiser", conf.organiser}, {"participants", people}, {"streams", streams}}
        .dump();
}

void ConferenceLogic::forget(ServerEngine& engine, const std::string& confId) {
    const Hush hush(quiet_);
    endConference(engine, confId, std::string());
}

void ConferenceLogic::share(const std::string& confId, const ClusterEnvelope& envelope) {
    if (link_ == nullptr || quiet_) {
        return;
    }
    if (deferred_ != nullptr) {
        deferred_->push_back([this, confId, envelope] { share(confId, envelope); });
        return;
    }
    ClusterEnvelope out = envelope;
    out.origin = link_->node();
    // Notices settle before the node answers anything else: a member who joins elsewhere
    // after hearing this one's verdict never hears of it as news. Relayed traffic streams.
    link_->publish(confId, out.encode(), envelope.op != ClusterEnvelope::Relay);
}

std::vector<std::string> ConferenceLogic::textUsers(const std::string& confId) const {
    std::vector<std::string> users;
    const auto conf = byConference_.find(confId);
    if (conf != byConference_.end()) {
        for (const ConnectionId id : conf->second) {
            const Member& m = members_.at(id);
            if (m.kind == PortKind::Text) {
                users.push_back(m.user);
            }
        }
    }
    return users;
}

void ConferenceLogic::watched(const std::string& confId, bool first) {
    if (link_ == nullptr) {
        return;
    }
    if (!first) {
        link_->unwatch(confId);
        remote_.erase(confId);
        return;
    }
    link_->watch(confId);
    // Who is already in, elsewhere: their nodes answer with their rosters.
    ClusterEnvelope query;
    query.op = ClusterEnvelope::Query;
    share(confId, query);
}

void ConferenceLogic::onClusterMessage(ServerEngine& engine, const std::string& confId,
                                       const std::string& bytes) {
    ClusterEnvelope e;
    if (!ClusterEnvelope::decode(bytes, &e) || e.origin == link_->node()) {
        KTS_LOG(LogLevel::Debug, "cluster: unreadable envelope on conference %s dropped",
                confId.c_str());
        return;
    }
    if (byConference_.count(confId) == 0) {
        return;  // the last member here left after it was sent
    }
    const Hush hush(quiet_);
    // Not a reference: the last member here may go meanwhile, and the rosters with it.
    const auto rosters = [this, &confId]() -> std::map<std::string, std::multiset<std::string>>* {
        const auto it = remote_.find(confId);
        return it != remote_.end() ? &it->second : nullptr;
    };
    switch (e.op) {
        case ClusterEnvelope::Relay: {
            if (e.kind == static_cast<int>(PortKind::Control)) {
                return;
            }
            Member sender;
            sender.kind = static_cast<PortKind>(e.kind);
            sender.user = e.user;
            sender.confId = confId;
            relay(engine, sender, e.raw);
            return;
        }
        case ClusterEnvelope::Notify:
            if (e.code == 5) {
                remote_[confId][e.origin].insert(e.text);
            } else if (e.code == 6) {
                auto& users = remote_[confId][e.origin];
                const auto one = users.find(e.text);
                if (one != users.end()) {
                    users.erase(one);
                }
            }
            notifyText(engine, confId, e.code, e.text, e.user);
            return;
        case ClusterEnvelope::Drop:
            dropMembers(engine, confId, e.user, e.text);
            if (auto* nodes = rosters()) {
                for (auto& node : *nodes) {
                    if (e.user.empty()) {
                        node.second.clear();
                    } else {
                        node.second.erase(e.user);
                    }
                }
            }
            return;
        case ClusterEnvelope::End:
            endConference(engine, confId, std::string());
            return;
        case ClusterEnvelope::Query: {
            quiet_ = false;  // the one answer that goes back out
            ClusterEnvelope here;
            here.op = ClusterEnvelope::Presence;
            here.users = textUsers(confId);
            share(confId, here);
            return;
        }
        case ClusterEnvelope::Presence: {
            std::multiset<std::string>& known = remote_[confId][e.origin];
            const std::multiset<std::string> now(e.users.begin(), e.users.end());
            if (e.code == kAfterOutage) {
                // The members of a node this one may have thought gone are back.
                for (const std::string& user : std::set<std::string>(now.begin(), now.end())) {
                    if (known.count(user) == 0) {
                        notifyText(engine, confId, 5, user, user);
                    }
                }
            }
            known = now;
            return;
        }
        default:
            return;
    }
}

void ConferenceLogic::onNodeLost(ServerEngine& engine, const std::string& node) {
    const Hush hush(quiet_);
    for (auto& conf : remote_) {
        const auto there = conf.second.find(node);
        if (there == conf.second.end()) {
            continue;
        }
        const std::multiset<std::string> users = there->second;
        conf.second.erase(there);
        for (const std::string& user : users) {
            KTS_LOG(LogLevel::Info, "user %s left conference %s with node %s", user.c_str(),
                    conf.first.c_str(), node.c_str());
            notifyText(engine, conf.first, 6, user, user);
        }
    }
}

void ConferenceLogic::onReconnected(ServerEngine&) {
    // Whatever the others concluded meanwhile, they learn again who is here, and this
    // node who is there.
    for (const auto& conf : byConference_) {
        ClusterEnvelope here;
        here.op = ClusterEnvelope::Presence;
        here.code = kAfterOutage;
        here.users = textUsers(conf.first);
        share(conf.first, here);
        ClusterEnvelope query;
        query.op = ClusterEnvelope::Query;
        share(conf.first, query);
    }
}

bool ConferenceLogic::placed(const ConnectionInfo& conn, HandshakeStep* step) {
    if (conn.kind != PortKind::Control || options_.maxClients == 0 ||
        clients_.size() < options_.maxClients) {
        return true;
    }
    const std::string room = link_ != nullptr ? link_->roomElsewhere() : std::string();
    step->proceed = false;
    if (room.empty()) {
        KTS_LOG(LogLevel::Warning, "connection %llu (control): user %s refused: no room",
                static_cast<unsigned long long>(conn.id), conn.login.userId.c_str());
        step->wire = textMessage("403 Forbidden");
    } else {
        KTS_LOG(LogLevel::Info, "connection %llu (control): user %s sent to %s, this node is full",
                static_cast<unsigned long long>(conn.id), conn.login.userId.c_str(), room.c_str());
        step->wire = textMessage("REDIRECTION:" + room);
    }
    return false;
}

void ConferenceLogic::countClient(ConnectionId id, bool in) {
    const bool changed = in ? clients_.insert(id).second : clients_.erase(id) != 0;
    if (changed && link_ != nullptr) {
        link_->setLoad(clients_.size());
    }
}

}  // namespace ktserver
