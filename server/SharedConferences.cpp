// ConferenceLogic's cluster half: the shared records, the envelopes between nodes, the
// rosters of members elsewhere and placement. Nothing here runs without attach(), and
// nothing here waits: the cluster answers later, on the loop.
#include <algorithm>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "ClusterSeal.h"
#include "ConferenceLogic.h"
#include "InboundDecoder.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "SenderCheck.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// Tries of one request whose record other nodes keep changing under it.
const int kAttempts = 40;
// The code of a Presence sent after this node was cut off or stopped.
const int kAfterOutage = 1;
// Logins of one user another node may send here at once, each with a place kept.
const std::size_t kPlacesPerUser = 2;
// Records written again per tick at most, so that a crowd made at once spreads out.
const std::size_t kRefreshesPerTick = 200;

// Gives the string under "confId", or an empty string when the content does not parse, is no
// object or holds something else there. Parsing is told not to throw, so bad input from a client
// ends as an empty id, which nextShared() judges without reading any record.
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

// A missing key and a value of another type both read as empty, so callers that need the field
// test for an empty string and not for its presence.
std::string stringIn(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The key of the record that lists a user's conferences; any user name makes a key.
std::string ownerKeyOf(const std::string& user) {
    // The key takes the first 16 bytes of the SHA-256 digest as 32 hex digits, high half first: a
    // byte 0xa7 becomes "a7". With the prefix that makes 38 characters however long the name is,
    // and characters of the name never reach the key.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(user.data(), user.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string key = "owner-";
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        key.push_back(hex[digest[i] >> 4]);
        key.push_back(hex[digest[i] & 0xf]);
    }
    return key;
}

// Reads a user's list as stored. Any outcome but Done, and a value that does not parse, give an
// empty list. The record must also name the same user, since its key holds only part of a digest
// of the name. Entries that are not strings are skipped.
std::vector<std::string> ownedIn(const ClusterLink::Entry& entry, const std::string& user) {
    std::vector<std::string> ids;
    if (entry.outcome != ClusterLink::Outcome::Done) {
        return ids;
    }
    const nlohmann::json obj = nlohmann::json::parse(entry.value, nullptr, false);
    if (!obj.is_object() || stringIn(obj, "user") != user) {
        return ids;
    }
    const auto list = obj.find("conferences");
    if (list != obj.end() && list->is_array()) {
        for (const nlohmann::json& id : *list) {
            if (id.is_string()) {
                ids.push_back(id.get<std::string>());
            }
        }
    }
    return ids;
}

// The user's name goes in beside the ids because ownedIn() takes a record only when it matches.
std::string ownedRecord(const std::string& user, const std::vector<std::string>& ids) {
    return nlohmann::json{{"user", user}, {"conferences", ids}}.dump();
}

// Applies an envelope with nothing sent back out.
class Hush {
  public:
    // The earlier value is kept and put back, so that these nest: forget() sets one inside blocks
    // that already have one, and when the inner ends the outer is still in force. While the flag
    // is set share() returns without publishing or deferring anything.
    explicit Hush(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Hush() { flag_ = was_; }
    Hush(const Hush&) = delete;
    Hush& operator=(const Hush&) = delete;

  private:
    bool& flag_;
    bool was_;
};

HandshakeStep verdictOf(bool admit) {
    HandshakeStep step;
    step.wire = textMessage(admit ? "200 OK" : "403 Forbidden");
    step.proceed = admit;
    return step;
}

}  // namespace

// A page message relayed by another node, with the sender the node vouches for: the node
// that took it from its client already made it so, and a frame that is no page passes as
// it is (the receivers skip what they cannot read).
std::string ConferenceLogic::spokenBy(const std::string& user, const std::string& raw) {
    // The raw bytes are decoded as one frame only to reach the content. When the decoder yields no
    // whole frame, the bytes go on unchanged.
    InboundDecoder decoder;
    decoder.setMode(InboundDecoder::Mode::Frames);
    decoder.feed(raw.data(), raw.size());
    InboundDecoder::Unit unit;
    if (!decoder.next(unit) || unit.kind != InboundDecoder::Unit::Frame) {
        return raw;
    }
    // The cheap check comes first: a sender already right costs no new encoding, and one it could
    // rewrite is encoded again with the frame's own type and version. Only what it cannot settle,
    // or a relay without a user, goes on to the full JSON parse.
    if (!user.empty()) {
        std::string rewritten;
        switch (checkSender(unit.frame.content, user, &rewritten)) {
            case SenderCheck::AsSent:
                return raw;
            case SenderCheck::Rewritten:
                return frame::encode(unit.frame.type, rewritten, unit.frame.major,
                                     unit.frame.minor);
            default:
                break;  // the full parse decides
        }
    }
    nlohmann::json obj = nlohmann::json::parse(unit.frame.content, nullptr, false);
    // A missing sender reads as empty here, so with a named user it counts as different and is
    // filled in below, while with an empty user such a frame passes as it is.
    if (!obj.is_object() || stringIn(obj, "sender") == user) {
        return raw;
    }
    obj["sender"] = user;
    return frame::encode(unit.frame.type, obj.dump(), unit.frame.major, unit.frame.minor);
}

// One control request of a connection, from its first read of the record to its answer.
struct ConferenceLogic::SharedRequest {
    // A copy, not a pointer: the connection may be gone when the cluster answers, and the id and
    // login are still needed then for the log, the queue and the owner's list.
    ConnectionInfo conn;
    Frame frame;
    std::string confId;
    // Counts the writes lost to other nodes; writtenShared() raises it and gives up at kAttempts.
    int attempt = 0;
};

// --- requests -------------------------------------------------------------------------

void ConferenceLogic::queueShared(ServerEngine& engine, const ConnectionInfo& conn,
                                  const Frame& frame) {
    // The front of the queue is the request being worked on and stays there until finishShared()
    // pops it. So only a push into an empty queue starts work, and a connection's requests are
    // judged and answered one at a time, in the order they came.
    std::deque<Frame>& queue = requests_[conn.id];
    queue.push_back(frame);
    if (queue.size() == 1) {
        nextShared(engine, conn.id);
    }
}

