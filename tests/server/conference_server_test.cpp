// The reference conference server, driven by raw clients.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "KtServer.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "ReferenceServer.h"
#include "Wire.h"

using namespace ktserver;
using kttest::RawClient;
using kttest::RawFrame;
using Json = nlohmann::json;

namespace {

// Each test gets a running server with three accounts and default options. A test that needs other
// options calls start() again before it opens any client, since that replaces the server and a
// client of the old one would lose its connection.
class ConferenceServer : public kttest::ReferenceServerTest {
  protected:
    void SetUp() override { start(KtServerOptions()); }
    void start(KtServerOptions options) {
        ReferenceServerTest::start(options, {"alice", "bob", "carol"});
    }
};

TEST_F(ConferenceServer, CreateAddListRoundTrip) {
    auto alice = control("alice");
    const std::string confId = create(*alice);
    ASSERT_FALSE(confId.empty());
    EXPECT_NE(create(*alice), confId);  // ids are unique

    EXPECT_EQ(add(*alice, confId, "bob").value("returnValue", -1), 0);
    // Alice never added herself: whoever creates a conference is its first participant, as
    // organiser, and the others follow in the order they were added.
    const Json list = call(*alice, MT_LIST_PARTICIPANT, {{"confId", confId}});
    EXPECT_EQ(list.value("returnValue", -1), 0);
    const Json expected = Json::parse(
        R"([{"partId":"alice","roles":["organiger"]},{"partId":"bob","roles":["participator"]}])");
    EXPECT_EQ(list["participants"], expected);

    auto bob = control("bob");
    const Json stream = call(
        *bob, MT_CREATE_STREAM,
        {{"confId", confId}, {"partId", "bob"}, {"stream", {{"type", "text"}, {"dir", "in"}}}});
    EXPECT_EQ(stream.value("returnValue", -1), 0);
    EXPECT_EQ(stream["stream"]["type"], "text");
    EXPECT_EQ(stream["stream"]["dir"], "in");
    // The server chooses the id of a stream, and removal works by that id, so it has to be taken
    // from the reply.
    const std::string streamId = stream["stream"].value("id", "");
    EXPECT_FALSE(streamId.empty());
    EXPECT_EQ(call(*bob, MT_REMOVE_STREAM,
                   {{"confId", confId}, {"partId", "bob"}, {"streamId", streamId}})
                  .value("returnValue", -1),
              0);
}

TEST_F(ConferenceServer, RefusalsCarryTheirReturnValues) {
    auto alice = control("alice");
    auto bob = control("bob");
    auto carol = control("carol");
    const std::string confId = create(*alice);
    ASSERT_EQ(add(*alice, confId, "bob").value("returnValue", -1), 0);

    // The values follow one scheme: 2 for a request that lacks a field, has an empty list or is of
    // a type not served, 4 for a conference that is unknown or in which the caller may not do
    // this, 6 for an unknown participant and 8 for an unknown stream.
    struct Case {
        const char* what;
        RawClient* client;
        int type;
        Json request;
        int returnValue;
    } cases[] = {
        {"create without subject", alice.get(), MT_CREATE_CONF, {{"confType", "text"}}, 2},
        {"add to unknown conference",
         alice.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", "nope"}, {"participants", {{{"partId", "carol"}}}}},
         4},
        {"add by non-organiser",
         bob.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", confId}, {"participants", {{{"partId", "carol"}}}}},
         4},
        {"add nobody",
         alice.get(),
         MT_ADD_PARTICIPANT,
         {{"confId", confId}, {"participants", Json::array()}},
         2},
        {"remove by non-organiser",
         bob.get(),
         MT_REMOVE_PARTICIPANT,
         {{"confId", confId}, {"partId", "bob"}},
         4},
        {"remove unknown participant",
         alice.get(),
         MT_REMOVE_PARTICIPANT,
         {{"confId", confId}, {"partId", "zed"}},
         6},
        {"remove without partId", alice.get(), MT_REMOVE_PARTICIPANT, {{"confId", confId}}, 2},
        {"list by outsider", carol.get(), MT_LIST_PARTICIPANT, {{"confId", confId}}, 4},
        {"stream without record",
         bob.get(),
         MT_CREATE_STREAM,
         {{"confId", confId}, {"partId", "bob"}},
         2},
        {"stream for someone else",
         bob.get(),
         MT_CREATE_STREAM,
         {{"confId", confId}, {"partId", "zed"}, {"stream", {{"type", "file"}, {"dir", "out"}}}},
         4},
        {"remove unknown stream",
         bob.get(),
         MT_REMOVE_STREAM,
         {{"confId", confId}, {"partId", "bob"}, {"streamId", "stream-404"}},
         8},
        {"terminate by non-organiser", bob.get(), MT_TERM_CONF, {{"confId", confId}}, 4},
        {"request type the server lacks", alice.get(), 14, Json::object(), 2},
    };
    // Since each row must be refused, none changes the conference for the rows after it; bob, for
    // one, is still a participant when his stream requests come. The default of -1 makes a reply
    // without a returnValue fail, as no row expects it.
    for (Case& c : cases) {
        const Json r = call(*c.client, c.type, c.request);
        EXPECT_EQ(r.value("returnValue", -1), c.returnValue) << c.what;
        // A refused request must not look half done: the reply carries no stream record that a
        // client could take for a created one.
        if (c.type == MT_CREATE_STREAM) {
            EXPECT_FALSE(r.contains("stream")) << c.what;
        }
    }
}

// A participant must be someone who could log in: an account or a temporary user. A
// request naming anyone else adds nobody, not even the known names beside it.
TEST_F(ConferenceServer, AddsOnlyUsersWhoCanLogIn) {
    auto alice = control("alice");
    const std::string confId = create(*alice);
    const auto entries = [](std::initializer_list<const char*> ids) {
        Json list = Json::array();
        for (const char* id : ids) {
            list.push_back({{"partId", id}, {"roles", {"member"}}});
        }
        return list;
    };
    // The rows run in this order on one conference, and the list checked at the end depends on it.
    // Had the refused second row added bob or carol all the same, they would stand before guest
    // there.
    const struct {
        const char* what;
        Json participants;
        int returnValue;
    } cases[] = {
        {"no such user", entries({"dave"}), 6},
        {"one unknown among known users", entries({"bob", "dave", "carol"}), 6},
        {"a temporary user", entries({"guest"}), 0},
        {"accounts", entries({"bob", "carol"}), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            call(*alice, MT_ADD_PARTICIPANT, {{"confId", confId}, {"participants", c.participants}})
                .value("returnValue", -1),
            c.returnValue)
            << c.what;
    }
    const Json list = call(*alice, MT_LIST_PARTICIPANT, {{"confId", confId}});
    std::vector<std::string> ids;
    for (const Json& p : list["participants"]) {
        ids.push_back(p.value("partId", ""));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"alice", "guest", "bob", "carol"}));
}

