// The scriptable test server: its defaults, its scripts and what it records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "REDO_Message.h"
#include "RawClient.h"
#include "TestServer.h"
#include "Wire.h"
#include "support/EventLog.h"

using namespace ktserver;
using kttest::RawClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ScriptedServer : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Offset 0 is the control port, 1 the text port and 2 the file port.
    std::uint16_t port(int offset = 0) const {
        return static_cast<std::uint16_t>(server.port() + offset);
    }
    // A logged-in control connection and its id on the server.
    ConnectionId control(RawClient& client, std::size_t index = 0) {
        EXPECT_TRUE(client.logIn(port(), "alice", "any"));
        const auto id =
            server.waitForConnection(PortKind::Control, TestServer::Stage::Ready, index);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    ConnectionId text(RawClient& client) {
        EXPECT_TRUE(client.logIn(port(1), "alice", "any", "conf-1"));
        const auto id = server.waitForConnection(PortKind::Text);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    // Takes extra by value, so setting reqId changes a copy and the caller's object can be used
    // again.
    static std::string request(int type, const std::string& reqId, Json extra = Json::object()) {
        extra["reqId"] = reqId;
        return frame::encode(type, extra.dump());
    }

    TestServer server;
};

TEST_F(ScriptedServer, DefaultsAnswerEveryRequestPlausibly) {
    RawClient client;
    control(client);
    // The answers are compared as whole objects, so a member too many fails as surely as one
    // missing. The rows depend on their order: the request ids count from 1, and the second
    // conference is conf-2 because the first row made conf-1.
    struct Case {
        int type;
        Json request;
        Json expected;
    } cases[] = {
        {MT_CREATE_CONF,
         {{"confType", "text"}, {"confSubject", "s"}},
         {{"reqId", "1"}, {"returnValue", 0}, {"confId", "conf-1"}}},
        {MT_CREATE_CONF,
         Json::object(),
         {{"reqId", "2"}, {"returnValue", 0}, {"confId", "conf-2"}}},
        {MT_LIST_PARTICIPANT,
         {{"confId", "conf-1"}},
         {{"reqId", "3"}, {"returnValue", 0}, {"participants", Json::array()}}},
        {MT_CREATE_STREAM,
         {{"stream", {{"type", "file"}, {"dir", "out"}}}},
         {{"reqId", "4"},
          {"returnValue", 0},
          {"stream", {{"id", "stream-1"}, {"type", "file"}, {"dir", "out"}}}}},
        {MT_TERM_CONF, {{"confId", "conf-1"}}, {{"reqId", "5"}, {"returnValue", 0}}},
    };
    int reqId = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(client.send(request(c.type, std::to_string(++reqId), c.request)));
        const auto response = client.recvFrame();
        ASSERT_TRUE(response);
        // The type of an answer is that of its request plus one, for all the requests in this
        // table.
        EXPECT_EQ(response->type, c.type + 1);
        EXPECT_EQ(Json::parse(response->content), c.expected);
    }
    // Keep-alives and logouts are recorded, never answered: the next frame in is the
    // answer to the request after them.
    ASSERT_TRUE(client.send(frame::noop() + frame::logout("c-1") + request(MT_TERM_CONF, "6")));
    const auto response = client.recvFrame();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, MT_TERM_CONF_RESP);
    // The three frames came in order on one connection. Once the last one is answered, the
    // keep-alive and the logout before it have been handled and are in the recording.
    const Recording r = server.recording();
    ASSERT_EQ(r.count(MT_LOGOUT), 1u);
    EXPECT_EQ(r.lastFrame(MT_LOGOUT)->content, "c-1");
    EXPECT_EQ(r.count(MT_NOOP), 1u);
    EXPECT_EQ(r.lastFrame(MT_TERM_CONF)->reqId, "6");
}

