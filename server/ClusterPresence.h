// When each other node of the cluster was last heard, and which of them have been silent
// long enough to count as gone. Silence heard while this node is itself cut off from NATS
// says nothing of the others; once it is back, each gets a whole timeout plus one retry
// period, since the others were cut off from the same NATS server and retry their
// connections on the same schedule.
//
// Not thread-safe: Cluster calls it under its peers lock. Time is given by the caller.
#ifndef KTSERVER_CLUSTERPRESENCE_H
#define KTSERVER_CLUSTERPRESENCE_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ktserver {

class ClusterPresence {
  public:
    typedef std::chrono::steady_clock Clock;

    explicit ClusterPresence(std::chrono::milliseconds retry) : retry_(retry) {}

    // A heartbeat of node arrived.
    void heard(const std::string& node, Clock::time_point now);
    // Something else of node arrived: a node not known yet is waited for from now on, so
    // that it counts as gone if it never beats.
    void noticed(const std::string& node, Clock::time_point now);
    // Node said it is leaving: it is not waited for.
    void forget(const std::string& node);
    // At every beat of this node, with whether it is connected to NATS: the nodes not
    // heard for longer than timeout, which are forgotten.
    std::vector<std::string> expire(Clock::time_point now, bool connected,
                                    std::chrono::milliseconds timeout);

  private:
    std::chrono::milliseconds retry_;
    // The time each node's silence counts from; later than its last beat after an outage.
    std::map<std::string, Clock::time_point> since_;
    bool connectedBefore_ = true;
};

}  // namespace ktserver

#endif