TEST_F(ConferenceServer, RelaysBetweenParticipantsAndAnnouncesThem) {
    auto aliceCtl = control("alice");
    const std::string confId = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);

    // Only participants may join the data channel.
    RawClient carol;
    // Her password is right, so the login itself passes; it is the join that fails, because nobody
    // has added her to the conference.
    EXPECT_FALSE(carol.logIn(port(1), "carol", "c-pw", confId));

    // The order matters: whoever is already there hears of the newcomer, while the newcomer is
    // told nothing about those present. So alice gets a notice about bob, and the first frame bob
    // reads is her text.
    auto alice = data("alice", confId);
    auto bob = data("bob", confId);
    // Byte for byte the protocol's NOTIFY vector.
    const auto joined = alice->recvFrame();
    ASSERT_TRUE(joined);
    // The explicit length of 16 is needed because the header holds NUL bytes; without it the
    // string would end at the first of them.
    EXPECT_EQ(joined->raw,
              std::string("RD\x01\x00\x00\x00\x00\x28\x00\x00\x00\x05\x00\x00\x00\x00", 16) +
                  R"({"code":5,"param":"bob"})");

    // Page messages reach the others unchanged, and not the sender.
    const std::string text = frame::encode(MT_TEXT, R"({"sender":"alice","body":"hi","x":[1]})");
    const std::string typing =
        frame::encode(MT_TYPING, R"({"sender":"alice","subType":"session_typing"})");
    // Both frames go out in one write, so the server has to find the border between them itself.
    // The sender is already alice and the extra member x is kept, which is why the bytes can be
    // compared whole.
    ASSERT_TRUE(alice->send(text + typing));
    auto got = bob->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, text);
    got = bob->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, typing);
    // Content that is no page message is dropped; what follows still goes through.
    ASSERT_TRUE(
        bob->send(frame::encode(MT_TEXT, "not json") + frame::encode(MT_TEXT, R"({"body":"yo"})")));
    // If alice were sent her own messages, or bob's text that is not JSON were passed on, one of
    // those would arrive here first.
    got = alice->recvFrame();
    ASSERT_TRUE(got);
    // Bob's message named no sender, so the server filled in his; only then does the content
    // differ from what was sent.
    EXPECT_EQ(got->content, R"({"body":"yo","sender":"bob"})");

    // File blocks go between file connections.
    auto aliceFile = data("alice", confId, 2);
    auto bobFile = data("bob", confId, 2);
    // The block starts with a NUL and holds a byte that is no valid UTF-8, so it arrives intact
    // only if it is handled as counted binary data. The length of 3 keeps the NUL from ending the
    // string.
    const std::string block = frame::fileBlock(std::string("\x00\x01\xff", 3));
    ASSERT_TRUE(bobFile->send(block));
    got = aliceFile->recvFrame();
    // The first frame here is the block, so bob's joining on the file port was not announced to
    // the file connections.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, block);

    // Organiser changes are announced to the others.
    ASSERT_EQ(add(*aliceCtl, confId, "carol").value("returnValue", -1), 0);
    // Only bob is checked for this notice. Alice made the change herself and gets none, as her
    // next frame is the one about bob leaving.
    EXPECT_EQ(notice(bob->recvFrame()), Json({{"code", 3}, {"param", "carol"}}));
    ASSERT_TRUE(bob->send(frame::logout(confId)));
    EXPECT_TRUE(bob->waitClosed());
    // This is alice's first frame since bob's text: neither his joining on the file port nor her
    // own adding of carol reached her data connection. He counts as gone although his file
    // connection is still open.
    EXPECT_EQ(notice(alice->recvFrame()), Json({{"code", 6}, {"param", "bob"}}));

    // A removed participant hears it and is disconnected.
    auto carolData = data("carol", confId);
    EXPECT_EQ(notice(alice->recvFrame()), Json({{"code", 5}, {"param", "carol"}}));
    ASSERT_EQ(call(*aliceCtl, MT_REMOVE_PARTICIPANT, {{"confId", confId}, {"partId", "carol"}})
                  .value("returnValue", -1),
              0);
    // The notice has to be sent before the connection is closed, or the removed participant would
    // see only an unexplained end.
    EXPECT_EQ(notice(carolData->recvFrame()), Json({{"code", 4}, {"param", "carol"}}));
    EXPECT_TRUE(carolData->waitClosed());
}

