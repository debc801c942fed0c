// One conference spread over three nodes behaves as on one server: requests on any node,
// page messages, typing and file blocks both ways, notifications to members everywhere,
// the same refusals, and requests racing on two nodes judged once each.
#include <algorithm>

#include "ClusterFixture.h"
#include "REDO_Message.h"
#include "Wire.h"

using namespace kttest;
using ktserver::frame::encode;

namespace {

class ClusterRoad : public ClusterTest {
  protected:
    // Users u0-0 ... u1-14, added in bulk by the racing test: temporary users, since a
    // server adds only users who could log in.
    static const int kRacers = 15;

    void SetUp() override {
        ClusterTest::SetUp();
        startNodes(3, [](int, ktserver::KtServerOptions& options) {
            for (int node = 0; node < 2; ++node) {
                for (int i = 0; i < kRacers; ++i) {
                    options.temporaryUsers.insert("u" + std::to_string(node) + "-" +
                                                  std::to_string(i));
                }
            }
        });
    }
};

TEST_F(ClusterRoad, AConferenceSpreadOverThreeNodes) {
    auto aliceA = control(0, "alice");
    const std::string confId = create(*aliceA);
    ASSERT_FALSE(confId.empty());
    // The organiser acts from another node, a participant lists from a third.
    auto aliceB = control(1, "alice");
    ASSERT_EQ(add(*aliceB, confId, "bob").value("returnValue", -1), 0);
    auto bobC = control(2, "bob");
    const Json list = call(*bobC, MT_LIST_PARTICIPANT, {{"confId", confId}});
    EXPECT_EQ(list["participants"], Json::parse(R"([{"partId":"alice","roles":["organiger"]},)"
                                                R"({"partId":"bob","roles":["participator"]}])"));

    auto alice = data(0, "alice", confId);
    auto bob = data(1, "bob", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "bob"));

