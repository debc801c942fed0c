// The handshake as both servers run it: digests, verdicts, and the text framing limits.
#include <gtest/gtest.h>

#include "KtServer.h"
#include "RawClient.h"
#include "TestServer.h"
#include "Wire.h"

using namespace ktserver;
using kttest::RawClient;

namespace {

// Checks the digest and reply-parsing helpers on their own, then runs whole logins over raw
// sockets. A connection goes through a fixed order: login text, the server's reply, the client's
// answer, the verdict and, on a data port, a conference id with a verdict of its own. One fixture
// scripts the server to hand out a known nonce, so answers can be literal bytes and the recording
// can be examined. The other runs a KtServer that picks its own nonces, so answers are computed
// from the reply just read.
const std::string kNul(1, '\0');

TEST(WireDigest, AnswersMatchTheProtocolVectors) {
    struct Case {
        std::string answer;
        std::string expected;
    } cases[] = {
        {challengeAnswer("alice", "secret", "n0nce"),
         "CHALLENGE:E4CFD68DB5AB7DA3B1CB5245099F1F4D" + kNul},
        {challengeAnswer("alice", "secret", ""),
         "CHALLENGE:D0861BF4A17B56DED82565C8241B59AF" + kNul},
        {temporaryAnswer("alice"), "TEMPORARY:6384E2B2184BCBF58ECCF10CA7A6563C" + kNul},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer, c.expected);
        // Both markers are 10 characters, followed by 32 hex digits and the closing NUL: 10 + 32 +
        // 1 = 43.
        EXPECT_EQ(c.answer.size(), 43u);
    }
}

// A marker counts wherever it stands in the reply, and rank rather than position decides between
// two: REDIRECTION beats CHALLENGE, which beats TEMPORARY. So "TEMPORARY:CHALLENGE:" is a
// challenge, and its value is what follows the winning marker, here nothing.
TEST(WireDigest, LoginRepliesAreClassifiedInMarkerOrder) {
    struct Case {
        std::string reply;
        LoginReplyKind::Kind kind;
        std::string value;
    } cases[] = {
        {"CHALLENGE:abc", LoginReplyKind::Challenge, "abc"},
        {"xxCHALLENGE:REDIRECTION:h:1", LoginReplyKind::Redirection, "h:1"},
        {"TEMPORARY:CHALLENGE:", LoginReplyKind::Challenge, ""},
        {"TEMPORARY:", LoginReplyKind::Temporary, ""},
        {"200 OK", LoginReplyKind::None, ""},
    };
    for (const Case& c : cases) {
        const LoginReplyKind got = classifyLoginReply(c.reply);
        EXPECT_EQ(got.kind, c.kind) << c.reply;
        EXPECT_EQ(got.value, c.value) << c.reply;
    }
}

class ScriptedHandshake : public ::testing::Test {
  protected:
    void SetUp() override {
        server.addAccount("alice", "secret");
        // A fixed nonce makes the right answer a constant, the same one the digest vectors above
        // use.
        server.setLoginReply(LoginReply::challenge("n0nce"));
        ASSERT_TRUE(server.start());
    }
    TestServer server;
};

TEST_F(ScriptedHandshake, VectorAnswerIsAdmittedAndRecordedByteExactly) {
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.login("alice", "organiger", "extra"), std::string("CHALLENGE:n0nce"));
    // The length is spelled out instead of built by a helper: 0x2b is 43, in four big-endian
    // bytes. The explicit size 4 is needed because a string built from a plain literal would end
    // at the first zero byte.
    ASSERT_TRUE(client.send(std::string("\x00\x00\x00\x2b", 4) +
                            "CHALLENGE:E4CFD68DB5AB7DA3B1CB5245099F1F4D" + kNul));
    EXPECT_EQ(client.recvText(), std::string("200 OK"));

    // Waiting for the Authenticated stage first ensures that the recording taken next already
    // holds the answer.
    const auto id = server.waitForConnection(PortKind::Control, TestServer::Stage::Authenticated);
    ASSERT_TRUE(id);
    const Recording r = server.recording();
    const ConnectionRecord* c = r.find(*id);
    ASSERT_NE(c, nullptr);
    // User, role, server address and extra: the optional third argument of login() is what makes a
    // fourth field.
    EXPECT_EQ(c->login.fields.size(), 4u);
    EXPECT_EQ(c->login.userId, "alice");
    EXPECT_EQ(c->login.role, "organiger");
    EXPECT_EQ(c->login.serverAddr, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(c->login.extra, "extra");
    EXPECT_EQ(c->answer.size(), 43u);
    // The NUL belongs to the answer and is counted in its length, so it must survive into the
    // record.
    EXPECT_EQ(c->answer.back(), '\0');
}

TEST_F(ScriptedHandshake, WrongAnswersAreRefusedAndClosed) {
    const std::string answers[] = {
        challengeAnswer("alice", "wrong", "n0nce"),
        challengeAnswer("alice", "secret", "other"),
        "CHALLENGE:e4cfd68db5ab7da3b1cb5245099f1f4d" + kNul,  // lower-case digits
        "CHALLENGE:E4CFD68DB5AB7DA3B1CB5245099F1F4",          // one digit short
        temporaryAnswer("alice"),
    };
    // Each answer needs a connection of its own, since a refusal ends the connection.
    for (const std::string& answer : answers) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.login("alice"));
        ASSERT_TRUE(client.sendText(answer));
        EXPECT_EQ(client.recvText(), std::string("403 Forbidden")) << answer;
        EXPECT_TRUE(client.waitClosed()) << answer;
    }
}