TEST_F(ScriptedServer, ScriptedResponsesReplaceTheDefaults) {
    // setResponse puts a standing answer in place and queueResponse adds one that is used once.
    // Queued answers go first even though the standing one was set before them.
    server.setResponse(MT_CREATE_CONF, Response::error(3));
    server.queueResponse(MT_CREATE_CONF, Response::raw("not json"));
    server.queueResponse(MT_CREATE_CONF,
                         Response().withConfId("c-9").withExtra(R"({"returnValue":7,"x":true})"));
    server.setResponse(MT_LIST_PARTICIPANT,
                       Response().withParticipants({{"bob", {"participator", "x"}}}));
    server.setResponse(MT_CREATE_STREAM, Response::error(4).withStream({"s", "t", "d"}));
    server.queueResponse(MT_CREATE_STREAM, Response().withoutStream().withType(99).withReqId("r"));

    RawClient client;
    control(client);
    // The contents are compared as exact text, so the order of the members counts too. In the
    // second row the extra JSON replaces the default returnValue of 0 by 7 where it stands and
    // adds x at the end.
    const std::pair<int, std::string> expected[] = {
        {MT_CREATE_CONF_RESP, "not json"},  // queued entries first, oldest first
        {MT_CREATE_CONF_RESP, R"({"reqId":"1","returnValue":7,"confId":"c-9","x":true})"},
        {MT_CREATE_CONF_RESP, R"({"reqId":"1","returnValue":3})"},  // then the standing one
        {MT_LIST_PARTICIPANT_RESP,
         R"({"reqId":"1","returnValue":0,"participants":[{"partId":"bob","roles":["participator","x"]}]})"},
        {99, R"({"reqId":"r","returnValue":0})"},
        {MT_CREATE_STREAM_RESP,
         R"({"reqId":"1","returnValue":4,"stream":{"id":"s","type":"t","dir":"d"}})"},
    };
    // Lines up with the expected answers by index. The third MT_CREATE_CONF finds the queue empty
    // and gets the standing error 3; the second MT_CREATE_STREAM likewise gets the standing error
    // 4.
    const int types[] = {MT_CREATE_CONF,      MT_CREATE_CONF,   MT_CREATE_CONF,
                         MT_LIST_PARTICIPANT, MT_CREATE_STREAM, MT_CREATE_STREAM};
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(client.send(request(types[i], "1")));
        const auto response = client.recvFrame();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->type, expected[i].first) << i;
        EXPECT_EQ(response->content, expected[i].second) << i;
    }
}

TEST_F(ScriptedServer, ScopesPickTheConnection) {
    // Applies to connections of bob alone, so alice keeps getting the default answer of 0.
    server.setResponse(MT_TERM_CONF, Response::error(4), Scope::forUser("bob"));
    RawClient alice;
    RawClient bob;
    control(alice);
    ASSERT_TRUE(bob.logIn(port(), "bob", "any"));
    // Index 1, because the control connection of alice was the first to get ready.
    const auto bobId = server.waitForConnection(PortKind::Control, TestServer::Stage::Ready, 1);
    ASSERT_TRUE(bobId);
    // Queued for a single connection and used up by one request, so bob sees 8 first and then the
    // standing 4 for his name.
    server.queueResponse(MT_TERM_CONF, Response::error(8), Scope::of(*bobId));
    const int expected[][2] = {{0, 8}, {0, 4}};
    for (const auto& e : expected) {
        ASSERT_TRUE(alice.send(request(MT_TERM_CONF, "1")));
        ASSERT_TRUE(bob.send(request(MT_TERM_CONF, "1")));
        EXPECT_EQ(Json::parse(alice.recvFrame()->content)["returnValue"], e[0]);
        EXPECT_EQ(Json::parse(bob.recvFrame()->content)["returnValue"], e[1]);
    }
}

TEST_F(ScriptedServer, StalledRequestsAreNeverAnswered) {
    server.queueResponse(MT_LIST_PARTICIPANT, Response::stalled());
    RawClient client;
    control(client);
    ASSERT_TRUE(client.send(request(MT_LIST_PARTICIPANT, "1")));
    ASSERT_TRUE(client.send(request(MT_LIST_PARTICIPANT, "2")));
    // Answers keep request order, so had the first been answered it would come first.
    const auto response = client.recvFrame();
    ASSERT_TRUE(response);
    EXPECT_EQ(Json::parse(response->content)["reqId"], "2");
    // The stalled request was read and recorded like the other; only its answer is held back.
    EXPECT_EQ(server.recording().count(MT_LIST_PARTICIPANT), 2u);
}