TEST_F(ConferenceServer, TerminationNotifiesAndDisconnectsEveryone) {
    auto aliceCtl = control("alice");
    const std::string confId = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    auto alice = data("alice", confId);
    // Bob is connected on the file port and alice on the data port, so both kinds of connection
    // are shown to get the notice.
    auto bob = data("bob", confId, 2);

    ASSERT_EQ(call(*aliceCtl, MT_TERM_CONF, {{"confId", confId}}).value("returnValue", -1), 0);
    const Json terminated = {{"code", 1}, {"param", "conference terminated"}};
    EXPECT_EQ(notice(alice->recvFrame()), terminated);
    EXPECT_EQ(notice(bob->recvFrame()), terminated);
    EXPECT_TRUE(alice->waitClosed());
    EXPECT_TRUE(bob->waitClosed());
    // The conference is gone.
    EXPECT_EQ(call(*aliceCtl, MT_LIST_PARTICIPANT, {{"confId", confId}}).value("returnValue", -1),
              4);
}

TEST_F(ConferenceServer, SilentDataConnectionsTimeOut) {
    KtServerOptions options;
    options.idleTimeout = std::chrono::milliseconds(300);
    // The options are handed over when the server is built, so a new one has to replace the one
    // from SetUp() before the first login.
    start(options);
    auto aliceCtl = control("alice");
    const std::string confId = create(*aliceCtl);
    auto alice = data("alice", confId);
    // The limit of 300 ms is far below the 10 s that recvFrame() waits, so the notice is due long
    // before the read gives up.
    EXPECT_EQ(notice(alice->recvFrame()), Json({{"code", 2}, {"param", "connection timeout"}}));
    EXPECT_TRUE(alice->waitClosed());
}

