// Placement and failure: a full node sends logins to one with room and never takes more
// than its limit, a node killed outright has its members reported left elsewhere, one
// stopped for a while is announced again where it was reported left, a NATS outage or a
// stalled NATS leaves local traffic alone and loses nothing between nodes, and a node
// that cannot reach NATS at start says so.
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ClusterBus.h"
#include "ClusterFixture.h"
#include "ClusterSeal.h"
#include "REDO_Message.h"
#include "Wire.h"
#include "support/KtServerProcess.h"
#include "support/LibraryFixture.h"

using namespace kttest;
using ktserver::frame::encode;
using Json = nlohmann::json;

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

// Logs in as the library does: a REDIRECTION is followed once, to the port it names.
bool logInFollowing(RawClient& c, std::uint16_t port, const std::string& user,
                    const std::string& password) {
    if (!c.connect(port)) {
        return false;
    }
    const auto reply = c.login(user);
    const ktserver::LoginReplyKind kind = ktserver::classifyLoginReply(reply.value_or(""));
    if (kind.kind == ktserver::LoginReplyKind::Redirection) {
        c.close();
        const std::size_t colon = kind.value.rfind(':');
        return colon != std::string::npos &&
               c.logIn(static_cast<std::uint16_t>(std::atoi(kind.value.c_str() + colon + 1)), user,
                       password);
    }
    if (kind.kind != ktserver::LoginReplyKind::Challenge ||
        !c.sendText(ktserver::challengeAnswer(user, password, kind.value))) {
        return false;
    }
    const auto verdict = c.recvText();
    return verdict && ktserver::admits(*verdict);
}

// The numbered page messages of `sender` a reader takes, in the order they came; false
// when anything else came first, or nothing more within the wait.
bool readNumbers(RawClient& reader, const std::string& sender, int count, std::vector<int>* seen) {
    while (static_cast<int>(seen->size()) < count) {
        const auto got = reader.recvFrame(kWait);
        if (!got) {
            return false;
        }
        const Json body = Json::parse(got->content, nullptr, false);
        EXPECT_EQ(got->type, MT_TEXT) << got->content;
        EXPECT_EQ(body.value("sender", ""), sender) << got->content;
        if (got->type != MT_TEXT || body.value("sender", "") != sender) {
            return false;
        }
        seen->push_back(body.value("n", -1));
    }
    return true;
}

std::string numbered(const std::string& sender, int first, int count) {
    std::string out;
    for (int n = first; n < first + count; ++n) {
        out += encode(MT_TEXT, Json({{"sender", sender}, {"n", n}}).dump());
    }
    return out;
}

std::vector<int> upTo(int count) {
    std::vector<int> all(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        all[static_cast<std::size_t>(n)] = n;
    }
    return all;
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
            options.port = static_cast<std::uint16_t>(freeLoopbackPorts(3));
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
    ASSERT_TRUE(doomed.start(args, "", &why)) << why;
    auto aliceCtl = control(0, "alice");
    const std::string confId = conferenceWith(*aliceCtl, {"bob", "carol"});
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

// Three nodes of three places each, and nine logins at once at the first: each node takes
// three, so a tenth login anywhere finds no room.
TEST_F(ClusterFailure, NineLoginsAtOnceFillThreeNodesToTheirLimitExactly) {
    startNodes(3, [](int, ktserver::KtServerOptions& o) {
        o.maxClients = 3;
        for (int i = 0; i < 10; ++i) {
            o.accounts["u" + std::to_string(i)] = "u-pw";
        }
    });
    // Every node has heard the other two before the crowd comes.
    Intruder listener;
    std::string why;
    ASSERT_TRUE(listener.connect(nats_.url(), nats_.intruderCredentials(), &why)) << why;
    listener.listen("kt.node");
    ASSERT_TRUE(eventually([&] {
        std::set<std::string> origins;
        for (const std::string& beat : listener.heard("kt.node", 0, std::chrono::milliseconds(0))) {
            origins.insert(ktserver::ClusterSeal::claimedOrigin(beat));
        }
        return origins.size() == 3;
    }));
    // A few rounds more, so that each node has had time to hear them all.
    ASSERT_TRUE(eventually([&] { return listener.heard("kt.node").size() >= 12; }));

    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::thread> crowd;
    std::mutex mutex;
    int admitted = 0;
    for (int i = 0; i < 9; ++i) {
        clients.emplace_back(new RawClient);
    }
    for (int i = 0; i < 9; ++i) {
        crowd.emplace_back([&, i] {
            const bool in = logInFollowing(*clients[static_cast<std::size_t>(i)], port(0),
                                           "u" + std::to_string(i), "u-pw");
            std::lock_guard<std::mutex> lock(mutex);
            admitted += in ? 1 : 0;
        });
    }
    for (std::thread& t : crowd) {
        t.join();
    }
    EXPECT_EQ(admitted, 9);
    // Had one node taken a fourth, another would have room for this one.
    for (int node = 0; node < 3; ++node) {
        RawClient tenth;
        ASSERT_TRUE(tenth.connect(port(node)));
        EXPECT_EQ(tenth.login("u9").value_or(""), "403 Forbidden") << "at node " << node;
    }
}

// Login texts with names nobody has, at a full node, are sent on like any other (the reply
// tells nobody who exists) but keep no place elsewhere, so they cannot fill the cluster.
TEST_F(ClusterFailure, LoginsOfMadeUpNamesKeepNoPlaces) {
    startNodes(2, [](int, ktserver::KtServerOptions& o) { o.maxClients = 1; });
    auto alice = control(0, "alice");
    std::string reply;
    ASSERT_TRUE(eventually([&] {
        reply = loginReply(port(0), "ghost-0");
        return reply.find("REDIRECTION:") != std::string::npos;
    })) << reply;
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(loginReply(port(0), "ghost-" + std::to_string(i)), "REDIRECTION:" + address(1));
    }
    // Node 1's one place is still there for a user who has an account.
    RawClient bob;
    EXPECT_TRUE(logInFollowing(bob, port(0), "bob", "b-pw"));
}