TEST_F(ScriptedServer, ResponsesGoOutInSegmentsCutShortOrPacked) {
    RawClient client;
    const ConnectionId id = control(client);
    // The login reply and the verdict.
    const std::size_t before = 2;
    // Waits until both writes of the login are in the recording. The differences below are taken
    // from this count, and a late login write would spoil them.
    ASSERT_TRUE(server.waitFor([&](const Recording& r) { return r.find(id)->writes == before; }));

    server.queueResponse(MT_TERM_CONF, Response().with(Delivery::inSegments(1)));
    ASSERT_TRUE(client.send(request(MT_TERM_CONF, "1")));
    const auto whole = client.recvFrame();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->content, R"({"reqId":"1","returnValue":0})");
    // whole->raw is the complete frame with its header, so one write per byte raises the count by
    // exactly its size.
    ASSERT_TRUE(server.waitFor([&](const Recording& r) {
        return r.find(id)->writes - before == whole->raw.size();
    })) << "one write per byte";

    const std::string extra = frame::notify(1, "x");
    server.queueResponse(MT_TERM_CONF, Response().packWith(extra));
    ASSERT_TRUE(client.send(request(MT_TERM_CONF, "2")));
    ASSERT_TRUE(client.recvFrame());
    const auto packed = client.recvFrame();
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->raw, extra);
    // Tests for equality: a second write for the extra frame would take the count past the
    // expected value, and the wait would fail.
    ASSERT_TRUE(server.waitFor([&](const Recording& r) {
        return r.find(id)->writes - before == whole->raw.size() + 1;
    })) << "both frames in one write";

    // A delayed answer holds back what is queued behind it.
    server.queueResponse(MT_TERM_CONF, Response().with(Delivery::delayed(50ms)));
    // Both requests go out at once and only the first has a delay scripted. The answer to e is
    // ready sooner but must still come second.
    ASSERT_TRUE(client.send(request(MT_TERM_CONF, "d") + request(MT_TERM_CONF, "e")));
    for (const char* reqId : {"d", "e"}) {
        const auto response = client.recvFrame();
        ASSERT_TRUE(response);
        EXPECT_EQ(Json::parse(response->content)["reqId"], reqId);
    }

    // Cuts the answer 4 bytes after its 16-byte header. The client therefore gets the start of a
    // frame and then the end of the stream.
    server.queueResponse(MT_TERM_CONF, Response().with(Delivery::cutAfter(20)));
    ASSERT_TRUE(client.send(request(MT_TERM_CONF, "3")));
    // If fewer than 20 bytes arrive, value_or turns the missing result into an empty string, and
    // the check fails without reading an empty optional.
    EXPECT_EQ(client.recvExact(20).value_or("").substr(0, 2), "RD");
    EXPECT_TRUE(client.waitClosed());
    client.close();
    EXPECT_TRUE(server.waitForClose(id));
}

TEST_F(ScriptedServer, LoginRepliesAndVerdictsAreAnyBytes) {
    // Pairs a scripted reply with the exact bytes the client must see. The announced replies
    // promise more than they send: one has a length field of 70000 with 4 bytes behind it, the
    // other the largest 32-bit length with none.
    struct Case {
        LoginReply reply;
        std::string wire;
    } cases[] = {
        {LoginReply::temporary(), textMessage("TEMPORARY:")},
        {LoginReply::redirect("127.0.0.1:1"), textMessage("REDIRECTION:127.0.0.1:1")},
        {LoginReply::text("hello"), textMessage("hello")},
        {LoginReply::empty(), lengthField(0)},
        {LoginReply::announce(70000, "CHAL"), lengthField(70000) + "CHAL"},
        {LoginReply::announce(0xffffffffu), lengthField(0xffffffffu)},
    };
    for (const Case& c : cases) {
        server.queueLoginReply(c.reply);
        RawClient client;
        ASSERT_TRUE(client.connect(port()));
        ASSERT_TRUE(client.sendText("alice||organiger||x"));
        // Reads a counted number of bytes and not a text message, because a reader that trusted
        // the announced length would wait for content that does not come.
        EXPECT_EQ(client.recvExact(c.wire.size()), c.wire);
    }

    // The last verdict has a NUL inside. Its length of 11 (6 + 1 + 4) is given because a string
    // made from the bare literal would end at the NUL, and the test would no longer show that the
    // bytes behind it are sent.
    const std::pair<Verdict, std::string> verdicts[] = {
        {Verdict::text("200 OKAY"), "200 OKAY"},
        {Verdict::refuse(), "403 Forbidden"},
        {Verdict::text(std::string("200 OK\0more", 11)), std::string("200 OK\0more", 11)},
    };
    for (const auto& v : verdicts) {
        server.queueVerdict(v.first);
        RawClient client;
        // A data port, so that an admitted client has one more step after the verdict: it sends a
        // conference id and gets a second reply.
        ASSERT_TRUE(client.connect(port(2)));
        ASSERT_TRUE(client.login("alice"));
        ASSERT_TRUE(client.sendText(challengeAnswer("alice", "pw", "")));
        EXPECT_EQ(client.recvText(), v.second);
        // The flag in the verdict decides what follows, not the wording: a client that is not
        // admitted is closed after it has read the text.
        if (!v.first.admit) {
            EXPECT_TRUE(client.waitClosed()) << v.second;
        } else {
            ASSERT_TRUE(client.sendText("conf-1"));
            EXPECT_EQ(client.recvText(), std::string("200 OK"));
        }
    }
}