TEST_F(ConferenceServer, StopSendsTheShutdownNotice) {
    auto aliceCtl = control("alice");
    const std::string confId = create(*aliceCtl);
    auto alice = data("alice", confId);
    auto file = data("alice", confId, 2);
    // The notices are read only after the stop, so the server must have written them before it
    // closed the connections; what was sent stays readable on the client's side. For the control
    // connection only the closing is checked, as waitClosed() drops whatever it reads.
    server->stop();
    const Json shutdown = {{"code", 1}, {"param", "server shutdown"}};
    EXPECT_EQ(notice(alice->recvFrame()), shutdown);
    EXPECT_EQ(notice(file->recvFrame()), shutdown);
    EXPECT_TRUE(alice->waitClosed());
    EXPECT_TRUE(aliceCtl->waitClosed());
}

TEST_F(ConferenceServer, RequestsThatAreNotJsonAreSkipped) {
    auto alice = control("alice");
    // The second content is valid JSON but an array, not an object, so it cannot hold a request
    // either. Both are passed over without closing the connection, or the request after them would
    // get no answer.
    ASSERT_TRUE(alice->send(frame::encode(MT_CREATE_CONF, "not json") +
                            frame::encode(MT_LIST_PARTICIPANT, "[1,2]")));
    // The next request is the first one answered.
    const Json r = call(*alice, MT_CREATE_CONF, {{"confType", "text"}, {"confSubject", "s"}});
    EXPECT_EQ(r.value("returnValue", -1), 0);
}