    // Page messages and typing both ways, unchanged and in order.
    const std::string hello = encode(MT_TEXT, R"({"sender":"alice","body":"hi"})");
    const std::string typing = encode(MT_TYPING, R"({"sender":"bob","subType":"session_typing"})");
    const std::string reply = encode(MT_TEXT, R"({"sender":"bob","body":"hello"})");
    ASSERT_TRUE(alice->send(hello));
    ASSERT_TRUE(bob->send(typing + reply));
    auto got = bob->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, hello);
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, typing);
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, reply);
    // The node speaks for its user, whoever the message claims to be from.
    ASSERT_TRUE(bob->send(encode(MT_TEXT, R"({"sender":"alice","body":"forged"})")));
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(Json::parse(got->content)["sender"], "bob");

    // File blocks both ways, between file connections only.
    auto aliceFile = data(0, "alice", confId, 2);
    auto bobFile = data(1, "bob", confId, 2);
    const std::string up = ktserver::frame::fileBlock(std::string("\x00\x01\xff", 3));
    const std::string down = ktserver::frame::fileBlock(std::string(3000, '\x7f'));
    ASSERT_TRUE(aliceFile->send(up));
    ASSERT_TRUE(bobFile->send(down));
    got = bobFile->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, up);
    got = aliceFile->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, down);

    // Added (3) and joined (5) reach the members on every node (the organiser knows
    // whom she added).
    auto aliceC = control(2, "alice");
    ASSERT_EQ(add(*aliceC, confId, "carol").value("returnValue", -1), 0);
    EXPECT_EQ(notice(bob->recvFrame()), note(3, "carol"));
    auto carol = data(2, "carol", confId);
    EXPECT_EQ(notice(alice->recvFrame()), note(5, "carol"));
    EXPECT_EQ(notice(bob->recvFrame()), note(5, "carol"));
    ASSERT_TRUE(carol->send(hello));  // claims alice; goes out as carol's
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(Json::parse(got->content)["sender"], "carol");
    got = bob->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(Json::parse(got->content)["sender"], "carol");

    // A stream made on one node is in the record every node reads.
    auto carolA = control(0, "carol");
    const Json stream = call(
        *carolA, MT_CREATE_STREAM,
        {{"confId", confId}, {"partId", "carol"}, {"stream", {{"type", "text"}, {"dir", "in"}}}});
    ASSERT_EQ(stream.value("returnValue", -1), 0);
    const std::string streamId = stream["stream"].value("id", "");
    auto carolB = control(1, "carol");
    EXPECT_EQ(call(*carolB, MT_REMOVE_STREAM,
                   {{"confId", confId}, {"partId", "carol"}, {"streamId", streamId}})
                  .value("returnValue", -1),
              0);
    EXPECT_EQ(call(*carolA, MT_REMOVE_STREAM,
                   {{"confId", confId}, {"partId", "carol"}, {"streamId", streamId}})
                  .value("returnValue", -1),
              8);

    // Removed (4) from one node: everybody hears it, and the removed one is let go on hers.
    ASSERT_EQ(remove(*aliceB, confId, "carol").value("returnValue", -1), 0);
    EXPECT_EQ(notice(bob->recvFrame()), note(4, "carol"));
    EXPECT_EQ(notice(carol->recvFrame()), note(4, "carol"));
    EXPECT_TRUE(carol->waitClosed());

    // Left (6) across nodes.
    ASSERT_TRUE(bob->send(ktserver::frame::logout(confId)));
    EXPECT_TRUE(bob->waitClosed());
    EXPECT_EQ(notice(alice->recvFrame()), note(6, "bob"));

    // Terminated from the third node: the members elsewhere hear it and are closed.
    EXPECT_EQ(call(*aliceC, MT_TERM_CONF, {{"confId", confId}}).value("returnValue", -1), 0);
    const Json gone = notice(alice->recvFrame());
    EXPECT_EQ(gone.value("code", -1), 1);
    EXPECT_TRUE(alice->waitClosed());
    EXPECT_EQ(call(*bobC, MT_LIST_PARTICIPANT, {{"confId", confId}}).value("returnValue", -1), 4);
    RawClient late;
    EXPECT_FALSE(late.logIn(port(1, 1), "bob", "b-pw", confId));
}

TEST_F(ClusterRoad, TheOrganisersEndFromAnyNodeRemovesTheConference) {
    auto aliceA = control(0, "alice");
    const std::string confId = create(*aliceA);
    ASSERT_EQ(add(*aliceA, confId, "bob").value("returnValue", -1), 0);
    auto bob = data(2, "bob", confId);
    auto aliceB = control(1, "alice");
    ASSERT_TRUE(aliceB->send(ktserver::frame::logout(confId)));
    EXPECT_TRUE(aliceB->waitClosed());
    // Its members keep each other's company, but nobody new gets in anywhere.
    auto bobA = control(0, "bob");
    EXPECT_EQ(call(*bobA, MT_LIST_PARTICIPANT, {{"confId", confId}}).value("returnValue", -1), 4);
    RawClient late;
    EXPECT_FALSE(late.logIn(port(2, 1), "alice", "a-pw", confId));
}