// NATS stops answering (SIGSTOP) while a client keeps asking for what needs the records:
// the nodes' own work keeps its pace, each request is refused with 3 in time, and what a
// node knows of a conference still lets its participants in.
TEST_F(ClusterFailure, AStalledNatsCostsTheNodesOwnWorkNothing) {
    startNodes(2);
    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    for (const char* who : {"bob", "carol", "dave"}) {
        ASSERT_EQ(add(*aliceCtl, confId, who).value("returnValue", -1), 0);
    }
    auto alice = data(0, "alice", confId);
    auto carol = data(0, "carol", confId);
    auto bob = data(1, "bob", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "carol"));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));

    struct Resume {
        NatsServerProcess& nats;
        ~Resume() { nats.resume(); }
    } resume{nats_};
    nats_.pause();
    const int kAsks = 10;
    std::string asks;
    for (int i = 0; i < kAsks; ++i) {
        asks += encode(MT_LIST_PARTICIPANT,
                       Json({{"reqId", "ask" + std::to_string(i)}, {"confId", confId}}).dump());
    }
    ASSERT_TRUE(aliceCtl->send(asks));
    // Relayed on the node, while the requests wait on NATS.
    const int kBurst = 300;
    ASSERT_TRUE(carol->send(numbered("carol", 0, kBurst)));
    std::vector<int> seen;
    ASSERT_TRUE(readNumbers(*alice, "carol", kBurst, &seen));
    EXPECT_EQ(seen, upTo(kBurst));
    // An honest login, and a join judged by the record the node read before.
    auto dave = control(0, "dave");
    auto daveText = data(0, "dave", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "dave"));
    // The requests are refused, without waiting for NATS to come back (one sent as NATS
    // was stopping may have been answered).
    int answered = 0;
    int refused = 0;
    while (refused == 0 && answered < kAsks) {
        const auto r = aliceCtl->recvFrame(kWait);
        ASSERT_TRUE(r) << answered;
        EXPECT_EQ(Json::parse(r->content).value("reqId", ""), "ask" + std::to_string(answered));
        refused += Json::parse(r->content).value("returnValue", -1) == 3 ? 1 : 0;
        ++answered;
    }
    EXPECT_EQ(refused, 1);

    nats_.resume();
    for (; answered < kAsks; ++answered) {
        const auto r = aliceCtl->recvFrame(kWait);
        ASSERT_TRUE(r) << answered;
        const Json answer = Json::parse(r->content);
        EXPECT_EQ(answer.value("reqId", ""), "ask" + std::to_string(answered));
        EXPECT_TRUE(answer.value("returnValue", -1) == 3 || answer.value("returnValue", -1) == 0)
            << r->content;
    }
    // Once NATS is back, so are the records, and the traffic between nodes.
    ASSERT_TRUE(eventually([&] { return participants(*aliceCtl, confId).size() == 4; }));
    const std::string hello = encode(MT_TEXT, R"({"sender":"bob","body":"still here"})");
    ASSERT_TRUE(bob->send(hello));
    EXPECT_TRUE(skipTo(*alice, [&](const RawFrame& f) { return f.raw == hello; }));
}

