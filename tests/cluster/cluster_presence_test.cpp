// The rule by which a node counts another as gone, driven with a made-up clock: the
// cluster tests with a real NATS server show it only when the timing happens to fall so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ClusterPresence.h"

namespace {

using ktserver::ClusterPresence;
using std::chrono::milliseconds;
typedef std::vector<std::string> Nodes;

const milliseconds kTimeout(300);
const milliseconds kRetry(350);

class ClusterPresenceTest : public ::testing::Test {
  protected:
    ClusterPresence presence{kRetry};
    const ClusterPresence::Clock::time_point t0 = ClusterPresence::Clock::now();
    ClusterPresence::Clock::time_point at(int msec) const { return t0 + milliseconds(msec); }
    Nodes expire(int msec, bool connected) {
        return presence.expire(at(msec), connected, kTimeout);
    }
};

TEST_F(ClusterPresenceTest, ANodeSilentPastTheTimeoutIsGoneOnceAndOthersStay) {
    presence.heard("a", at(0));
    presence.heard("b", at(0));
    EXPECT_EQ(expire(300, true), Nodes());
    presence.heard("b", at(250));
    EXPECT_EQ(expire(301, true), Nodes{"a"});
    EXPECT_EQ(expire(400, true), Nodes());  // reported once
    EXPECT_EQ(expire(551, true), Nodes{"b"});
    // A node that comes back is waited for again.
    presence.heard("a", at(600));
    EXPECT_EQ(expire(800, true), Nodes());
}

TEST_F(ClusterPresenceTest, ALeavingNodeIsNotWaitedFor) {
    presence.heard("a", at(0));
    presence.forget("a");
    EXPECT_EQ(expire(10000, true), Nodes());
}

// The others reconnect on their own schedule: one that is back a retry period after this
// node is not gone, however long the outage was.
TEST_F(ClusterPresenceTest, AnOutageCountsNothingAndTheOthersGetARetryPeriodMore) {
    presence.heard("late", at(0));
    presence.heard("dead", at(0));
    for (int t = 100; t <= 3000; t += 100) {
        EXPECT_EQ(expire(t, false), Nodes()) << t;  // this node is cut off
    }
    // Back at 3050: each gets the timeout plus the retry period from then.
    EXPECT_EQ(expire(3050, true), Nodes());
    EXPECT_EQ(expire(3050 + 300 + 350, true), Nodes());
    presence.heard("late", at(3050 + 500));  // its retry came late
    EXPECT_EQ(expire(3050 + 300 + 351, true), Nodes{"dead"});
    EXPECT_EQ(expire(3050 + 500 + 300, true), Nodes());
    EXPECT_EQ(expire(3050 + 500 + 301, true), Nodes{"late"});
}

}  // namespace
