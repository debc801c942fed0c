// Placement and failure: a full node sends logins to one with room, a node killed
// outright has its members reported left elsewhere, a NATS outage leaves local traffic
// alone and heals, and a node that cannot reach NATS at start says so.
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "ClusterFixture.h"
#include "REDO_Message.h"
#include "Wire.h"
#include "support/KtServerProcess.h"
#include "support/LibraryFixture.h"

using namespace kttest;
using ktserver::frame::encode;

namespace {

const std::string kText = encode(MT_TEXT, R"({"sender":"bob","body":"local"})");

class ClusterFailure : public ClusterTest {};

// Reads frames until one matches; false when none has come within the wait.
bool skipTo(RawClient& c, const std::function<bool(const RawFrame&)>& wanted) {
    for (auto got = c.recvFrame(); got; got = c.recvFrame()) {
        if (wanted(*got)) {
            return true;
        }
    }
    return false;
}

// The reply to a fresh control login of `user` at `port`, "" when none came.
std::string loginReply(std::uint16_t port, const std::string& user) {
    RawClient next;
    const auto text = next.connect(port) ? next.login(user) : std::nullopt;
    return text ? *text : "";
}

TEST_F(ClusterFailure, AFullNodeSendsALoginToANodeWithRoom) {
    startNodes(2, [](int i, ktserver::KtServerOptions& o) { o.maxClients = i == 0 ? 1 : 0; });
    auto first = control(0, "alice");
    // Once node 0 has heard node 1 beat, the next login there is sent on.
    std::string reply;
    ASSERT_TRUE(eventually([&] {
        reply = loginReply(port(0), "bob");
        return reply.find("REDIRECTION:") != std::string::npos;
    })) << reply;
    EXPECT_EQ(reply, "REDIRECTION:" + address(1));
    // A data connection is no new client: members of node 0 still get in.
    const std::string confId = create(*first);
    auto joined = data(0, "alice", confId);
    // When no node has room, the login is refused.
    nodes_[1].reset();
    ASSERT_TRUE(eventually([&] {
        reply = loginReply(port(0), "carol");
        return reply.find("403") != std::string::npos;
    })) << reply;
}

class ClusterLibrary : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::string why;
        ASSERT_TRUE(nats_.start(&why)) << why;
        for (int i = 0; i < 2; ++i) {
            ktserver::KtServerOptions options;
            options.accounts["alice"] = "secret";
            options.cluster = nats_.url();
            options.clusterKey = nats_.clusterKey();
            options.clusterCredentials = nats_.nodeCredentials();
            options.maxClients = i == 0 ? 1 : 0;
            nodes_.emplace_back(new ktserver::KtServer(options));
            ASSERT_TRUE(nodes_.back()->start(&why)) << why;
        }
    }
    void TearDown() override {
        LibraryTest::TearDown();
        nodes_.clear();
    }
    std::string address(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i]->port()); }

    NatsServerProcess nats_;
    std::vector<std::unique_ptr<ktserver::KtServer>> nodes_;
};

TEST_F(ClusterLibrary, AClientPointedAtAFullNodeGetsInElsewhere) {
    RawClient first;
    ASSERT_TRUE(first.logIn(nodes_[0]->port(), "alice", "secret"));
    ASSERT_TRUE(eventually([&] {
        return loginReply(nodes_[0]->port(), "alice").find("REDIRECTION:") != std::string::npos;
    }));
    IConference* conference = createConference(address(0));
    ASSERT_NE(conference, nullptr);
    EXPECT_FALSE(conference->getConfId().empty());
    // Joining it through the full node works the same way.
    IConference* again = joinConference(address(0), conference->getConfId());
    ASSERT_NE(again, nullptr);
    factory_->endConference(again, false);
    endConference(conference, true);
}

TEST_F(ClusterFailure, AKilledNodesMembersAreReportedLeftOnTheOthers) {
    startNodes(1);
    KtServerProcess doomed;
    std::string why;
    std::vector<std::string> args = nodeArguments();
    args.insert(args.end(),
                {"--user", "bob:b-pw", "--user", "carol:c-pw", "--log-level", "warning"});
    ASSERT_TRUE(doomed.start(args, "", &why))
        << why;
    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    ASSERT_EQ(add(*aliceCtl, confId, "carol").value("returnValue", -1), 0);
    auto alice = data(0, "alice", confId);
    RawClient bob;
    RawClient carol;
    ASSERT_TRUE(bob.logIn(static_cast<std::uint16_t>(doomed.port() + 1), "bob", "b-pw", confId));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));
    ASSERT_TRUE(
        carol.logIn(static_cast<std::uint16_t>(doomed.port() + 1), "carol", "c-pw", confId));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "carol"));

    ASSERT_EQ(::kill(doomed.pid(), SIGKILL), 0);
    // Both, once the node's presence has run out.
    Json left[2] = {notice(alice->recvFrame(kWait)), notice(alice->recvFrame(kWait))};
    if (left[0].value("param", "") == "carol") {
        std::swap(left[0], left[1]);
    }
    EXPECT_EQ(left[0], note(6, "bob"));
    EXPECT_EQ(left[1], note(6, "carol"));
    // The conference goes on with the members elsewhere.
    auto bobHere = data(0, "bob", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));
    ASSERT_TRUE(bobHere->send(kText));
    const auto got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, kText);
}