// NATS restarts while the members of two nodes talk: whatever they sent, before, during
// and after the outage, arrives once and in order.
TEST_F(ClusterFailure, TrafficBetweenNodesSurvivesANatsRestartInOrderAndOnce) {
    startNodes(2);
    Pair pair = aliceAndBob();
    RawClient* alice = pair.alice.get();
    RawClient* bob = pair.bob.get();

    const int kEach = 300;  // before, during and after
    std::vector<int> atBob;
    std::vector<int> atAlice;
    ASSERT_TRUE(alice->send(numbered("alice", 0, kEach)));
    ASSERT_TRUE(bob->send(numbered("bob", 0, kEach)));
    // Some have arrived, the rest are on their way, when NATS goes.
    ASSERT_TRUE(readNumbers(*bob, "alice", 10, &atBob));
    nats_.stop();
    ASSERT_TRUE(alice->send(numbered("alice", kEach, kEach)));
    ASSERT_TRUE(bob->send(numbered("bob", kEach, kEach)));
    std::string why;
    ASSERT_TRUE(nats_.restart(&why)) << why;
    ASSERT_TRUE(alice->send(numbered("alice", 2 * kEach, kEach)));
    ASSERT_TRUE(bob->send(numbered("bob", 2 * kEach, kEach)));
    ASSERT_TRUE(readNumbers(*bob, "alice", 3 * kEach, &atBob));
    ASSERT_TRUE(readNumbers(*alice, "bob", 3 * kEach, &atAlice));
    EXPECT_EQ(atBob, upTo(3 * kEach));
    EXPECT_EQ(atAlice, upTo(3 * kEach));
}

// A node stopped (SIGSTOP) past the presence timeout and continued: its member is reported
// left on the other node, announced again (NOTIFY 5) when the node is heard, gets what was
// said meanwhile, and when it really leaves it is reported left once more, not twice.
TEST_F(ClusterFailure, ANodeStoppedAndContinuedIsAnnouncedAgainAndReportedLeftOnce) {
    const auto presence = std::chrono::milliseconds(500);
    startNodes(1, [&](int, ktserver::KtServerOptions& o) { o.clusterPresenceTimeout = presence; });
    KtServerProcess sleeper;
    std::string why;
    std::vector<std::string> args = nodeArguments();
    args.insert(args.end(), {"--user", "bob:b-pw", "--user", "carol:c-pw", "--presence-timeout",
                             std::to_string(presence.count()), "--log-level", "warning"});
    ASSERT_TRUE(sleeper.start(args, "", &why)) << why;
    const auto sleeperPort = [&](int offset) {
        return static_cast<std::uint16_t>(sleeper.port() + offset);
    };
    auto aliceCtl = control(0, "alice");
    const std::string confId = conferenceWith(*aliceCtl, {"bob", "carol"});
    auto alice = data(0, "alice", confId);
    RawClient bob;
    ASSERT_TRUE(bob.logIn(sleeperPort(1), "bob", "b-pw", confId));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));

    ASSERT_EQ(::kill(sleeper.pid(), SIGSTOP), 0);
    EXPECT_EQ(notice(alice->recvFrame(kWait)), note(6, "bob"));
    const int kMeanwhile = 20;
    ASSERT_TRUE(alice->send(numbered("alice", 0, kMeanwhile)));
    ASSERT_EQ(::kill(sleeper.pid(), SIGCONT), 0);

    EXPECT_EQ(notice(alice->recvFrame(kWait)), note(5, "bob"));
    // What alice said meanwhile reaches bob once and in order; nobody left, to him.
    std::vector<int> atBob;
    ASSERT_TRUE(readNumbers(bob, "alice", kMeanwhile, &atBob));
    EXPECT_EQ(atBob, upTo(kMeanwhile));
    const std::string back = encode(MT_TEXT, R"({"sender":"bob","body":"back"})");
    ASSERT_TRUE(bob.send(back));
    auto got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, back);

    RawClient carol;
    ASSERT_TRUE(carol.logIn(sleeperPort(1), "carol", "c-pw", confId));
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "carol"));
    ASSERT_TRUE(bob.send(ktserver::frame::logout(confId)));
    EXPECT_TRUE(bob.waitClosed());
    const std::string last = encode(MT_TEXT, R"({"sender":"carol","body":"last"})");
    ASSERT_TRUE(carol.send(last));
    // Exactly one notice that bob left, then carol's page.
    EXPECT_EQ(notice(alice->recvFrame()), note(6, "bob"));
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, last);
    EXPECT_TRUE(sleeper.stopCleanly(&why)) << why;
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
