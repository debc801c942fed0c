/*
 * Keeps one time per node from which its silence is counted, and expire() compares it with the
 * timeout at each beat.
 */
#include "ClusterPresence.h"

namespace ktserver {

void ClusterPresence::heard(const std::string& node, Clock::time_point now) {
    since_[node] = now;
}

void ClusterPresence::noticed(const std::string& node, Clock::time_point now) {
    // emplace leaves a known node's time alone, so only heartbeats extend it.
    since_.emplace(node, now);
}

void ClusterPresence::forget(const std::string& node) {
    since_.erase(node);
}

std::vector<std::string> ClusterPresence::expire(Clock::time_point now, bool connected,
                                                 std::chrono::milliseconds timeout) {
    const bool regained = connected && !connectedBefore_;
    connectedBefore_ = connected;
    std::vector<std::string> gone;
    for (auto it = since_.begin(); it != since_.end();) {
        if (!connected || regained) {
            // Set ahead of now, so the node is dropped only after retry_ plus timeout without a
            // beat.
            it->second = now + retry_;
            ++it;
        } else if (now - it->second > timeout) {
            gone.push_back(it->first);
            it = since_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

}  // namespace ktserver