// Starts the request at the front without taking it out. If the connection has gone, its whole
// queue goes too, and finishShared() for a request still under way then finds nothing to do.
void ConferenceLogic::nextShared(ServerEngine& engine, ConnectionId id) {
    const auto queue = requests_.find(id);
    const ConnectionInfo* conn = engine.connection(id);
    if (queue == requests_.end() || queue->second.empty() || conn == nullptr) {
        requests_.erase(id);
        return;
    }
    auto req = std::make_shared<SharedRequest>();
    req->conn = *conn;
    req->frame = queue->second.front();
    // Where the conference's id stands depends on the type: a logout's content is the id itself,
    // types above MT_CREATE_CONF carry it in JSON, and for the others it stays empty.
    if (req->frame.type == MT_LOGOUT) {
        req->confId = req->frame.content;
    } else if (req->frame.type > MT_CREATE_CONF) {
        req->confId = confIdOf(req->frame.content);
    }
    // A create has no record to read yet, so it takes its own path; createShared() fills in the id
    // once there is one.
    if (req->frame.type == MT_CREATE_CONF) {
        createShared(engine, req);
    } else if (req->confId.empty()) {
        judgeShared(engine, req);  // needs no record: it is refused or skipped as alone
    } else {
        fetchShared(engine, req);
    }
}

// Every path of a request ends here, once: it pops the front, so a second call for the same
// request would throw away the next one unanswered. An empty response sends nothing but still
// moves the queue on.
void ConferenceLogic::finishShared(ServerEngine& engine, ConnectionId id,
                                   const std::string& response) {
    const auto queue = requests_.find(id);
    if (queue == requests_.end()) {
        return;  // the connection is gone
    }
    if (!response.empty()) {
        engine.send(id, response);
    }
    queue->second.pop_front();
    if (queue->second.empty()) {
        // An emptied queue is erased, so that the next queueShared() for this connection finds
        // size 1 after its push and starts work again.
        requests_.erase(queue);
    } else {
        nextShared(engine, id);
    }
}

// The record is read afresh for each try, also after a conflict, so that the request is judged on
// what the cluster holds and not on an older cached copy. take() brings the cache in line first,
// and judgeShared() then looks only at the cache.
void ConferenceLogic::fetchShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req) {
    link_->fetch(req->confId, [this, &engine, req](const ClusterLink::Entry& entry) {
        if (entry.outcome == ClusterLink::Outcome::Failed) {
            refuseShared(engine, req, "the cluster did not answer");
            return;
        }
        take(engine, req->confId, entry);
        judgeShared(engine, req);
    });
}

// Lets answerRequest() act on the cached conference as a node alone would, and finds out what it
// did by comparing the record's text before and after. Equal text means nothing to store: the
// effects run and the answer goes out at once. Otherwise the cache is set back and the new text is
// written, and effects and answer wait for writtenShared().
void ConferenceLogic::judgeShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req) {
    const std::string& confId = req->confId;
    const std::string before = recordOf(confId);
    // Taken before the request runs, since that may end the conference and these values with it.
    // The write must name the revision the judgement was based on.
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t writtenMs = 0;
    if (const Conference* conf = findConference(confId)) {
        revision = conf->revision;
        generation = conf->generation;
        writtenMs = conf->writtenMs;
    }
    // Shared, because on a change the effects outlive this call and are run by the write's
    // callback.
    auto effects = std::make_shared<Effects>();
    // While this is set, share() puts its envelopes in the list instead of publishing them. It
    // must be null again before the effects run: otherwise each would only put itself back in the
    // list.
    deferred_ = effects.get();
    const std::string response = answerRequest(engine, req->conn, req->frame);
    deferred_ = nullptr;
    const std::string after = recordOf(confId);
    if (after == before) {
        for (const auto& effect : *effects) {
            effect();
        }
        finishShared(engine, req->conn.id, response);
        return;
    }
    // The cache holds only what is stored: the change is taken in once its write is.
    {
        const Hush hush(quiet_);
        forget(engine, confId);
        // When the conference did not exist before, the text is empty, adopt() refuses it and
        // nothing is put back. Otherwise the old numbers are restored as well, because a later
        // write needs the revision that belongs to this content.
        if (adopt(confId, before)) {
            setStored(confId, revision, generation, writtenMs);
        }
    }
    // Checked after the cache has been set back, so that a refusal leaves it at what is stored. No
    // reason is passed on, as the line above has logged it.
    if (after.size() > link_->maxRecordBytes()) {
        KTS_LOG(LogLevel::Warning,
                "conference %s: its record would take %zu bytes, more than the %zu the cluster "
                "keeps; request of type %d refused",
                logText(confId).c_str(), after.size(), link_->maxRecordBytes(), req->frame.type);
        refuseShared(engine, req, nullptr);
        return;
    }
    auto written = [this, &engine, req, after, effects, response](const ClusterLink::Entry& e) {
        writtenShared(engine, req, e, after, effects, response);
    };
    // An empty text means that the request ended the conference, so its record is removed. Both
    // calls name the revision read earlier, which is how a change made by another node in between
    // comes back as a conflict instead of being overwritten.
    if (after.empty()) {
        link_->remove(confId, revision, written);
    } else {
        link_->update(confId, after, revision, generation, written);
    }
}

