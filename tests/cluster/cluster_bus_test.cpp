// The bus below the servers: revision-checked writes race fairly, and of what an intruder
// on the same NATS account writes (raw bytes, seals under another key or none, replays
// of what the nodes said) a node believes nothing, delivers nothing and counts it all.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ClusterBus.h"
#include "ClusterSeal.h"
#include "ServerLog.h"
#include "support/NatsServerProcess.h"

using namespace kttest;
using ktserver::ClusterEnvelope;
using ktserver::ClusterLink;
using Outcome = ktserver::ClusterLink::Outcome;

namespace {

class ClusterBus : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(nats_.start(&why)) << why;
    }
    ktserver::ClusterOptions options(const std::string& key) const {
        ktserver::ClusterOptions o;
        o.url = nats_.url();
        o.key = key;
        o.credentials = nats_.nodeCredentials();
        return o;
    }
    std::unique_ptr<BareNode> node(const std::string& key) {
        auto n = std::make_unique<BareNode>(options(key));
        EXPECT_TRUE(n->ok()) << n->why();
        return n;
    }
    static ClusterEnvelope relay(const std::string& text) {
        ClusterEnvelope e;
        e.op = ClusterEnvelope::Relay;
        e.kind = 1;
        e.user = "bob";
        e.text = text;
        e.raw = text;
        return e;
    }

    NatsServerProcess nats_;
};

// Two nodes creating one key at the same moment, and updating one revision: one wins.
TEST_F(ClusterBus, OfTwoWritesOfOneRecordExactlyOneSucceeds) {
    auto one = node(nats_.clusterKey());
    auto two = node(nats_.clusterKey());
    ASSERT_TRUE(one->ok() && two->ok());
    for (int round = 0; round < 10; ++round) {
        const std::string key = "conf-race-" + std::to_string(round);
        ClusterLink::Entry results[2];
        auto race =
            [&](const std::function<void(ktserver::Cluster&, ClusterLink::Reply, int)>& op) {
                std::thread a([&] {
                    results[0] =
                        one->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { op(c, r, 0); });
                });
                std::thread b([&] {
                    results[1] =
                        two->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { op(c, r, 1); });
                });
                a.join();
                b.join();
                EXPECT_EQ(
                    (results[0].outcome == Outcome::Done) + (results[1].outcome == Outcome::Done),
                    1)
                    << key;
                EXPECT_EQ((results[0].outcome == Outcome::Conflict) +
                              (results[1].outcome == Outcome::Conflict),
                          1)
                    << key;
            };
        race([&](ktserver::Cluster& c, ClusterLink::Reply r, int slot) {
            c.create(key, "{\"n\":" + std::to_string(slot) + "}", r);
        });
        const ClusterLink::Entry first =
            one->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { c.fetch(key, r); });
        ASSERT_EQ(first.outcome, Outcome::Done);
        EXPECT_EQ(first.generation, 1u);
        race([&](ktserver::Cluster& c, ClusterLink::Reply r, int slot) {
            c.update(key, "{\"u\":" + std::to_string(slot) + "}", first.revision, first.generation,
                     r);
        });
        const ClusterLink::Entry second =
            two->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { c.fetch(key, r); });
        ASSERT_EQ(second.outcome, Outcome::Done);
        EXPECT_EQ(second.generation, 2u);
        EXPECT_EQ(one->call([&](ktserver::Cluster& c, ClusterLink::Reply r) {
                         c.remove(key, second.revision, r);
                     })
                      .outcome,
                  Outcome::Done);
        EXPECT_EQ(
            two->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { c.fetch(key, r); }).outcome,
            Outcome::Absent);
        // A removed key may be made again.
        EXPECT_EQ(
            two->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { c.create(key, "{}", r); })
                .outcome,
            Outcome::Done);
    }
}