TEST_F(ClusterFailure, ANatsOutageKeepsLocalTrafficAndHeals) {
    const auto presence = std::chrono::milliseconds(500);
    startNodes(2, [&](int, ktserver::KtServerOptions& o) { o.clusterPresenceTimeout = presence; });
    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    ASSERT_EQ(add(*aliceCtl, confId, "carol").value("returnValue", -1), 0);
    auto alice = data(0, "alice", confId);
    auto bob = data(1, "bob", confId);
    auto carol = data(1, "carol", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "carol"));
    EXPECT_EQ(notice(bob->recvFrame()), note(5, "carol"));

    nats_.stop();
    const auto outageStart = std::chrono::steady_clock::now();
    // Members on one node go on talking to each other, under load.
    const int kBurst = 300;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) {
        burst += encode(MT_TEXT, Json({{"sender", "bob"}, {"n", i}}).dump());
    }
    ASSERT_TRUE(bob->send(burst));
    for (int i = 0; i < kBurst; ++i) {
        const auto got = carol->recvFrame();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(Json::parse(got->content).value("n", -1), i);
    }
    // What needs the shared records is refused promptly rather than hanging.
    EXPECT_EQ(call(*aliceCtl, MT_LIST_PARTICIPANT, {{"confId", confId}}).value("returnValue", -1),
              3);

    // An outage well past the presence timeout: a node cut off from NATS hears nobody,
    // which says nothing about the others.
    std::this_thread::sleep_until(outageStart + 4 * presence);
    std::string why;
    ASSERT_TRUE(nats_.restart(&why)) << why;
    // Both nodes reconnect; the records kept in the store are there again.
    ASSERT_TRUE(eventually([&] {
        return call(*aliceCtl, MT_LIST_PARTICIPANT, {{"confId", confId}})
                   .value("returnValue", -1) == 0;
    }));
    // Across nodes again: numbered pings until one gets through, then all in order.
    int first = -1;
    for (int n = 0; n < 200 && first < 0; ++n) {
        ASSERT_TRUE(alice->send(encode(MT_TEXT, Json({{"sender", "alice"}, {"n", n}}).dump())));
        for (auto got = bob->recvFrame(std::chrono::milliseconds(100)); got;
             got = bob->recvFrame(std::chrono::milliseconds(100))) {
            const Json body = Json::parse(got->content, nullptr, false);
            if (got->type == MT_TEXT && body.value("sender", "") == "alice") {
                first = body.value("n", -1);
                break;
            }
        }
    }
    ASSERT_GE(first, 0);
    ASSERT_TRUE(bob->send(kText));
    // Alice hears bob's burst and this, and no notice that anybody left.
    EXPECT_TRUE(skipTo(*alice, [](const RawFrame& f) {
        EXPECT_NE(f.type, MT_NOTIFY) << f.content;
        return f.raw == kText;
    }));
    // Changes made after the outage reach the others.
    auto aliceB = control(1, "alice");
    ASSERT_EQ(add(*aliceB, confId, "dave").value("returnValue", -1), 0);
    EXPECT_TRUE(skipTo(*carol, [](const RawFrame& f) {
        return f.type == MT_NOTIFY && Json::parse(f.content) == note(3, "dave");
    }));
}

TEST_F(ClusterFailure, ANodeThatCannotReachNatsSaysSoAndExits) {
    KtServerProcess node;
    std::string why;
    const std::string url = "nats://127.0.0.1:" + std::to_string(freeLoopbackPort());
    std::vector<std::string> args = nodeArguments();
    args[1] = url;
    args.insert(args.end(), {"--user", "bob:b-pw"});
    EXPECT_FALSE(node.start(args, "", &why));
    EXPECT_NE(why.find("cannot reach the cluster at " + url), std::string::npos) << why;
    int status = 0;
    node.stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describeStatus(status);
}

}  // namespace