// Only a stored change reaches the cache, the other members and the client, in that order. A
// conflict starts over from the read; the effects and answer of the lost try are thrown away with
// it, as the new judgement makes its own.
void ConferenceLogic::writtenShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req,
                                    const ClusterLink::Entry& entry, const std::string& after,
                                    std::shared_ptr<Effects> effects, const std::string& response) {
    const std::string& confId = req->confId;
    switch (entry.outcome) {
        case ClusterLink::Outcome::Done: {
            // Copied out before forget(), because after an end there is no cached conference left
            // to name whose list the id must leave.
            std::string organiser;
            {
                const Hush hush(quiet_);
                if (const Conference* conf = findConference(confId)) {
                    organiser = conf->organiser;
                }
                forget(engine, confId);
                // For an ended conference the text is empty and nothing is taken in again.
                // Otherwise the numbers the cluster returned go with the new content, ready for
                // the next write.
                if (!after.empty() && adopt(confId, after)) {
                    setStored(confId, entry.revision, entry.generation, entry.writtenMs);
                }
            }
            // Stored: what it causes happens now, whether or not the asker is still here.
            for (const auto& effect : *effects) {
                effect();
            }
            if (after.empty() && !organiser.empty()) {
                ownerDrop(organiser, confId, 0);
            }
            finishShared(engine, req->conn.id, response);
            return;
        }
        case ClusterLink::Outcome::Conflict:
            // With the limit of 40, the first 39 conflicts lead to another read and the 40th
            // refuses, so a request is judged 40 times at most.
            if (++req->attempt < kAttempts) {
                // Another node changed the record first: judged again on the new one.
                KTS_LOG(LogLevel::Debug,
                        "conference %s changed elsewhere meanwhile; request of type %d judged "
                        "again",
                        logText(confId).c_str(), req->frame.type);
                fetchShared(engine, req);
                return;
            }
            refuseShared(engine, req, "the record kept changing under it");
            return;
        case ClusterLink::Outcome::TooLarge:
            refuseShared(engine, req, "its record is past the bucket's limit");
            return;
        default:
            refuseShared(engine, req, "the cluster did not answer");
            return;
    }
}

// Ends a request that could not be stored. A null reason means that the caller has logged it
// already.
void ConferenceLogic::refuseShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req,
                                   const char* why) {
    if (why != nullptr) {
        KTS_LOG(LogLevel::Warning, "connection %llu (control): %s; request of type %d refused",
                static_cast<unsigned long long>(req->conn.id), why, req->frame.type);
    }
    // A logout is not answered with a refusal code: the connection is closed instead, and the
    // empty response only moves the queue on.
    if (req->frame.type == MT_LOGOUT) {
        engine.close(req->conn.id);
        finishShared(engine, req->conn.id, std::string());
        return;
    }
    finishShared(engine, req->conn.id, refusal(req->frame, REDO_ReturnCodes::RC_NO_RESOURCES));
}

// Works in three steps: make the conference in the cache to get its id and record and take it out
// again, enter the id in the user's list, then store the record. The list comes first because it
// holds the user's count over all nodes; should the record then fail, the id left in the list is
// weeded out by ownerAdd() once the user is at the limit.
void ConferenceLogic::createShared(ServerEngine& engine, std::shared_ptr<SharedRequest> req) {
    auto effects = std::make_shared<Effects>();
    // Cleared first, so that an id left from an earlier create is not taken for the result of this
    // one.
    createdId_.clear();
    deferred_ = effects.get();
    const std::string response = answerRequest(engine, req->conn, req->frame);
    deferred_ = nullptr;
    if (createdId_.empty()) {
        finishShared(engine, req->conn.id, response);  // refused here already
        return;
    }
    const std::string confId = createdId_;
    // The text must be taken before forget(), as recordOf() gives an empty string for a conference
    // that is not cached. writtenShared() adopts it from this text later.
    const std::string record = recordOf(confId);
    {
        const Hush hush(quiet_);
        forget(engine, confId);
    }
    req->confId = confId;
    const std::string user = req->conn.login.userId;
    ownerAdd(engine, user, confId, 0,
             [this, &engine, req, record, effects, response](ClusterLink::Outcome owned) {
                 // ownerAdd() reports a user at the limit with this outcome.
                 if (owned == ClusterLink::Outcome::TooLarge) {
                     KTS_LOG(LogLevel::Info,
                             "connection %llu (control): user %s has as many conferences as "
                             "allowed, in the cluster",
                             static_cast<unsigned long long>(req->conn.id),
                             logText(req->conn.login.userId).c_str());
                     refuseShared(engine, req, nullptr);
                     return;
                 }
                 if (owned != ClusterLink::Outcome::Done) {
                     refuseShared(engine, req, "the cluster did not answer");
                     return;
                 }
                 link_->create(req->confId, record,
                               [this, &engine, req, record, effects,
                                response](const ClusterLink::Entry& entry) {
                                   if (entry.outcome != ClusterLink::Outcome::Done) {
                                       refuseShared(engine, req, "the cluster did not answer");
                                       return;
                                   }
                                   // The create's answer has the shape of an update's, so the
                                   // shared ending does the rest: it adopts the record, runs the
                                   // effects and sends the response.
                                   writtenShared(engine, req, entry, record, effects, response);
                               });
             });
}