// What a participant with an ordinary account might try against the others.
TEST_F(ConferenceServer, NobodySpeaksOrActsForAnotherUser) {
    auto aliceCtl = control("alice");
    auto bobCtl = control("bob");
    const std::string confId = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    ASSERT_EQ(add(*aliceCtl, confId, "carol").value("returnValue", -1), 0);
    auto bob = data("bob", confId);
    auto carol = data("carol", confId);
    EXPECT_EQ(notice(bob->recvFrame()), Json({{"code", 5}, {"param", "carol"}}));

    // A forged, a missing and a non-string sender all reach carol as bob's.
    for (const char* content : {R"({"sender":"alice","body":"pay me"})", R"({"body":"hi"})",
                                R"({"sender":7,"body":"x","extra":[1,2]})"}) {
        ASSERT_TRUE(bob->send(frame::encode(MT_TYPING, content)));
        const auto got = carol->recvFrame();
        ASSERT_TRUE(got) << content;
        EXPECT_EQ(got->type, MT_TYPING);
        // The expected content is the one sent with just the sender replaced, so the other
        // members, "extra" included, must survive. Comparing parsed values leaves the order of the
        // members open.
        Json want = Json::parse(content);
        want["sender"] = "bob";
        EXPECT_EQ(Json::parse(got->content), want) << content;
    }

    // Streams in another user's name are refused, however often, and cost the owner nothing.
    const Json forAlice = {
        {"confId", confId}, {"partId", "alice"}, {"stream", {{"type", "file"}, {"dir", "out"}}}};
    // If these refusals were charged to alice or to the conference, her own request afterwards
    // could run into a limit.
    for (int i = 0; i < 1100; ++i) {
        const Json r = call(*bobCtl, MT_CREATE_STREAM, forAlice);
        ASSERT_EQ(r.value("returnValue", -1), 4) << i;
        ASSERT_FALSE(r.contains("stream"));
    }
    // The very same request now succeeds, so the refusals depended on who sent it and not on its
    // content.
    const Json own = call(*aliceCtl, MT_CREATE_STREAM, forAlice);
    ASSERT_EQ(own.value("returnValue", -1), 0);
    // Takes the id under either spelling of the key, and an empty one if the record has neither.
    const std::string streamId = own["stream"].value("ID", own["stream"].value("id", ""));
    EXPECT_EQ(call(*bobCtl, MT_REMOVE_STREAM,
                   {{"confId", confId}, {"partId", "alice"}, {"streamId", streamId}})
                  .value("returnValue", -1),
              4);
    // Only participants create streams.
    RawClient outsider;
    // Carol's control connection is opened while she is still a participant and outlives her
    // removal. The 4 below therefore shows that taking part is checked for each request and not
    // once at login.
    ASSERT_TRUE(outsider.logIn(port(), "carol", "c-pw"));
    ASSERT_EQ(call(*aliceCtl, MT_REMOVE_PARTICIPANT, {{"confId", confId}, {"partId", "carol"}})
                  .value("returnValue", -1),
              0);
    EXPECT_EQ(call(outsider, MT_CREATE_STREAM,
                   {{"confId", confId},
                    {"partId", "carol"},
                    {"stream", {{"type", "file"}, {"dir", "out"}}}})
                  .value("returnValue", -1),
              4);
}

TEST_F(ConferenceServer, AnOutsiderCannotTellWhichConferencesExist) {
    auto alice = control("alice");
    auto carol = control("carol");
    const std::string a = create(*alice);
    const std::string b = create(*alice);
    for (const std::string& id : {a, b}) {
        // Five characters of prefix and 32 upper-case hexadecimal digits make 128 bits, too many
        // to go through by trial. rfind() with position 0 matches only at the very start, and the
        // search for other characters begins after the prefix.
        EXPECT_EQ(id.size(), 5u + 32u) << id;
        EXPECT_EQ(id.rfind("conf-", 0), 0u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 5), std::string::npos) << id;
    }
    EXPECT_NE(a, b);
    // The same answer for the existing conference as for a missing one, whatever is asked.
    const Json stream = {{"type", "text"}, {"dir", "in"}};
    // One id that exists, one of the wrong form and one of the right form that was not handed out:
    // each must give the same answers, or carol could tell them apart.
    for (const std::string& id : {a, std::string("conf-1"), "conf-" + std::string(32, '0')}) {
        EXPECT_EQ(call(*carol, MT_LIST_PARTICIPANT, {{"confId", id}}).value("returnValue", -1), 4);
        EXPECT_EQ(call(*carol, MT_TERM_CONF, {{"confId", id}}).value("returnValue", -1), 4);
        EXPECT_EQ(add(*carol, id, "carol").value("returnValue", -1), 4);
        EXPECT_EQ(call(*carol, MT_REMOVE_PARTICIPANT, {{"confId", id}, {"partId", "alice"}})
                      .value("returnValue", -1),
                  4);
        // She names herself as the participant, so the 4 is not the refusal for acting in another
        // user's name.
        EXPECT_EQ(call(*carol, MT_CREATE_STREAM,
                       {{"confId", id}, {"partId", "carol"}, {"stream", stream}})
                      .value("returnValue", -1),
                  4);
        EXPECT_EQ(call(*carol, MT_REMOVE_STREAM,
                       {{"confId", id}, {"partId", "carol"}, {"streamId", "stream-1"}})
                      .value("returnValue", -1),
                  4);
        // The join on the data port must not tell them apart either; a new client is used for each
        // id because a refused one is of no further use.
        RawClient join;
        EXPECT_FALSE(join.logIn(port(1), "carol", "c-pw", id)) << id;
    }
}

