// What a cluster node reports to the server's metrics: the state of its NATS connection,
// the answers of the key-value bucket and how late envelopes from other nodes arrive. Its
// calls come from NATS's threads and the loop alike, and return at once.
#ifndef KTSERVER_CLUSTERSTATS_H
#define KTSERVER_CLUSTERSTATS_H

#include <chrono>

#include "ClusterLink.h"

namespace ktserver {

class ClusterStats {
  public:
    enum class BucketOp { Fetch = 0, Create, Update, Remove };

    virtual ~ClusterStats() = default;
    // The connection to NATS is up (true) or lost (false).
    virtual void natsConnected(bool up) = 0;
    // One answer of the bucket, a time-out or an unreachable server included.
    virtual void bucketAnswered(BucketOp op, ClusterLink::Outcome outcome) = 0;
    // An envelope on a conference's subject reached this node's loop `lag` after it was
    // handed to this node.
    virtual void relayed(std::chrono::microseconds lag) = 0;
};

}  // namespace ktserver

#endif