void ConferenceLogic::ownerAdd(ServerEngine& engine, const std::string& user,
                               const std::string& confId, int attempt,
                               std::function<void(ClusterLink::Outcome)> done) {
    // Reads the list, adds the id and writes it back on the revision read. A conflict starts again
    // from the read, so two nodes adding for one user at the same time both get their id in, and
    // both are held to the one limit.
    const std::string key = ownerKeyOf(user);
    link_->fetch(
        key, [this, &engine, user, confId, attempt, key, done](const ClusterLink::Entry& entry) {
            if (entry.outcome == ClusterLink::Outcome::Failed) {
                done(ClusterLink::Outcome::Failed);
                return;
            }
            // Holds its own copy of the entry, because it may run only after further reads, when
            // the one passed to this callback is gone.
            auto write = [this, &engine, user, confId, attempt, key, done,
                          entry](std::vector<std::string> ids) {
                // Tested again here since the list may come from the recount below. With a limit
                // of 3 and a, b, c listed, a missing b leaves two and the new id makes three; with
                // all three alive the create is turned down.
                if (ids.size() >= options_.maxConferencesPerUser) {
                    done(ClusterLink::Outcome::TooLarge);
                    return;
                }
                ids.push_back(confId);
                auto stored = [this, &engine, user, confId, attempt,
                               done](const ClusterLink::Entry& e) {
                    // Attempts run from 0 to 39, so the list is tried 40 times at most; the last
                    // conflict is passed on as it is.
                    if (e.outcome == ClusterLink::Outcome::Conflict && attempt + 1 < kAttempts) {
                        ownerAdd(engine, user, confId, attempt + 1, done);
                    } else {
                        done(e.outcome);
                    }
                };
                // Only an absent record is created. One that is there but was not readable as this
                // user's list gave no ids, and is written over on its revision with the new id
                // alone.
                if (entry.outcome == ClusterLink::Outcome::Absent) {
                    link_->create(key, ownedRecord(user, ids), stored);
                } else {
                    link_->update(key, ownedRecord(user, ids), entry.revision, entry.generation,
                                  stored);
                }
            };
            std::vector<std::string> ids = ownedIn(entry, user);
            if (ids.size() < options_.maxConferencesPerUser) {
                write(std::move(ids));
                return;
            }
            // At the limit: conferences that ended or aged out meanwhile no longer count.
            struct Count {
                std::vector<std::string> alive;
                std::size_t waiting = 0;
                bool failed = false;
            };
            auto count = std::make_shared<Count>();
            // Set to the full number before the first read goes out, so that the count reaches
            // zero only with the last answer.
            count->waiting = ids.size();
            for (const std::string& id : ids) {
                // Only an absent record takes an id off the list; one that is there in whatever
                // state still counts. The ids are collected in the order of the answers, which may
                // differ from the list's.
                link_->fetch(id, [count, id, write, done](const ClusterLink::Entry& e) {
                    if (e.outcome == ClusterLink::Outcome::Failed) {
                        count->failed = true;
                    } else if (e.outcome != ClusterLink::Outcome::Absent) {
                        count->alive.push_back(id);
                    }
                    if (--count->waiting == 0) {
                        // One unanswered read fails the whole count: that id could be neither
                        // dropped nor counted without guessing. All answers are awaited first, so
                        // done is called once.
                        if (count->failed) {
                            done(ClusterLink::Outcome::Failed);
                        } else {
                            write(count->alive);
                        }
                    }
                });
            }
        });
}

void ConferenceLogic::ownerDrop(const std::string& user, const std::string& confId, int attempt) {
    // Best effort: an id left behind is dropped when the user next reaches the limit.
    const std::string key = ownerKeyOf(user);
    // A read that failed gives an empty list, in which the id is not found, so this simply ends
    // there.
    link_->fetch(key, [this, user, confId, attempt, key](const ClusterLink::Entry& entry) {
        std::vector<std::string> ids = ownedIn(entry, user);
        const auto it = std::find(ids.begin(), ids.end(), confId);
        if (it == ids.end()) {
            return;
        }
        ids.erase(it);
        link_->update(key, ownedRecord(user, ids), entry.revision, entry.generation,
                      [this, user, confId, attempt](const ClusterLink::Entry& e) {
                          // Attempts run from 0 to 3, four writes at most. Other failures are not
                          // tried again.
                          if (e.outcome == ClusterLink::Outcome::Conflict && attempt < 3) {
                              ownerDrop(user, confId, attempt + 1);
                          }
                      });
    });
}

// --- the cache of records ---------------------------------------------------------------

void ConferenceLogic::take(ServerEngine& engine, const std::string& confId,
                           const ClusterLink::Entry& entry) {
    // Brings the cached conference in line with one read. A good record replaces it, an absent one
    // removes it, an unanswered read leaves it alone, and a forged or outdated one is answered by
    // writing this node's own copy back.
    Conference* cached = findConference(confId);
    switch (entry.outcome) {
        case ClusterLink::Outcome::Done:
            // An equal generation is taken in, only a lower one is not: with 7 cached, a record of
            // generation 6 leads to the write below, while 7 or 8 is adopted.
            if (cached != nullptr && entry.generation < cached->generation) {
                break;  // older than what this node saw stored: played again
            }
            if (!adopt(confId, entry.value)) {
                KTS_LOG(LogLevel::Warning, "cluster: record of conference %s unreadable, ignored",
                        logText(confId).c_str());
                forget(engine, confId);
                return;
            }
            setStored(confId, entry.revision, entry.generation, entry.writtenMs);
            return;
        case ClusterLink::Outcome::Absent:
            forget(engine, confId);
            return;
        case ClusterLink::Outcome::Forged:
            break;
        default:
            return;  // not read: what is cached stays
    }
    // Not written by a node of this cluster, or an old record written again: what this
    // node knows stands, and goes back over it.
    if (cached == nullptr) {
        return;
    }
    // The write has to go over what is stored now, so it names the revision just read, but keeps
    // the generation this node knows and not that of the entry it rejects.
    cached->revision = entry.revision;
    const std::string record = recordOf(confId);
    link_->update(confId, record, entry.revision, cached->generation,
                  [this, confId, record](const ClusterLink::Entry& e) {
                      const Conference* conf = findConference(confId);
                      // The conference may have ended or changed while the write was under way.
                      // The new numbers are noted only if the cached content is still the text
                      // that was written, since a revision must belong to its content.
                      if (e.outcome == ClusterLink::Outcome::Done && conf != nullptr &&
                          recordOf(confId) == record) {
                          setStored(confId, e.revision, e.generation, e.writtenMs);
                      }
                  });
}