TEST_F(ConferenceServer, EachUserHasBoundedConferencesAndEndingOneFreesIt) {
    KtServerOptions options;
    options.maxConferencesPerUser = 3;
    start(options);
    auto alice = control("alice");
    std::vector<std::string> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(create(*alice));
    }
    const Json more = {{"confType", "text"}, {"confSubject", "spam"}};
    // The first three reach the bound, so the fourth request is refused with 3, the value used
    // here for a limit that is reached.
    EXPECT_EQ(call(*alice, MT_CREATE_CONF, more).value("returnValue", -1), 3);
    // Only alice is refused.
    auto bob = control("bob");
    create(*bob);
    // Terminate frees a place, and so does the organiser's End Conference (a logout
    // naming the conference on the control connection).
    ASSERT_EQ(call(*alice, MT_TERM_CONF, {{"confId", mine[0]}}).value("returnValue", -1), 0);
    // The place that was freed is filled again, so alice is back at three and the next free place
    // can come only from the logout below.
    mine[0] = create(*alice);
    ASSERT_TRUE(alice->send(frame::logout(mine[1])));
    EXPECT_TRUE(alice->waitClosed());
    // The logout ended her connection as well, so she needs a new one to look at what is left.
    alice = control("alice");
    EXPECT_EQ(call(*alice, MT_LIST_PARTICIPANT, {{"confId", mine[1]}}).value("returnValue", -1), 4);
    // Only the conference named in the logout has ended; her others live on although she
    // disconnected.
    EXPECT_EQ(call(*alice, MT_LIST_PARTICIPANT, {{"confId", mine[2]}}).value("returnValue", -1), 0);
    create(*alice);
    // Three again: the one that replaced the first, the third, and the one just created.
    EXPECT_EQ(call(*alice, MT_CREATE_CONF, more).value("returnValue", -1), 3);
}

