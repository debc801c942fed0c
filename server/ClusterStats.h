// What a cluster node reports to the server's metrics: the state of its NATS connection,
// the answers of the key-value bucket and how late envelopes from other nodes arrive. Its
// calls come from NATS's threads and the loop alike, and return at once.
#ifndef KTSERVER_CLUSTERSTATS_H
#define KTSERVER_CLUSTERSTATS_H

#include <chrono>
#include <cstdint>

#include "ClusterLink.h"

namespace ktserver {

// What a node counts of the bus itself: messages that did not verify (forged or damaged),
// messages verified but heard before or too old, and envelopes of other nodes that never
// came, even from the backlog.
struct ClusterCounts {
    std::uint64_t forgedEnvelopes = 0;
    std::uint64_t forgedRecords = 0;
    std::uint64_t forgedHeartbeats = 0;
    std::uint64_t forgedNodeMessages = 0;
    std::uint64_t replays = 0;
    std::uint64_t lost = 0;
};

class ClusterStats {
  public:
    enum class BucketOp { Fetch = 0, Create, Update, Remove };

    virtual ~ClusterStats() = default;
    // The connection to NATS is up (true) or lost (false).
    virtual void natsConnected(bool up) = 0;
    // One answer of the bucket, a time-out or an unreachable server included.
    virtual void bucketAnswered(BucketOp op, ClusterLink::Outcome outcome) = 0;
    // An envelope of another node reached this node's loop `lag` after that node
    // published it (by the two nodes' clocks).
    virtual void relayed(std::chrono::microseconds lag) = 0;
};

}  // namespace ktserver

#endif