// Replaces the cached conference with a record's content. The whole record is checked and built
// into locals first, so that one refused for its form leaves the cached conference as it was. The
// revision and its companions are not part of the text: callers follow a success with setStored().
bool ConferenceLogic::adopt(const std::string& confId, const std::string& record) {
    const nlohmann::json obj = nlohmann::json::parse(record, nullptr, false);
    if (!obj.is_object()) {
        return false;
    }
    const std::string organiser = stringIn(obj, "organiser");
    const auto people = obj.find("participants");
    const auto streams = obj.find("streams");
    // A record needs an organiser and both lists, within the limits on their length. The lists may
    // not be missing even when there are no streams.
    if (organiser.empty() || people == obj.end() || !people->is_array() ||
        people->size() > kMaxParticipants || streams == obj.end() || !streams->is_array() ||
        streams->size() > kMaxStreams) {
        return false;
    }
    std::vector<Participant> participants;
    for (const nlohmann::json& p : *people) {
        // One participant without an id refuses the whole record, whereas missing roles mean none
        // and a role that is no string is skipped.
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
        // Of two streams with one id the later stands.
        table[stream.id] = stream;
    }
    Conference* conf = findConference(confId);
    // The organiser of a cached conference cannot change by a record: createdBy_ counts it under
    // that name, and the count would no longer fit.
    if (conf != nullptr && conf->organiser != organiser) {
        return false;
    }
    // Only a conference new to the cache is counted for its organiser; adopting the next version
    // of a known one must not count it again. It is marked empty when it has no members on this
    // node.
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
    // This last check comes after the content has been taken in, so a record whose organiser is
    // not among its participants is in the cache when false is returned; take() forgets the
    // conference then.
    return isParticipant(*conf, organiser);
}

// Notes which stored version the cached content is. Does nothing when the conference is no longer
// cached, as may happen while a write is under way.
void ConferenceLogic::setStored(const std::string& confId, std::uint64_t revision,
                                std::uint64_t generation, std::uint64_t writtenMs) {
    if (Conference* conf = findConference(confId)) {
        conf->revision = revision;
        conf->generation = generation;
        conf->writtenMs = writtenMs;
    }
}

// Gives the text that is stored, and an empty string for a conference not cached. Callers compare
// these texts to see whether anything changed, so equal content has to give equal text: streams
// come in the order of their ids and participants in their own. Revision, generation and time of
// writing are left out, so that a mere refresh does not look like a change.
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

// Takes the conference out of this node alone: quiet, so that ending the cached copy is not shared
// with the other nodes as an end of the conference itself.
void ConferenceLogic::forget(ServerEngine& engine, const std::string& confId) {
    const Hush hush(quiet_);
    endConference(engine, confId, std::string());
}

void ConferenceLogic::refreshRecords() {
    const std::uint64_t lifetime = link_->recordLifetimeMs();
    const std::uint64_t now = wallMillis();
    // A lifetime of zero means that records do not age, so nothing needs writing again.
    if (lifetime == 0 || now < nextRefreshMs_) {
        return;
    }
    // Each record in use here is written again a third of its lifetime after it last was,
    // so that it never ages out while anyone is in; a conference nobody is in anywhere
    // goes with age, and so do the delete markers of the bucket.
    const std::uint64_t period = std::max<std::uint64_t>(lifetime / 3, 1);
    nextRefreshMs_ = now + std::max<std::uint64_t>(period / 8, 1);
    std::size_t started = 0;
    for (const auto& entry : byConference_) {
        const std::string& confId = entry.first;
        const Conference* conf = findConference(confId);
        // Left out are conferences not cached, those written less than a period ago, by whatever
        // write, and those whose refresh has not been answered yet.
        if (conf == nullptr || conf->writtenMs + period > now || refreshing_.count(confId) != 0) {
            continue;
        }
        // The conferences beyond the limit stay due and are taken up by a later pass.
        if (++started > kRefreshesPerTick) {
            break;
        }
        // Entered before the write goes out; the answer takes it out again, whatever the outcome.
        refreshing_.insert(confId);
        const std::string record = recordOf(confId);
        link_->update(
            confId, record, conf->revision, conf->generation,
            [this, confId, record](const ClusterLink::Entry& e) {
                refreshing_.erase(confId);
                if (e.outcome == ClusterLink::Outcome::Done && recordOf(confId) == record) {
                    setStored(confId, e.revision, e.generation, e.writtenMs);
                } else if (e.outcome == ClusterLink::Outcome::Conflict) {
                    // Written by another node since: its write did the same. The
                    // next read takes it in.
                    if (Conference* c = findConference(confId)) {
                        // Moving the time puts the next refresh off by a whole period. Without it
                        // each pass would repeat the write on the same outdated revision.
                        c->writtenMs = wallMillis();
                    }
                }
            });
        // The organiser's list of conferences lives as long as they do.
        std::uint64_t& owner = ownersRefreshedMs_[conf->organiser];
        if (owner + period <= now) {
            owner = now;
            const std::string organiser = conf->organiser;
            const std::string key = ownerKeyOf(organiser);
            link_->fetch(key, [this, key, organiser, confId](const ClusterLink::Entry& e) {
                std::vector<std::string> ids = ownedIn(e, organiser);
                // The list is read before it is written, to keep ids other nodes have added. If
                // this conference is missing from it, for instance because the list aged out, it
                // is entered again.
                if (std::find(ids.begin(), ids.end(), confId) == ids.end()) {
                    ids.push_back(confId);
                }
                auto ignore = [](const ClusterLink::Entry&) {};
                // A read that failed writes nothing: the ids gathered then hold only this
                // conference and would replace the full list.
                if (e.outcome == ClusterLink::Outcome::Absent) {
                    link_->create(key, ownedRecord(organiser, ids), ignore);
                } else if (e.outcome == ClusterLink::Outcome::Done ||
                           e.outcome == ClusterLink::Outcome::Forged) {
                    link_->update(key, ownedRecord(organiser, ids), e.revision, e.generation,
                                  ignore);
                }
            });
        }
    }
    // Times older than a period are dropped, so that the map does not grow with organisers whose
    // conferences are gone. Nothing is lost by it, as an entry that old is due anyway.
    for (auto it = ownersRefreshedMs_.begin(); it != ownersRefreshedMs_.end();) {
        it = it->second + period < now ? ownersRefreshedMs_.erase(it) : std::next(it);
    }
}