// What one conference keeps of its participants, in bytes: whatever their ids and roles, a
// LIST answer holds them all and fits the control port's frame limit, escapes included.
TEST_F(ConferenceServer, ParticipantsAreBoundedInBytesSoThatTheirListAlwaysFits) {
    // Index 0 is the limit of the control port, the one that a LIST answer has to respect.
    const std::size_t limit = KtServerOptions().maxFrameBytes[0];
    struct Case {
        const char* name;
        std::string id;    // the start of each id; a number follows
        std::string role;
    };
    // Each case makes entries of about 3000 bytes in another way. In the last one JSON writes each
    // control character as a six-byte escape, so 500 of them take 3000 bytes in the answer;
    // counting the characters of the id alone would let the list outgrow the frame.
    const Case cases[] = {
        {"long ids", std::string(3000, 'i'), "participator"},
        {"long roles", "p", std::string(3000, 'r')},
        {"ids of control characters, written six bytes each", std::string(500, '\x01'), "r"},
    };
    // Only users who could log in are added: these all may.
    KtServerOptions options;
    // Numbers 0 to 1000 all get a user. The loop below stops before 100, so number 1000 is known
    // to the server but not yet in the conference when it is added at the end.
    for (const Case& c : cases) {
        for (int n = 0; n <= 1000; ++n) {
            options.temporaryUsers.insert(c.id + std::to_string(n));
        }
    }
    start(options);
    auto alice = control("alice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string confId = create(*alice);
        const auto entry = [&](int n) {
            return Json{{"partId", c.id + std::to_string(n)}, {"roles", {c.role}}};
        };
        int added = 0;
        // The increment also runs after the refused round, so the count ends one too high. With
        // five rounds accepted and the sixth refused it stands at 6, and is set back to 5 below.
        for (int rv = 0; rv == 0; ++added) {
            ASSERT_LT(added, 100) << "never refused";
            // Two at a time; the second a copy of the first, which takes no more room.
            rv = call(*alice, MT_ADD_PARTICIPANT,
                      {{"confId", confId}, {"participants", {entry(added), entry(added)}}})
                     .value("returnValue", -1);
            // Nothing but success or the limit may come back; a 6, say, would mean that the names
            // were not known to the server.
            ASSERT_TRUE(rv == 0 || rv == 3) << rv;
        }
        --added;  // the last one was refused, and added nobody
        ASSERT_GT(added, 0);
        // Sent and read by hand, because the size of the whole frame as it came over the wire is
        // needed and not just its content.
        ASSERT_TRUE(alice->send(frame::encode(
            MT_LIST_PARTICIPANT, Json{{"reqId", "9"}, {"confId", confId}}.dump())));
        const auto listed = alice->recvFrame();
        ASSERT_TRUE(listed);
        EXPECT_LE(listed->raw.size(), limit);
        // Guards the other side: if the copy in each request were charged as well, the conference
        // would be full with a list of about half the limit.
        EXPECT_GT(listed->raw.size(), limit * 3 / 4) << "most of the room is used";
        const Json list = Json::parse(listed->content);
        EXPECT_EQ(list.value("returnValue", -1), 0);
        // The one more is alice, who takes part as the organiser; each copied entry is listed
        // once.
        EXPECT_EQ(list["participants"].size(), static_cast<std::size_t>(added) + 1);

        // Removing one makes room for one like it.
        ASSERT_EQ(remove(*alice, confId, c.id + "0").value("returnValue", -1), 0);
        // The number 1000 has three digits more than the 0 that was removed, so the new entry
        // needs three bytes beyond the room just freed.
        EXPECT_EQ(call(*alice, MT_ADD_PARTICIPANT,
                       {{"confId", confId}, {"participants", {entry(1000)}}})
                      .value("returnValue", -1),
                  0);
    }

    // A reqId far longer than any the protocol makes cannot make the answer outgrow the
    // limit: the list is refused instead.
    const std::string confId = create(*alice);
    // The request itself must still pass the limit: 16 bytes of header and 61 of JSON around the
    // reqId come to 77, within the 100 left free here.
    const std::string reqId(limit - 100, '7');
    ASSERT_TRUE(alice->send(frame::encode(MT_LIST_PARTICIPANT,
                                          Json{{"reqId", reqId}, {"confId", confId}}.dump())));
    const auto refused = alice->recvFrame();
    ASSERT_TRUE(refused);
    EXPECT_LE(refused->raw.size(), limit);
    // Even the refusal has to stay within the limit, so the list is left out and the answer
    // carries 3 like the other limits.
    EXPECT_EQ(Json::parse(refused->content).value("returnValue", -1), 3);
}

TEST_F(ConferenceServer, StreamTypesAndDirectionsAreBoundedInBytesPerConference) {
    auto alice = control("alice");
    const std::string confId = create(*alice);
    const auto stream = [&](const std::string& type, const std::string& dir) {
        return call(*alice, MT_CREATE_STREAM,
                    {{"confId", confId},
                     {"partId", "alice"},
                     {"stream", {{"type", type}, {"dir", dir}}}});
    };
    const std::string longDir(3000, 'd');
    std::vector<std::string> ids;
    for (;;) {
        ASSERT_LT(ids.size(), 100u) << "never refused";
        // The number at the end makes each type different. It is one digit for the first ten, so
        // each stream takes 4001 bytes of type and 3000 of direction, 7001 together.
        const Json r = stream(std::string(4000, 't') + std::to_string(ids.size()), longDir);
        if (r.value("returnValue", -1) != 0) {
            EXPECT_EQ(r.value("returnValue", -1), 3);
            EXPECT_FALSE(r.contains("stream"));
            break;
        }
        ids.push_back(r["stream"].value("id", ""));
    }
    // The division rounds down: only whole streams count, and the rest of the room is too small
    // for another of this size.
    EXPECT_EQ(ids.size(), ConferenceLogic::kMaxStreamBytes / 7001);
    // Short ones still fit a while, and removing a long one makes room for another.
    EXPECT_EQ(stream("text", "in").value("returnValue", -1), 0);
    // This frees 7001 bytes and the stream created next takes 7000, so it fits whatever was left
    // over before.
    ASSERT_EQ(call(*alice, MT_REMOVE_STREAM,
                   {{"confId", confId}, {"partId", "alice"}, {"streamId", ids[0]}})
                  .value("returnValue", -1),
              0);
    EXPECT_EQ(stream(std::string(4000, 't'), longDir).value("returnValue", -1), 0);
    // Another conference has its own room.
    const std::string other = create(*alice);
    // The first conference is almost full at this point, so a bound shared by all conferences
    // would refuse this one.
    EXPECT_EQ(call(*alice, MT_CREATE_STREAM,
                   {{"confId", other},
                    {"partId", "alice"},
                    {"stream", {{"type", std::string(4000, 't')}, {"dir", "in"}}}})
                  .value("returnValue", -1),
              0);
}

