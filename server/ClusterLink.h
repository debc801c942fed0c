// What the conference logic asks of a cluster: the shared records, the per-conference
// relay and the room of the other nodes. Without --cluster there is none and the logic
// keeps everything in its own tables, as a single server always did.
//
// Called on the loop thread only, and never waits: each call that needs an answer from
// NATS takes a callback, which runs later on the loop thread, exactly once (with
// Outcome::Failed when NATS did not answer in time), unless the loop stops first.
#ifndef KTSERVER_CLUSTERLINK_H
#define KTSERVER_CLUSTERLINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ClusterEnvelope.h"

namespace ktserver {

class ClusterLink {
  public:
    enum class Outcome {
        Done,
        Absent,    // fetch: no such record
        Conflict,  // create: the key exists; update, remove: the revision moved on
        Forged,    // fetch: the stored value was not written by a node of this cluster
        TooLarge,  // create, update: the value is past the bucket's limit
        Failed     // the cluster did not answer in time
    };
    struct Entry {
        Outcome outcome = Outcome::Failed;
        std::string value;             // fetch: the verified record
        std::uint64_t revision = 0;    // fetch: the key's revision; create, update: the new one
        std::uint64_t generation = 0;  // how many times the record was written (seal seq)
        std::uint64_t writtenMs = 0;   // when, by the writer's clock
    };
    using Reply = std::function<void(const Entry&)>;

    virtual ~ClusterLink() = default;

    // A short tag of this node, unique in the cluster.
    virtual const std::string& node() const = 0;
    // Records by key. `generation` is the one of the record replaced (0 for a new one);
    // the written record carries the next.
    virtual void fetch(const std::string& key, Reply done) = 0;
    virtual void create(const std::string& key, const std::string& value, Reply done) = 0;
    virtual void update(const std::string& key, const std::string& value, std::uint64_t revision,
                        std::uint64_t generation, Reply done) = 0;
    virtual void remove(const std::string& key, std::uint64_t revision, Reply done) = 0;
    // The record's age limit in the bucket (0: none): a record not written for this long is
    // gone, so the conferences in use are written again well within it.
    virtual std::uint64_t recordLifetimeMs() const = 0;
    // The largest record the bucket takes.
    virtual std::size_t maxRecordBytes() const = 0;

    // To the other nodes that have members in the conference, in the order published.
    // Returns the envelope's sequence number on the conference (0: not sent).
    virtual std::uint64_t publish(const std::string& confId, const ClusterEnvelope& envelope) = 0;
    // The sequence number of this node's last envelope on the conference (0: none).
    virtual std::uint64_t published(const std::string& confId) const = 0;
    // Starts hearing a conference's subject; `ready` runs once the NATS server has the
    // subscription (or it could not say so in time), so that whatever another node
    // publishes after that reaches this node.
    virtual void watch(const std::string& confId, std::function<void()> ready) = 0;
    virtual void unwatch(const std::string& confId) = 0;

    // How many clients this node carries now (logged in and reserved), for the others.
    virtual void setLoad(std::size_t clients) = 0;
    // Asks the other live nodes with room, emptiest first, to keep a place for a login of
    // `user`; `done` gets "host:port" of the first that did, or "" when none did in time.
    // Without `keep`, nobody is asked: the emptiest by its last heartbeat is named.
    virtual void findRoom(const std::string& user, bool keep,
                          std::function<void(const std::string& address)> done) = 0;
    // The answer to a node that asked this one for room (ClusterListener::onRoomWanted).
    virtual void answerRoom(const std::string& node, const std::string& request, bool granted) = 0;

    // A resumable session another node may hold: `body` goes to every other live node,
    // which answers with answerSession (ClusterListener::onSessionWanted and
    // onSessionAnswer). Returns how many nodes were asked.
    virtual std::size_t askSession(const std::string& body) = 0;
    virtual void answerSession(const std::string& node, const ClusterEnvelope& answer) = 0;
    // The largest message to one node NATS takes, sealed.
    virtual std::size_t maxMessageBytes() const = 0;
};

}  // namespace ktserver

#endif