TEST_F(ScriptedServer, PushesReachTheDataConnection) {
    RawClient client;
    const ConnectionId id = text(client);
    server.sendText(id, "bob", "hi");
    server.sendTyping(id, "bob");
    server.sendNotify(id, 5, "bob", Delivery::inSegments(3));
    // The block starts with a NUL, so its length of 3 has to be given.
    server.sendFileBlock(id, std::string("\x00\x01\xff", 3));
    const int types[] = {MT_TEXT, MT_TYPING, MT_NOTIFY, MT_FILE_BLOCK};
    // The frames must arrive in the order of the calls, although the notice goes out in pieces of
    // 3 bytes and the others do not.
    for (int type : types) {
        const auto f = client.recvFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, type);
        if (type == MT_NOTIFY) {
            EXPECT_EQ(f->content, R"({"code":5,"param":"bob"})");
        }
        if (type == MT_FILE_BLOCK) {
            // 36 bytes in all, 0x24 in the length field: a header of 16, the names application
            // (11, 0x0b) and binary (6), and 3 bytes of content. The literal is split before
            // applicationbinary because a hex escape takes in every hex digit that follows, so
            // \x00a would become one character.
            EXPECT_EQ(f->raw,
                      std::string("RD\x01\x00\x00\x00\x00\x24\x00\x00\x00\x02\x0b\x06\x00\x00"
                                  "applicationbinary\x00\x01\xff",
                                  36));
        }
    }
    server.send(id, frame::corruptHeader());
    // Read as 16 plain bytes, since a corrupt header is not a frame that recvFrame could return.
    EXPECT_EQ(client.recvExact(16), frame::corruptHeader());

    // What the client sends is recorded with its connection.
    ASSERT_TRUE(client.send(frame::encode(MT_TEXT, R"({"body":"yo"})") + frame::logout("conf-1")));
    // The logout was sent last, so once it is recorded the text frame before it is recorded as
    // well.
    ASSERT_TRUE(server.waitForFrame(MT_LOGOUT, id));
    const Recording r = server.recording();
    const ConnectionRecord* c = r.find(id);
    ASSERT_EQ(c->frames.size(), 2u);
    EXPECT_EQ(c->frames[0].content, R"({"body":"yo"})");
    EXPECT_EQ(c->frames[1].content, "conf-1");
    client.close();
    EXPECT_TRUE(server.waitForClose(id));
}

TEST_F(ScriptedServer, SlowReadersAreDisconnected) {
    // Uses a server of its own, because the limit is set before the start and the one in the
    // fixture is already running.
    TestServer small;
    small.setMaxQueuedBytes(1u << 20);
    ASSERT_TRUE(small.start());
    RawClient client;
    ASSERT_TRUE(client.logIn(static_cast<std::uint16_t>(small.port() + 1), "alice", "x", "c"));
    const auto id = small.waitForConnection(PortKind::Text);
    ASSERT_TRUE(id);
    // 256 blocks of 256 KiB are 64 MiB against a limit of 1 MiB, and the client reads none of it.
    const std::string block = frame::fileBlock(std::string(256 * 1024, 'b'));
    for (int i = 0; i < 256; ++i) {  // far more than socket buffers and the bound hold
        small.send(*id, block);
    }
    ASSERT_TRUE(small.waitForClose(*id));
    EXPECT_EQ(small.recording().find(*id)->closeReason, "output queue full");
}