// --- joins ----------------------------------------------------------------------------

HandshakeStep ConferenceLogic::joinShared(ServerEngine& engine, const ConnectionInfo& conn,
                                          const std::string& confId) {
    // Only copies go into the callback, since the connection may close before the record is read.
    // The caller gets a step marked as later at once, and the verdict follows through settle().
    const ConnectionId id = conn.id;
    const std::string user = conn.login.userId;
    const PortKind kind = conn.kind;
    link_->fetch(confId, [this, &engine, id, user, kind, confId](const ClusterLink::Entry& e) {
        if (engine.connection(id) == nullptr) {
            return;
        }
        take(engine, confId, e);  // unanswered: what this node knows
        const Conference* conf = findConference(confId);
        if (conf == nullptr || !isParticipant(*conf, user)) {
            KTS_LOG(LogLevel::Warning, "connection %llu (%s): user %s may not join conference %s",
                    static_cast<unsigned long long>(id), portKindName(kind), logText(user).c_str(),
                    logText(confId).c_str());
            engine.settle(id, verdictOf(false));
            return;
        }
        // The subscription comes before the admission: otherwise what other nodes send between the
        // two would be missed by the new member.
        whenWatched(confId, [this, &engine, id, confId] { admitMember(engine, id, confId); });
    });
    HandshakeStep later;
    later.later = true;
    return later;
}

// Runs once the conference is watched, which may have taken a while, so the connection is looked
// up again.
void ConferenceLogic::admitMember(ServerEngine& engine, ConnectionId id,
                                  const std::string& confId) {
    const ConnectionInfo* conn = engine.connection(id);
    if (conn == nullptr) {
        return;
    }
    if (askOf(*conn).kind == JoinAsk::Resume) {
        if (Session* s = resumable(*conn, confId)) {
            engine.settle(id, resume(engine, *conn, *s, askOf(*conn).received));  // came meanwhile
        } else {
            // No verdict is given on this path yet; the handshake stays open while the other nodes
            // are asked.
            askHolder(engine, *conn, confId);  // another node may hold it
        }
        return;
    }
    engine.settle(id, admit(engine, *conn, confId));
}

// Runs fn once this node is subscribed to the conference: at once if it is already, else when
// watchReady() comes. Of three joins arriving before that, the first asks for the subscription and
// all three wait in the list, to be run in their order.
void ConferenceLogic::whenWatched(const std::string& confId, std::function<void()> fn) {
    Watch& watch = watches_[confId];
    if (watch.active) {
        fn();
        return;
    }
    watch.waiting.push_back(std::move(fn));
    if (!watch.requested) {
        watch.requested = true;
        link_->watch(confId, [this, confId] { watchReady(confId); });
    }
}

void ConferenceLogic::watchReady(const std::string& confId) {
    const auto it = watches_.find(confId);
    // The entry may have been erased by watched() while the subscription was being made, or be
    // active already; in both cases nobody is waiting here.
    if (it == watches_.end() || it->second.active) {
        return;
    }
    // Set before the waiting calls run, so that a join caused by one of them goes through
    // directly. The list is swapped out first because the entry it belongs to may be erased during
    // the loop.
    it->second.active = true;
    std::vector<std::function<void()>> waiting;
    waiting.swap(it->second.waiting);
    for (const auto& fn : waiting) {
        fn();
    }
    if (byConference_.count(confId) == 0 && !handingIn(confId)) {
        // Everybody who waited went meanwhile.
        watches_.erase(confId);
        link_->unwatch(confId);
        return;
    }
    // Who is already in, elsewhere: their nodes answer with their rosters.
    ClusterEnvelope query;
    query.op = ClusterEnvelope::Query;
    share(confId, query);
}

void ConferenceLogic::watched(const std::string& confId, bool first) {
    // With a first of false the subscription is given up, together with all that was learned
    // through it. Rosters no longer kept up to date would be wrong at the next join, and that join
    // asks for them anew.
    if (link_ == nullptr || first || handingIn(confId)) {
        return;  // the join waited for the subscription (whenWatched); a hand-over hears it
    }
    watches_.erase(confId);
    link_->unwatch(confId);
    remote_.erase(confId);
    left_.erase(confId);
    heard_.erase(confId);
    floors_.erase(confId);
}

// --- envelopes ------------------------------------------------------------------------

void ConferenceLogic::share(const std::string& confId, const ClusterEnvelope& envelope) {
    // Quiet is tested before deferral, so an envelope raised while applying another node's is
    // dropped and not merely put off.
    if (link_ == nullptr || quiet_) {
        return;
    }
    if (deferred_ != nullptr) {
        // The envelope is copied into the list and comes back through this method later, by which
        // time deferred_ must be null again for it to be published.
        deferred_->push_back([this, confId, envelope] { share(confId, envelope); });
        return;
    }
    noteShared(confId, envelope, link_->publish(confId, envelope));
}

// One entry for each text member, so a user who is in twice is listed twice; the receivers keep
// multisets for that reason. Each id in byConference_ must also be in members_, or at() throws.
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

void ConferenceLogic::announceReturn(ServerEngine& engine, const std::string& confId,
                                     const std::string& node, const std::string& user) {
    // A relay from a user whom this node has reported as left shows that the user is still there.
    // The name moves back from left_ to remote_, and the members here are told before they see the
    // message.
    const auto conf = left_.find(confId);
    if (conf == left_.end()) {
        return;
    }
    const auto there = conf->second.find(node);
    if (there == conf->second.end() || there->second.count(user) == 0) {
        return;
    }
    // Erasing by name takes out every entry of the user and returns how many there were: a user
    // reported left twice is entered and announced twice.
    const std::size_t times = there->second.erase(user);
    for (std::size_t i = 0; i < times; ++i) {
        remote_[confId][node].insert(user);
        KTS_LOG(LogLevel::Info, "user %s is back in conference %s with node %s",
                logText(user).c_str(), logText(confId).c_str(), logText(node).c_str());
        notifyText(engine, confId, 5, user, user);
    }
}