TEST_F(ClusterRoad, RefusalsAreTheSameWhereverTheRequestArrives) {
    auto alice = control(0, "alice");
    const std::string confId = create(*alice);
    ASSERT_EQ(add(*alice, confId, "bob").value("returnValue", -1), 0);
    auto aliceB = control(1, "alice");
    auto bob = control(1, "bob");
    auto carol = control(2, "carol");
    struct Case {
        const char* what;
        RawClient* client;
        int type;
        Json request;
        int returnValue;
    } cases[] = {
        {"add by non-organiser",
         bob.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", confId}, {"participants", {{{"partId", "carol"}}}}},
         4},
        {"add to unknown conference",
         aliceB.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", "conf-0"}, {"participants", {{{"partId", "carol"}}}}},
         4},
        {"add to an id no key may be",
         aliceB.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", "a.b *>"}, {"participants", {{{"partId", "carol"}}}}},
         4},
        {"add nobody",
         aliceB.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", confId}, {"participants", Json::array()}},
         2},
        {"remove the organiser",
         aliceB.get(),
         MT_REMOVE_PARTICIPANT,
         {{"confId", confId}, {"partId", "alice"}},
         4},
        {"remove unknown participant",
         aliceB.get(),
         MT_REMOVE_PARTICIPANT,
         {{"confId", confId}, {"partId", "zed"}},
         6},
        {"list by outsider", carol.get(), MT_LIST_PARTICIPANT, {{"confId", confId}}, 4},
        {"stream for someone else",
         bob.get(),
         MT_CREATE_STREAM,
         {{"confId", confId}, {"partId", "alice"}, {"stream", {{"type", "file"}, {"dir", "out"}}}},
         4},
        {"remove unknown stream",
         bob.get(),
         MT_REMOVE_STREAM,
         {{"confId", confId}, {"partId", "bob"}, {"streamId", "stream-404"}},
         8},
        {"terminate by non-organiser", bob.get(), MT_TERM_CONF, {{"confId", confId}}, 4},
        {"request type the server lacks", carol.get(), 14, Json::object(), 2},
    };
    for (Case& c : cases) {
        EXPECT_EQ(call(*c.client, c.type, c.request).value("returnValue", -1), c.returnValue)
            << c.what;
    }
    // Nothing refused changed the record.
    EXPECT_EQ(participants(*bob, confId), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ClusterRoad, RequestsRacingOnTwoNodesAreEachJudgedOnce) {
    auto aliceA = control(0, "alice");
    auto aliceB = control(1, "alice");
    const std::string confId = create(*aliceA);
    // Adds of different users from two nodes at once: none overwrites another.
    const int kEach = kRacers;
    std::string fromA;
    std::string fromB;
    for (int i = 0; i < kEach; ++i) {
        for (int node = 0; node < 2; ++node) {
            const Json request = {
                {"reqId", "r"},
                {"confId", confId},
                {"participants",
                 {{{"partId", "u" + std::to_string(node) + "-" + std::to_string(i)}}}}};
            (node == 0 ? fromA : fromB) += encode(MT_ADD_PARTICIPANT, request.dump());
        }
    }
    ASSERT_TRUE(aliceA->send(fromA));
    ASSERT_TRUE(aliceB->send(fromB));
    for (int i = 0; i < 2 * kEach; ++i) {
        const auto r = (i % 2 == 0 ? aliceA : aliceB)->recvFrame();
        ASSERT_TRUE(r);
        EXPECT_EQ(Json::parse(r->content).value("returnValue", -1), 0);
    }
    EXPECT_EQ(participants(*aliceA, confId).size(), 1u + 2 * kEach);

    // The same removal from two nodes at once: exactly one succeeds.
    for (int i = 0; i < kEach; ++i) {
        const std::string who = "u0-" + std::to_string(i);
        const std::string request =
            encode(MT_REMOVE_PARTICIPANT,
                   Json({{"reqId", "x"}, {"confId", confId}, {"partId", who}}).dump());
        ASSERT_TRUE(aliceA->send(request));
        ASSERT_TRUE(aliceB->send(request));
        const auto a = aliceA->recvFrame();
        const auto b = aliceB->recvFrame();
        ASSERT_TRUE(a && b);
        const int va = Json::parse(a->content).value("returnValue", -1);
        const int vb = Json::parse(b->content).value("returnValue", -1);
        EXPECT_EQ(std::min(va, vb), 0) << who;
        EXPECT_EQ(std::max(va, vb), 6) << who;
    }
    EXPECT_EQ(participants(*aliceB, confId).size(), 1u + kEach);
}

}  // namespace