TEST_F(ScriptedHandshake, TextLengthsOutsideOneTo65536CloseEveryPort) {
    // One below the range, one above it, and the largest value four bytes can hold, which would
    // turn negative if read as a signed number.
    const std::string lengths[] = {lengthField(0), lengthField(65537), lengthField(0xffffffffu)};
    for (int port = 0; port < 3; ++port) {
        for (const std::string& field : lengths) {
            RawClient client;
            ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(server.port() + port)));
            ASSERT_TRUE(client.send(field + "alice||organiger||x"));
            EXPECT_TRUE(client.waitClosed()) << "port +" << port;
        }
    }
    // The largest legal text is still read whole.
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // The fields before the filler take 21 characters (5 + 2 + 9 + 2 + 1 + 2), so the text is
    // exactly 65536 long.
    ASSERT_TRUE(client.sendText("alice||organiger||x||" + std::string(65536 - 21, 'e')));
    EXPECT_EQ(client.recvText(), std::string("CHALLENGE:n0nce"));
}

TEST_F(ScriptedHandshake, DataJoinFollowsAdmission) {
    // One verdict is queued, and the first join uses it up; the second join finds none waiting and
    // is let in.
    server.queueJoinVerdict(Verdict::refuse("404 No Such Conference"));
    RawClient refused;
    EXPECT_FALSE(
        refused.logIn(static_cast<std::uint16_t>(server.port() + 1), "alice", "secret", "conf-9"));
    EXPECT_TRUE(refused.waitClosed());
    RawClient joined;
    EXPECT_TRUE(
        joined.logIn(static_cast<std::uint16_t>(server.port() + 2), "alice", "secret", "conf-9"));
    // The refused client used the text port, so a connection on the file port can only be the
    // second client's.
    const auto id = server.waitForConnection(PortKind::File);
    ASSERT_TRUE(id);
    EXPECT_EQ(server.recording().find(*id)->joinConfId, "conf-9");
}

class ReferenceHandshake : public ::testing::Test {
  protected:
    // The options are taken by value, so a test can set its own, such as a redirect, and still get
    // the standard users added. The server is built here and not in SetUp because it takes its
    // options when constructed.
    void start(KtServerOptions options = KtServerOptions()) {
        options.accounts["alice"] = "secret";
        options.temporaryUsers.insert("guest");
        server.reset(new KtServer(options));
        ASSERT_TRUE(server->start());
    }
    std::unique_ptr<KtServer> server;
};

TEST_F(ReferenceHandshake, ChallengesWithFreshNoncesAndChecksTheDigest) {
    start();
    RawClient first;
    RawClient second;
    ASSERT_TRUE(first.connect(server->port()));
    ASSERT_TRUE(second.connect(server->port()));
    const auto reply1 = first.login("alice");
    // Both logins are sent before either is answered, so two nonces are outstanding at once.
    const auto reply2 = second.login("alice");
    ASSERT_TRUE(reply1 && reply2);
    const LoginReplyKind kind1 = classifyLoginReply(*reply1);
    const LoginReplyKind kind2 = classifyLoginReply(*reply2);
    ASSERT_EQ(kind1.kind, LoginReplyKind::Challenge);
    EXPECT_FALSE(kind1.value.empty());
    EXPECT_NE(kind1.value, kind2.value);

    ASSERT_TRUE(first.sendText(challengeAnswer("alice", "secret", kind1.value)));
    EXPECT_TRUE(admits(first.recvText().value_or("")));  // the offer may follow its NUL
    // The first connection's nonce is no good for the second.
    ASSERT_TRUE(second.sendText(challengeAnswer("alice", "secret", kind1.value)));
    // The digest is right for this user and password; only the nonce is the other connection's.
    EXPECT_EQ(second.recvText(), std::string("403 Forbidden"));
    EXPECT_TRUE(second.waitClosed());
}

TEST_F(ReferenceHandshake, RefusesUnknownUsersAndMalformedLogins) {
    start();
    RawClient unknown;
    EXPECT_FALSE(unknown.logIn(server->port(), "mallory", "secret"));
    EXPECT_TRUE(unknown.waitClosed());

    // One field, two fields, an empty user id, and five fields: a login needs three or four, the
    // first not empty.
    const std::string malformed[] = {"alice", "alice||organiger", "||organiger||x",
                                     "a||b||c||d||e"};
    for (const std::string& text : malformed) {
        RawClient client;
        ASSERT_TRUE(client.connect(server->port()));
        ASSERT_TRUE(client.sendText(text));
        EXPECT_EQ(client.recvText(), std::string("403 Forbidden")) << text;
        EXPECT_TRUE(client.waitClosed()) << text;
    }
}

TEST_F(ReferenceHandshake, TemporaryUsersAnswerWithTheirIdDigest) {
    start();
    RawClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(server->port() + 1)));
    // The reply carries no nonce, so the answer is made from the user id alone.
    EXPECT_EQ(client.login("guest"), std::string("TEMPORARY:"));
    ASSERT_TRUE(client.sendText(temporaryAnswer("guest")));
    EXPECT_TRUE(admits(client.recvText().value_or("")));
    // Admitted, but a data connection joins only a conference the user belongs to.
    ASSERT_TRUE(client.sendText("conf-1"));
    EXPECT_EQ(client.recvText(), std::string("403 Forbidden"));
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(ReferenceHandshake, RedirectsEveryLoginWhenAsked) {
    KtServerOptions options;
    options.redirect = "10.1.2.3:7001";
    start(options);
    RawClient client;
    // The redirect arrives in place of a challenge, on a data port here, and the server closes
    // without waiting for an answer.
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(server->port() + 2)));
    EXPECT_EQ(client.login("alice"), std::string("REDIRECTION:10.1.2.3:7001"));
    EXPECT_TRUE(client.waitClosed());
}

}  // namespace
