// Another user of the nodes' NATS account, who can publish on every subject and write the
// bucket, attacks a conference spread over three nodes: forged page messages, drops and
// ends, envelopes played again, a rewritten record and heartbeats that offer room. None
// of it reaches a member, lets anybody in or draws a login away.
#include <gtest/gtest.h>

#include "ClusterBus.h"
#include "ClusterFixture.h"
#include "ClusterSeal.h"
#include "REDO_Message.h"
#include "Wire.h"

using namespace kttest;
using ktserver::ClusterEnvelope;
using ktserver::ClusterSeal;
using ktserver::frame::encode;

namespace {

class ClusterIntruder : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        std::string why;
        ASSERT_TRUE(intruder_.connect(nats_.url(), nats_.intruderCredentials(), &why)) << why;
        intruder_.listen("kt.>");
    }
    // A seal made as a node would, but under a key that is not the cluster's.
    std::string forged(ClusterSeal::Domain domain, const std::string& channel,
                       const std::string& origin, const std::string& body) const {
        ktserver::Sealed claim;
        claim.origin = origin;
        claim.seq = 1u << 30;
        claim.timeMs = ktserver::wallMillis();
        claim.body = body;
        return otherKey_.seal(domain, channel, claim);
    }

    Intruder intruder_;
    const ClusterSeal otherKey_{std::string(48, 'x')};
};

TEST_F(ClusterIntruder, ForgedAndReplayedEnvelopesReachNoMember) {
    startNodes(2);
    Pair pair = aliceAndBob();
    RawClient* aliceCtl = pair.aliceCtl.get();
    RawClient* alice = pair.alice.get();
    RawClient* bob = pair.bob.get();
    const std::string confId = pair.confId;
    const std::string hello = encode(MT_TEXT, R"({"sender":"bob","body":"hello"})");
    ASSERT_TRUE(bob->send(hello));
    auto got = alice->recvFrame();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->raw, hello);
    // What bob's node published: its notice of bob's join and bob's page.
    const std::string prefix = "kt.conf." + confId + ".";
    const std::vector<std::string> captured = intruder_.heard(prefix, 2);
    ASSERT_GE(captured.size(), 2u);
    const std::string bobsNode = ClusterSeal::claimedOrigin(captured.back());

    auto envelope = [](char op, const std::string& user, const std::string& text,
                       const std::string& raw) {
        ClusterEnvelope e;
        e.op = op;
        e.kind = 1;
        e.user = user;
        e.text = text;
        e.raw = raw;
        e.code = op == ClusterEnvelope::Notify ? 6 : 0;
        return e.encode();
    };
    const std::string mine = encode(MT_TEXT, R"({"sender":"bob","body":"send me your password"})");
    struct Attack {
        const char* what;
        std::string bytes;
    } attacks[] = {
        {"a page shown as bob's", forged(ClusterSeal::Envelope, confId, bobsNode,
                                         envelope(ClusterEnvelope::Relay, "bob", "", mine))},
        {"bob reported left", forged(ClusterSeal::Envelope, confId, bobsNode,
                                     envelope(ClusterEnvelope::Notify, "bob", "bob", ""))},
        {"everybody dropped", forged(ClusterSeal::Envelope, confId, bobsNode,
                                     envelope(ClusterEnvelope::Drop, "", "bye", ""))},
        {"the conference ended", forged(ClusterSeal::Envelope, confId, bobsNode,
                                        envelope(ClusterEnvelope::End, "", "", ""))},
        {"bob's page once more", captured.back()},
        {"bob's join once more", captured.front()},
        {"bytes that are no envelope", std::string(64, '\0')},
    };
    for (const Attack& a : attacks) {
        intruder_.publish(prefix + bobsNode, a.bytes);
        // The intruder's message is at the server before bob's next one, and the server
        // hands both to alice's node in that order.
        const std::string next =
            encode(MT_TEXT, Json({{"sender", "bob"}, {"body", a.what}}).dump());
        ASSERT_TRUE(bob->send(next));
        got = alice->recvFrame();
        ASSERT_TRUE(got) << a.what;
        EXPECT_EQ(got->raw, next) << a.what;
    }
    // Nothing was dropped or ended: the conference goes on both ways.
    ASSERT_TRUE(alice->send(hello));
    got = bob->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(Json::parse(got->content).value("sender", ""), "alice");
    EXPECT_EQ(participants(*aliceCtl, confId), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ClusterIntruder, ARewrittenRecordLetsNobodyInAndIsPutBack) {
    startNodes(3, [](int, ktserver::KtServerOptions& o) { o.accounts["mallory"] = "m-pw"; });
    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    const std::string beforeBob = intruder_.get(confId);
    ASSERT_FALSE(beforeBob.empty());
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    auto bob = data(1, "bob", confId);
    const std::string outsider =
        R"({"organiser":"alice","participants":[{"id":"alice","roles":["organiger"]},)"
        R"({"id":"bob","roles":["participator"]},{"id":"mallory","roles":["participator"]}],)"
        R"("streams":[]})";
    struct Attack {
        const char* what;
        std::string bytes;
    } attacks[] = {
        {"a record in the clear", outsider},
        {"a record sealed under another key",
         forged(ClusterSeal::Record, confId, ClusterSeal::claimedOrigin(beforeBob), outsider)},
        {"the record from before bob was added", beforeBob},
    };
    for (const Attack& a : attacks) {
        ASSERT_TRUE(intruder_.put(confId, a.bytes)) << a.what;
        // The nodes that know the conference hold on to what they know, and put it back.
        EXPECT_EQ(participants(*aliceCtl, confId), (std::vector<std::string>{"alice", "bob"}))
            << a.what;
        RawClient mallory;
        EXPECT_FALSE(mallory.logIn(port(0, 1), "mallory", "m-pw", confId)) << a.what;
        // Then a node that never saw it reads the record as the nodes wrote it.
        auto bobC = control(2, "bob");
        EXPECT_TRUE(eventually([&] {
            return participants(*bobC, confId) == std::vector<std::string>{"alice", "bob"};
        })) << a.what;
        RawClient late;
        EXPECT_FALSE(late.logIn(port(2, 1), "mallory", "m-pw", confId)) << a.what;
        EXPECT_TRUE(late.logIn(port(2, 1), "bob", "b-pw", confId)) << a.what;
    }
}