TEST_F(ScriptedServer, StoppedReadingBlocksTheClientUntilResumed) {
    TestServer tight;
    // A small receive buffer leaves the kernel less room to take in data that the server is not
    // reading, so the client's write stalls sooner.
    tight.setReceiveBuffer(16 * 1024);
    ASSERT_TRUE(tight.start());
    RawClient client;
    ASSERT_TRUE(client.logIn(static_cast<std::uint16_t>(tight.port() + 1), "alice", "x", "c"));
    const auto id = tight.waitForConnection(PortKind::Text);
    ASSERT_TRUE(id);
    tight.stopReading(*id);
    // Both run on the loop thread in call order: once the notice is here, reading has
    // stopped, and output goes on meanwhile.
    tight.sendNotify(*id, 5, "bob");
    ASSERT_TRUE(client.recvFrame());

    // Far more than the socket buffers hold: the write must stall part way.
    std::string bytes;
    // 128 frames of 64 KiB are 8 MiB. The letters run through the alphabet, so the last frame can
    // be told from the one before it.
    const int kFrames = 128;
    for (int i = 0; i < kFrames; ++i) {
        bytes += ktserver::frame::encode(MT_TEXT,
                                         std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    }
    // Returns how many bytes the socket took within the time. The stop may well fall inside a
    // frame, so the count is needed to go on from the same byte.
    const std::size_t sent = client.sendSome(bytes, 300ms);
    EXPECT_LT(sent, bytes.size());
    EXPECT_EQ(tight.recording().count(MT_TEXT), 0u);

    tight.resumeReading(*id);
    // Continues exactly where the first write stopped. A byte lost or sent twice would shift all
    // the frames after it and break their headers.
    EXPECT_EQ(client.sendSome(bytes.substr(sent), 10s), bytes.size() - sent);
    ASSERT_TRUE(tight.waitFor(
        [&](const Recording& r) { return r.count(MT_TEXT) == static_cast<std::size_t>(kFrames); }));
    // 127 % 26 is 23, so the last frame must be made of the letter x.
    EXPECT_EQ(tight.recording().frames.back().content, std::string(64 * 1024, 'a' + 127 % 26));
}

TEST_F(ScriptedServer, VanishAbortsEveryConnectionAndComesBackLater) {
    RawClient a;
    RawClient b;
    const ConnectionId ctrl = control(a);
    const ConnectionId data = text(b);
    server.vanish(300ms);
    ASSERT_TRUE(server.waitForClose(ctrl));
    ASSERT_TRUE(server.waitForClose(data));
    const Recording r = server.recording();
    EXPECT_EQ(r.find(ctrl)->closeReason, "vanished");
    EXPECT_EQ(r.find(data)->closeReason, "vanished");
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(server.openConnections().empty());

    // Away: every port refuses (the listeners went with the connections, in one step).
    for (int offset = 0; offset < 3; ++offset) {
        RawClient refused;
        EXPECT_FALSE(refused.connect(port(offset))) << offset;
    }
    // Back on the same ports.
    RawClient again;
    // Tries again until the listeners are back, since the time away runs on the server's side and
    // its end is not announced.
    ASSERT_TRUE(kttest::eventually([&] { return again.connect(port()); }));
    // The successful attempt only connected and did not log in. It is closed so that control can
    // use the client for a full login; never having got ready, it does not count for the index.
    again.close();
    // Index 1, because the first control connection still counts although it was aborted.
    const ConnectionId back = control(again, 1);
    ASSERT_TRUE(again.send(request(MT_TERM_CONF, "1")));
    ASSERT_TRUE(again.recvFrame());
    EXPECT_EQ(server.openConnections(PortKind::Control, TestServer::Stage::Ready),
              std::vector<ConnectionId>{back});

    // Without a time away only the connections go.
    server.vanish();
    ASSERT_TRUE(server.waitForClose(back));
    RawClient at_once;
    // Connects at the first attempt, without eventually: the listeners were not closed this time.
    EXPECT_TRUE(at_once.connect(port(2)));
}

TEST_F(ScriptedServer, UnrecordedFrameTypesAreStillHandled) {
    server.setRecorded(MT_NOOP, false);
    RawClient client;
    const ConnectionId id = control(client);
    ASSERT_TRUE(client.send(ktserver::frame::encode(MT_NOOP, "") +
                            ktserver::frame::encode(MT_NOOP, "") + request(MT_TERM_CONF, "1")));
    // The answer shows that the two keep-alives sent ahead of the request have been handled.
    // Switching the recording back on before it arrived could let one of them in.
    ASSERT_TRUE(client.recvFrame());
    server.setRecorded(MT_NOOP, true);
    ASSERT_TRUE(client.send(ktserver::frame::encode(MT_NOOP, "") + request(MT_TERM_CONF, "2")));
    ASSERT_TRUE(client.recvFrame());
    const Recording r = server.recording();
    // Three keep-alives were sent, and only the one after recording was switched on again is
    // there. The requests around them were answered throughout, so leaving a type out of the
    // recording does not disturb the handling.
    EXPECT_EQ(r.find(id)->count(MT_NOOP), 1u);
    EXPECT_EQ(r.count(MT_TERM_CONF), 2u);
}

}  // namespace
