// The order in which a node takes the other nodes' envelopes, driven with a made-up clock:
// each origin's in sequence and once, an early one held until its backlog fills the gap
// or the gap is given up, and nothing said before the node listened, or played again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ClusterInbox.h"

namespace {

using ktserver::ClusterEnvelope;
using ktserver::ClusterInbox;
using std::chrono::milliseconds;
typedef std::vector<std::string> Texts;

const std::uint64_t kWall = 1700000000000ull;

class ClusterInboxTest : public ::testing::Test {
  protected:
    ClusterInboxTest() : inbox(options()) {}
    static ClusterInbox::Options options() {
        ClusterInbox::Options o;
        o.maxHeld = 5;
        o.gapTimeout = milliseconds(1000);
        o.windowMs = 60000;
        o.skewMs = 100;
        return o;
    }
    ClusterEnvelope envelope(const std::string& origin, std::uint64_t seq,
                             std::uint64_t timeMs = kWall) {
        ClusterEnvelope e;
        e.origin = origin;
        e.seq = seq;
        e.timeMs = timeMs;
        e.text = origin + std::to_string(seq);
        return e;
    }
    // What the envelope made due, by its texts.
    Texts take(const ClusterEnvelope& e, ClusterInbox::From from = ClusterInbox::From::Live,
               int atMs = 0, const std::string& confId = "c") {
        std::vector<ClusterInbox::Delivery> due;
        inbox.take(confId, e, from, t0 + milliseconds(atMs), kWall + atMs, &due);
        return texts(due);
    }
    static Texts texts(const std::vector<ClusterInbox::Delivery>& due) {
        Texts out;
        for (const auto& d : due) {
            out.push_back(d.envelope.text);
        }
        return out;
    }

    ClusterInbox inbox;
    const ClusterInbox::Clock::time_point t0 = ClusterInbox::Clock::now();
};

TEST_F(ClusterInboxTest, EachOriginInOrderAndOnce) {
    inbox.open("c", kWall);
    EXPECT_EQ(take(envelope("a", 10)), Texts{"a10"}) << "the first heard starts the sequence";
    EXPECT_EQ(take(envelope("b", 1)), Texts{"b1"});
    EXPECT_EQ(take(envelope("a", 11)), Texts{"a11"});
    struct Case {
        const char* what;
        ClusterEnvelope e;
    } dropped[] = {
        {"the same again", envelope("a", 11)},
        {"an older one", envelope("a", 3)},
        {"from before the window", envelope("a", 12, kWall - 60001)},
        {"too far ahead of this clock", envelope("a", 12, kWall + 60001)},
        {"no sequence number", envelope("z", 0)},
    };
    for (const Case& c : dropped) {
        std::vector<ClusterInbox::Delivery> due;
        EXPECT_FALSE(inbox.take("c", c.e, ClusterInbox::From::Live, t0, kWall, &due)) << c.what;
        EXPECT_TRUE(due.empty()) << c.what;
    }
    EXPECT_EQ(take(envelope("a", 11), ClusterInbox::From::Live, 0, "other"), Texts())
        << "a conference not open";
    EXPECT_FALSE(inbox.hasGap("c"));
}

TEST_F(ClusterInboxTest, AGapIsHeldUntilTheBacklogFillsIt) {
    inbox.open("c", kWall);
    EXPECT_EQ(take(envelope("a", 1)), Texts{"a1"});
    EXPECT_EQ(take(envelope("a", 4)), Texts());
    EXPECT_EQ(take(envelope("a", 5)), Texts());
    EXPECT_TRUE(inbox.hasGap("c"));
    EXPECT_EQ(inbox.gapped(), Texts{"c"});
    // The backlog brings all it has, some of it known already.
    EXPECT_EQ(take(envelope("a", 1), ClusterInbox::From::Backlog), Texts());
    EXPECT_EQ(take(envelope("a", 2), ClusterInbox::From::Backlog), Texts{"a2"});
    EXPECT_EQ(take(envelope("a", 3), ClusterInbox::From::Backlog), (Texts{"a3", "a4", "a5"}));
    EXPECT_EQ(take(envelope("a", 4), ClusterInbox::From::Backlog), Texts());
    EXPECT_FALSE(inbox.hasGap("c"));
    EXPECT_EQ(take(envelope("a", 6)), Texts{"a6"});
}

TEST_F(ClusterInboxTest, AGapNoBacklogFillsIsGivenUpAndReported) {
    inbox.open("c", kWall);
    take(envelope("a", 1));
    EXPECT_EQ(take(envelope("a", 5), ClusterInbox::From::Live, 10), Texts());
    std::vector<ClusterInbox::Delivery> due;
    std::vector<ClusterInbox::Loss> lost;
    inbox.expire(t0 + milliseconds(1000), kWall, &due, &lost);
    EXPECT_TRUE(due.empty() && lost.empty()) << "not yet";
    inbox.expire(t0 + milliseconds(1011), kWall, &due, &lost);
    EXPECT_EQ(texts(due), Texts{"a5"});
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].origin, "a");
    EXPECT_EQ(lost[0].count, 3u);
    EXPECT_EQ(take(envelope("a", 3), ClusterInbox::From::Backlog), Texts()) << "too late";
    // Held past the bound: given up at once, rather than held without end.
    for (std::uint64_t seq = 10; seq <= 14; ++seq) {
        EXPECT_EQ(take(envelope("a", seq)), Texts());
    }
    EXPECT_EQ(take(envelope("a", 15)), (Texts{"a10", "a11", "a12", "a13", "a14", "a15"}));
}

TEST_F(ClusterInboxTest, NothingSaidBeforeTheConferenceWasOpenedNorPlayedAgainAfter) {
    inbox.open("c", kWall);
    // From the backlog, an origin not heard yet starts only with what it said since.
    EXPECT_EQ(take(envelope("a", 1, kWall - 1000), ClusterInbox::From::Backlog), Texts());
    EXPECT_EQ(take(envelope("a", 2, kWall - 50), ClusterInbox::From::Backlog), Texts{"a2"})
        << "within the clocks' skew";
    EXPECT_EQ(take(envelope("a", 3)), Texts{"a3"});
    EXPECT_EQ(inbox.backlogSince("c", 10000), kWall - 10000);
    // Closed and opened again: what followed meanwhile is not delivered, what was taken
    // is still known.
    inbox.close("c", t0);
    EXPECT_FALSE(inbox.isOpen("c"));
    EXPECT_EQ(inbox.backlogSince("c", 10000), 0u);
    inbox.open("c", kWall + 5000);
    EXPECT_EQ(take(envelope("a", 3), ClusterInbox::From::Live, 5000), Texts()) << "a replay";
    EXPECT_EQ(take(envelope("a", 4, kWall + 1000), ClusterInbox::From::Backlog, 5000), Texts());
    EXPECT_EQ(take(envelope("a", 6, kWall + 5000), ClusterInbox::From::Live, 5000), Texts{"a6"});
    // A window after it closed, a conference is forgotten.
    inbox.close("c", t0 + milliseconds(6000));
    std::vector<ClusterInbox::Delivery> due;
    std::vector<ClusterInbox::Loss> lost;
    inbox.expire(t0 + milliseconds(6000 + 60001), kWall + 66001, &due, &lost);
    EXPECT_FALSE(inbox.isOpen("c"));
    EXPECT_EQ(inbox.opened(), Texts());
}

}  // namespace