TEST_F(ConferenceServer, AParticipantsLogoutDoesNotEndTheConference) {
    auto alice = control("alice");
    const std::string confId = create(*alice);
    ASSERT_EQ(add(*alice, confId, "bob").value("returnValue", -1), 0);
    auto bob = control("bob");
    // The same message from alice would end the conference, since she is its organiser; from bob
    // it closes no more than his own connection.
    ASSERT_TRUE(bob->send(frame::logout(confId)));
    EXPECT_TRUE(bob->waitClosed());
    EXPECT_EQ(call(*alice, MT_LIST_PARTICIPANT, {{"confId", confId}}).value("returnValue", -1), 0);
}

TEST_F(ConferenceServer, AConferenceNobodyIsConnectedToGoesAfterTheGracePeriod) {
    KtServerOptions options;
    options.conferenceGrace = std::chrono::milliseconds(200);
    start(options);
    auto alice = control("alice");
    // Alice organises each conference asked about here and stays in it, so any answer but 0 means
    // that it is gone and not that she may not see it.
    const auto exists = [&](const std::string& id) {
        return call(*alice, MT_LIST_PARTICIPANT, {{"confId", id}}).value("returnValue", -1) == 0;
    };
    // Asks every 20 ms for up to 20 s, so a slow machine delays the test but does not fail it; a
    // conference that never goes ends the loop with false.
    const auto goneWithin = [&](const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (exists(id)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            usleep(20 * 1000);
        }
        return true;
    };
    // `held` is older than `empty`, so had it been due, it would have gone first.
    const std::string held = create(*alice);
    // This join has to come within the 200 ms of grace, because until then nobody is connected to
    // the conference.
    auto member = data("alice", held);
    const std::string empty = create(*alice);
    // Alice's control connection is open all the while, so it does not keep a conference alive;
    // only the data connection does that for the other one.
    EXPECT_TRUE(goneWithin(empty));
    EXPECT_TRUE(exists(held));
    member.reset();  // the last one leaves: the grace period starts
    EXPECT_TRUE(goneWithin(held));
}

TEST(ConferenceServerAccounts, FileLinesAreNameColonPassword) {
    // The process id keeps test runs that share the directory from writing to the same file.
    const std::string path =
        ::testing::TempDir() + "ktserver_accounts_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(path);
        // One line for each rule: a comment, a password with a colon in it and a carriage return
        // at the end, an empty line, and a name with an empty password.
        out << "# team\nalice:se:cret\r\n\nbob:\n";
    }
    KtServerOptions options;
    std::string error;
    ASSERT_TRUE(readAccounts(path, options, &error)) << error;
    // Only the first colon separates, so "se:cret" stays whole, and the carriage return is not
    // part of it.
    EXPECT_EQ(options.accounts,
              (std::map<std::string, std::string>{{"alice", "se:cret"}, {"bob", ""}}));

    {
        std::ofstream out(path);
        // The second line has no name before its colon, and the error has to give that line's
        // number, hence the search for ":2:" below.
        out << "alice:x\n:nobody\n";
    }
    options.accounts.clear();
    EXPECT_FALSE(readAccounts(path, options, &error));
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    EXPECT_FALSE(readAccounts(path + ".missing", options, &error));
    std::remove(path.c_str());
}

}  // namespace