void ConferenceLogic::onClusterMessage(ServerEngine& engine, const std::string& confId,
                                       const ClusterEnvelope& e) {
    // Comes before the test for members, so that envelopes are noted even while nobody is in here.
    noteHeard(engine, confId, e);
    const auto here = byConference_.find(confId);
    if (here == byConference_.end()) {
        return;  // the last member here left after it was sent
    }
    // A member taken over from another node had this one there: not again. Only relays
    // and notices are held back, and neither takes a member out.
    const std::vector<ConnectionId> had = hadAlready(confId, e);
    // These members are taken out of the conference's set while the envelope is applied, so that
    // it reaches the others only, and are put back right after.
    for (const ConnectionId id : had) {
        here->second.erase(id);
    }
    applyEnvelope(engine, confId, e);
    if (!had.empty()) {
        // Looked up again by name, since applying the envelope may have removed the entry the
        // iterator above points to.
        byConference_[confId].insert(had.begin(), had.end());
    }
    tookEnvelope(engine, confId, e);
}

void ConferenceLogic::applyEnvelope(ServerEngine& engine, const std::string& confId,
                                    const ClusterEnvelope& e) {
    // What another node sent must not go out again from here, or nodes would keep passing it back
    // and forth.
    const Hush hush(quiet_);
    switch (e.op) {
        case ClusterEnvelope::Relay: {
            if (e.kind == static_cast<int>(PortKind::Control)) {
                return;
            }
            announceReturn(engine, confId, e.origin, e.user);
            // The sender is no member here, so one is made up for relay() from what the envelope
            // says. Only text relays have their sender field set; other kinds pass as raw bytes.
            Member sender;
            sender.kind = static_cast<PortKind>(e.kind);
            sender.user = e.user;
            sender.confId = confId;
            relay(engine, sender, sender.kind == PortKind::Text ? spokenBy(e.user, e.raw) : e.raw);
            return;
        }
        case ClusterEnvelope::Notify:
            // Code 6 tells that a user left and 5 that one came in; both keep remote_ in step, and
            // any other code is only passed on to the members.
            if (e.code == 6) {
                auto& gone = left_[confId][e.origin];
                const auto reported = gone.find(e.text);
                if (reported != gone.end()) {
                    gone.erase(reported);  // reported left already, when its node fell silent
                    return;
                }
                auto& users = remote_[confId][e.origin];
                // Erased through the iterator, which takes out one entry: a user who was in twice
                // with that node is still in once.
                const auto one = users.find(e.text);
                if (one != users.end()) {
                    users.erase(one);
                }
            } else if (e.code == 5) {
                remote_[confId][e.origin].insert(e.text);
            }
            notifyText(engine, confId, e.code, e.text, e.user);
            return;
        case ClusterEnvelope::Drop:
            dropMembers(engine, confId, e.user, e.text);
            // Clears the dropped user, or everyone when the name is empty, from the rosters of all
            // nodes, with all entries of that name. Otherwise a node lost later would have them
            // reported as leaving once more, or a Presence would announce them as back.
            for (auto* table : {&remote_, &left_}) {
                const auto conf = table->find(confId);
                if (conf == table->end()) {
                    continue;
                }
                for (auto& node : conf->second) {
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
            // Lifts the quiet for the answer alone; the guard above puts the earlier value back on
            // return.
            quiet_ = false;  // the one answer that goes back out
            ClusterEnvelope here;
            here.op = ClusterEnvelope::Presence;
            here.users = textUsers(confId);
            share(confId, here);
            return;
        }
        case ClusterEnvelope::Presence: {
            // The roster replaces what was known of that node as a whole, and names reported left
            // are cleared, since it says who is there now.
            std::multiset<std::string>& known = remote_[confId][e.origin];
            const std::multiset<std::string> now(e.users.begin(), e.users.end());
            std::multiset<std::string> reported;
            const auto conf = left_.find(confId);
            if (conf != left_.end()) {
                const auto there = conf->second.find(e.origin);
                if (there != conf->second.end()) {
                    reported.swap(there->second);
                    conf->second.erase(there);
                }
            }
            // Members of a node that was cut off, or counted gone while it was silent,
            // are announced again where they were reported left.
            for (const std::string& user : std::set<std::string>(now.begin(), now.end())) {
                if (known.count(user) == 0 && (e.code == kAfterOutage || reported.count(user))) {
                    notifyText(engine, confId, 5, user, user);
                }
            }
            known = now;
            return;
        }
        default:
            return;
    }
}

// Reports everyone known to be in with the silent node as left, and moves them to left_. That is
// what lets a late leave notice be swallowed, and a return be announced, if the node was only cut
// off for a while.
void ConferenceLogic::onNodeLost(ServerEngine& engine, const std::string& node) {
    const Hush hush(quiet_);
    for (auto& conf : remote_) {
        const auto there = conf.second.find(node);
        if (there == conf.second.end()) {
            continue;
        }
        // Copied before the roster is erased, since the loop still needs the names.
        const std::multiset<std::string> users = there->second;
        conf.second.erase(there);
        for (const std::string& user : users) {
            KTS_LOG(LogLevel::Info, "user %s left conference %s with node %s",
                    logText(user).c_str(), logText(conf.first).c_str(), logText(node).c_str());
            left_[conf.first][node].insert(user);
            notifyText(engine, conf.first, 6, user, user);
        }
    }
}

void ConferenceLogic::onNodeBack(ServerEngine&, const std::string& node) {
    // Its members were reported left: it says who is still there.
    for (const auto& conf : left_) {
        // Asked only where somebody was reported left with that node and this node has members to
        // tell. The Presence that answers does the rest.
        const auto there = conf.second.find(node);
        if (there != conf.second.end() && !there->second.empty() &&
            byConference_.count(conf.first) != 0) {
            ClusterEnvelope query;
            query.op = ClusterEnvelope::Query;
            share(conf.first, query);
        }
    }
}

void ConferenceLogic::onReconnected(ServerEngine&) {
    // Whatever the others concluded meanwhile, they learn again who is here, and this
    // node who is there.
    for (const auto& conf : byConference_) {
        ClusterEnvelope here;
        here.op = ClusterEnvelope::Presence;
        // With this code the receivers announce each user they do not have on their roster, even
        // one they never reported as left.
        here.code = kAfterOutage;
        here.users = textUsers(conf.first);
        share(conf.first, here);
        ClusterEnvelope query;
        query.op = ClusterEnvelope::Query;
        share(conf.first, query);
    }
}

void ConferenceLogic::onTick(ServerEngine& engine) {
    sweep(engine);
    // Placement prunes as well, but on a node where nobody logs in only this lets expired places
    // out of the load it reports.
    pruneReservations();
    refreshRecords();
    if (!incoming_.empty()) {
        askAgain();
    }
}

// --- placement ------------------------------------------------------------------------

void ConferenceLogic::pruneReservations() {
    const auto now = std::chrono::steady_clock::now();
    bool changed = false;
    for (auto it = reserved_.begin(); it != reserved_.end();) {
        if (it->second <= now) {
            it = reserved_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed && link_ != nullptr) {
        link_->setLoad(clients_.size() + reserved_.size());
    }
}

// True lets the login go on, with the client already counted. False means that the step holds the
// refusal, or that it is marked as later and the verdict comes through settle(). Only control
// connections count as clients.
bool ConferenceLogic::placed(ServerEngine& engine, const ConnectionInfo& conn,
                             HandshakeStep* step) {
    if (conn.kind != PortKind::Control) {
        return true;
    }
    const std::string& user = conn.login.userId;
    pruneReservations();
    // Counted here, at the step that checks the room, so that logins arriving together
    // cannot all pass it.
    const auto kept = reserved_.find(user);
    if (kept != reserved_.end()) {
        // One kept place is used up, not all of the user's, and it goes before the client is
        // counted: 9 clients and 1 place become 10 clients, not 11 for a moment.
        reserved_.erase(kept);
        KTS_LOG(LogLevel::Info, "connection %llu (control): user %s takes the place kept for it",
                static_cast<unsigned long long>(conn.id), logText(user).c_str());
        countClient(conn.id, true);
        return true;
    }
    // Kept places take room like clients. With a maximum of 100, 97 clients and 2 places let one
    // more in, and the next without a place is turned away. A maximum of 0 means no limit.
    if (options_.maxClients == 0 || clients_.size() + reserved_.size() < options_.maxClients) {
        countClient(conn.id, true);
        return true;
    }
    step->proceed = false;
    if (link_ == nullptr) {
        KTS_LOG(LogLevel::Warning, "connection %llu (control): user %s refused: no room",
                static_cast<unsigned long long>(conn.id), logText(user).c_str());
        step->wire = textMessage("403 Forbidden");
        return false;
    }
    // The library follows one redirection: the node it is sent to keeps it a place. A
    // place is kept only for a user who may log in, so that login texts with made-up
    // names cannot fill the others; any other name is sent on all the same, unheld, so
    // that the answer tells nobody who exists.
    step->later = true;
    const ConnectionId id = conn.id;
    // The callback keeps the id and not the connection, which may be gone when the other nodes
    // have answered. An empty room means that none had a place.
    link_->findRoom(user, knowsUser(user), [&engine, id, user](const std::string& room) {
        HandshakeStep verdict;
        verdict.proceed = false;
        if (room.empty()) {
            KTS_LOG(LogLevel::Warning, "connection %llu (control): user %s refused: no room",
                    static_cast<unsigned long long>(id), logText(user).c_str());
            verdict.wire = textMessage("403 Forbidden");
        } else {
            KTS_LOG(LogLevel::Info,
                    "connection %llu (control): user %s sent to %s, this node is full",
                    static_cast<unsigned long long>(id), logText(user).c_str(), room.c_str());
            verdict.wire = textMessage("REDIRECTION:" + room);
        }
        engine.settle(id, verdict);
    });
    return false;
}

void ConferenceLogic::onRoomWanted(ServerEngine&, const std::string& node,
                                   const std::string& request, const std::string& user) {
    // Expired places go first, so that they do not count against this request.
    pruneReservations();
    // Without a limit every request is granted and nothing is kept, as any login will pass. With
    // one there must be room beside the places already kept, and a user with two of them gets no
    // third.
    const bool granted =
        options_.maxClients == 0 || (clients_.size() + reserved_.size() < options_.maxClients &&
                                     reserved_.count(user) < kPlacesPerUser);
    if (granted && options_.maxClients != 0) {
        // The place is held for the handshake timeout, within 1 to 10 seconds: a timeout of 30
        // seconds gives 10, one of 200 milliseconds gives 1 second, and 5 seconds stay 5.
        const auto hold = std::max<std::chrono::milliseconds>(
            std::chrono::seconds(1), std::min<std::chrono::milliseconds>(options_.handshakeTimeout,
                                                                         std::chrono::seconds(10)));
        reserved_.emplace(user, std::chrono::steady_clock::now() + hold);
        link_->setLoad(clients_.size() + reserved_.size());
    }
    link_->answerRoom(node, request, granted);
}

// Counting a connection in or out twice changes nothing: the set tells whether the id was new or
// present, and the load is sent only when it was.
void ConferenceLogic::countClient(ConnectionId id, bool in) {
    const bool changed = in ? clients_.insert(id).second : clients_.erase(id) != 0;
    if (changed && link_ != nullptr) {
        link_->setLoad(clients_.size() + reserved_.size());
    }
}

}  // namespace ktserver