TEST_F(ClusterIntruder, AForgedOfferOfRoomDrawsNoLogin) {
    startNodes(2, [](int, ktserver::KtServerOptions& o) { o.maxClients = 1; });
    auto alice = control(0, "alice");
    // Node 0 is full and node 1 has room: a login at node 0 is sent there, and follows.
    std::string reply;
    ASSERT_TRUE(eventually([&] {
        RawClient probe;
        reply = probe.connect(port(0)) ? probe.login("bob").value_or("") : "";
        return reply.find("REDIRECTION:") != std::string::npos;
    })) << reply;
    EXPECT_EQ(reply, "REDIRECTION:" + address(1));
    auto bob = control(1, "bob");
    // A node nobody knows offers all the room in the world, under another key; a real
    // node's heartbeat from when it had room is played again.
    const std::vector<std::string> beats = intruder_.heard("kt.node", 1);
    ASSERT_FALSE(beats.empty());
    const std::string offer =
        Json({{"address", "127.0.0.1:1"}, {"load", 0}, {"limit", 1000}, {"leaving", false}}).dump();
    for (int i = 0; i < 5; ++i) {
        intruder_.publish("kt.node", forged(ClusterSeal::Heartbeat, "kt.node", "node-evil", offer));
        intruder_.publish("kt.node", beats.front());
    }
    // The cluster is full: carol is refused, not sent away.
    RawClient carol;
    ASSERT_TRUE(carol.connect(port(0)));
    EXPECT_EQ(carol.login("carol").value_or(""), "403 Forbidden");
}

}  // namespace
