// What makes a message on the bus believable: every envelope, record and heartbeat a node
// writes is sealed with HMAC-SHA-256 under the key the nodes share, over the kind of
// message, the channel it travels on (a subject or a key), the node that wrote it, a
// sequence number and the time. A message that does not open under the key came from no
// node of this cluster, or was changed, or was meant for another channel; the sequence
// number and time let the receiver refuse a replay (ClusterFreshness, ClusterInbox).
//
// No I/O and no shared state: a ClusterSeal may be used from any number of threads at once.
#ifndef KTSERVER_CLUSTERSEAL_H
#define KTSERVER_CLUSTERSEAL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ktserver {

struct Sealed {
    std::string origin;        // the node that wrote it
    std::uint64_t seq = 0;     // the writer's counter for this channel (or a record's generation)
    std::uint64_t timeMs = 0;  // the writer's wall clock, milliseconds since the epoch
    std::string body;
};

class ClusterSeal {
  public:
    // What a message is, so that one kind can never pass for another.
    enum Domain : char { Envelope = 'E', Record = 'R', Heartbeat = 'H', NodeMessage = 'M' };
    static const std::size_t kMinKeyBytes = 32;

    // An empty key writes and opens unauthenticated seals only: for measuring what the
    // authentication costs, never for a cluster on a shared network.
    explicit ClusterSeal(const std::string& key);
    ~ClusterSeal();
    ClusterSeal(const ClusterSeal&) = delete;
    ClusterSeal& operator=(const ClusterSeal&) = delete;

    bool authenticated() const { return !key_.empty(); }
    std::string seal(Domain domain, const std::string& channel, const Sealed& message) const;
    // False when the bytes are not a seal of this domain and channel under this key.
    bool open(Domain domain, const std::string& channel, const std::string& bytes,
              Sealed* out) const;
    // The origin a seal claims, before it is verified: for the log line that refuses it.
    static std::string claimedOrigin(const std::string& bytes);

    // Reads a secret from a file that only its owner may read: the cluster key (at least
    // kMinKeyBytes) or NATS credentials. One trailing line break is not part of it. False,
    // with the reason (naming the file, never its content), otherwise.
    static bool readSecretFile(const std::string& path, std::size_t minBytes, std::string* secret,
                               std::string* error);

  private:
    struct Mac;
    std::string mac(const std::string& channel, const char* data, std::size_t length) const;

    std::string key_;
    std::unique_ptr<Mac> mac_;  // keyed once; each message works on a copy
};

// Refuses what was heard before from an origin: each origin's sequence numbers must rise,
// and a message older than the window (or further ahead of this node's clock) is refused,
// so that once an origin is forgotten, which happens only a window after it was last
// heard, nothing it sent can be played again. Not thread-safe.
class ClusterFreshness {
  public:
    explicit ClusterFreshness(std::uint64_t windowMs) : windowMs_(windowMs) {}
    bool accept(const Sealed& message, std::uint64_t nowMs);
    // Forgets the origins not heard for a window.
    void prune(std::uint64_t nowMs);

  private:
    struct Last {
        std::uint64_t seq = 0;
        std::uint64_t heardMs = 0;
    };
    std::uint64_t windowMs_;
    std::map<std::string, Last> last_;
};

// Wall-clock milliseconds since the epoch, as seals carry them.
std::uint64_t wallMillis();

}  // namespace ktserver

#endif