// The server's log lines while a test runs.
class LogLines {
  public:
    LogLines() {
        ktserver::setLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { ktserver::setLogSink(nullptr); }
    std::size_t count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const std::string& line : lines_) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ClusterBus, WhatDoesNotOpenUnderTheKeyIsIgnoredAndCounted) {
    LogLines log;
    auto receiver = node(nats_.clusterKey());
    auto sender = node(nats_.clusterKey());
    ASSERT_TRUE(receiver->ok() && sender->ok());
    Intruder intruder;
    std::string why;
    ASSERT_TRUE(intruder.connect(nats_.url(), nats_.intruderCredentials(), &why)) << why;
    const std::string confId = "conf-bus";
    receiver->watch(confId);
    intruder.listen("kt.>");

    // What the others say is heard, once: the intruder records it on the way.
    sender->onLoop([&] { sender->cluster().publish(confId, relay("first")); });
    ASSERT_TRUE(receiver->waitDelivered(1));
    const std::vector<std::string> captured = intruder.heard("kt.conf." + confId + ".", 1);
    ASSERT_EQ(captured.size(), 1u);
    std::string senderBeat;
    for (std::size_t n = 1; senderBeat.empty() && n < 20; ++n) {
        for (const std::string& beat : intruder.heard("kt.node", n)) {
            if (ktserver::ClusterSeal::claimedOrigin(beat) == sender->cluster().node()) {
                senderBeat = beat;
            }
        }
    }
    ASSERT_FALSE(senderBeat.empty());

    const ktserver::ClusterSeal otherKey(std::string(48, 'x'));
    const ktserver::ClusterSeal noKey{std::string()};
    ktserver::Sealed claim;
    claim.origin = sender->cluster().node();  // a real node's name
    claim.seq = 1000;
    claim.timeMs = ktserver::wallMillis();
    claim.body = relay("forged").encode();
    const std::string subject = "kt.conf." + confId + "." + claim.origin;
    // Sealed by a node long ago (here, with the key), captured and played now.
    const ktserver::ClusterSeal realKey(nats_.clusterKey());
    ktserver::Sealed old = claim;
    old.origin = "node-gone-long-ago";
    old.timeMs -= 3600 * 1000;
    const std::string stale = realKey.seal(ktserver::ClusterSeal::Envelope, confId, old);
    struct Attack {
        const char* what;
        std::string subject;
        std::string bytes;
    } attacks[] = {
        {"bytes that are no seal", subject, std::string(300, '\xff')},
        {"an envelope sealed under another key", subject,
         otherKey.seal(ktserver::ClusterSeal::Envelope, confId, claim)},
        {"an envelope without a MAC", subject,
         noKey.seal(ktserver::ClusterSeal::Envelope, confId, claim)},
        {"an envelope played again", subject, captured[0]},
        {"an envelope from before the window", "kt.conf." + confId + ".node-gone-long-ago", stale},
        {"a heartbeat sealed under another key", "kt.node",
         otherKey.seal(ktserver::ClusterSeal::Heartbeat, "kt.node", claim)},
        {"a heartbeat played again", "kt.node", senderBeat},
        {"a message to the node under another key", "kt.node." + receiver->cluster().node(),
         otherKey.seal(ktserver::ClusterSeal::NodeMessage, "kt.node." + receiver->cluster().node(),
                       claim)},
    };
    for (const Attack& a : attacks) {
        intruder.publish(a.subject, a.bytes);
    }
    // A flood of made-up origins is counted in full but named in the log only so often.
    const int kFlood = 100;
    for (int i = 0; i < kFlood; ++i) {
        ktserver::Sealed made = claim;
        made.origin = "node-made-up-" + std::to_string(i);
        intruder.publish(subject, otherKey.seal(ktserver::ClusterSeal::Envelope, confId, made));
    }
    ASSERT_TRUE(intruder.put(confId, otherKey.seal(ktserver::ClusterSeal::Record, confId, claim)));
    EXPECT_EQ(
        receiver->call([&](ktserver::Cluster& c, ClusterLink::Reply r) { c.fetch(confId, r); })
            .outcome,
        Outcome::Forged);

    // The next true envelope is the next delivered: nothing in between got through.
    sender->onLoop([&] { sender->cluster().publish(confId, relay("second")); });
    ASSERT_TRUE(receiver->waitDelivered(2));
    const auto delivered = receiver->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].text, "first");
    EXPECT_EQ(delivered[1].text, "second");
    EXPECT_EQ(delivered[1].origin, sender->cluster().node());
    const ktserver::Cluster::Counters counted = receiver->cluster().counters();
    EXPECT_EQ(counted.forgedEnvelopes, 3u + kFlood);
    EXPECT_EQ(counted.forgedHeartbeats, 1u);
    EXPECT_EQ(counted.forgedNodeMessages, 1u);
    EXPECT_EQ(counted.forgedRecords, 1u);
    EXPECT_EQ(counted.replays, 3u);
    EXPECT_TRUE(receiver->lostNodes().empty());
    // Each claimed origin is named once by each node that heard it, however often it
    // claimed: the receiver heard envelopes, a heartbeat and a node message from the sender's
    // name, the sender only the heartbeat.
    EXPECT_EQ(log.count("claiming to come from '" + claim.origin + "'"), 2u);
    EXPECT_LT(log.count("claiming to come from 'node-made-up-"), static_cast<std::size_t>(kFlood));
    EXPECT_GE(log.count("no more origins will be named"), 1u);
}

}  // namespace
