// The authentication answers and the sorting of login replies, checked against the
// handshake vectors servers are tested with.
#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "connection/KT_Connection.h"
#include "connection/KT_Digest.h"

namespace {

// The answer carries its NUL terminator on the wire, so it is part of the text.
std::string withNul(const char* hex) {
    // Building from the bare pointer stops at the first NUL, so the terminator has to be added as
    // a counted one-character string. It then takes part in every comparison, and an answer
    // without it fails.
    return std::string(hex) + std::string(1, '\0');
}

// The expected 33 is the 16 bytes of an MD5 digest written as 32 hex digits, plus the NUL. The
// digits must be upper case.
TEST(DigestTest, ChallengeAnswersMatchTheHandshakeVectors) {
    const std::string answer = challengeDigest("alice", "secret", "n0nce");
    EXPECT_EQ(33u, answer.size());
    EXPECT_EQ(withNul("E4CFD68DB5AB7DA3B1CB5245099F1F4D"), answer);

    // An empty nonce still digests "alice:secret:".
    EXPECT_EQ(withNul("D0C5D89D520C62479964D1AE6B484A33"), challengeDigest("alice", "secret", ""));
}

// The same digest appears in lower case in the MD5 test below, computed there step by step. An
// empty user id gives a wholly empty answer, without even the NUL that toHex writes for empty
// input.
TEST(DigestTest, TemporaryAnswerDigestsTheUserIdAlone) {
    EXPECT_EQ(withNul("6384E2B2184BCBF58ECCF10CA7A6563C"), temporaryDigest("alice"));
    EXPECT_EQ("", temporaryDigest(""));
}

TEST(DigestTest, ToHexWritesTwoDigitsPerByteAndOneNul) {
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string at once.
    const std::string bytes("\x00\x0f\xa5\xff", 4);
    // The old content shows that toHex replaces its output and does not append to it.
    std::string out = "stale";
    ASSERT_TRUE(toHex(bytes, out, false));
    EXPECT_EQ(withNul("000fa5ff"), out);
    ASSERT_TRUE(toHex(bytes, out, true));
    EXPECT_EQ(withNul("000FA5FF"), out);
    ASSERT_TRUE(toHex("", out, true));
    EXPECT_EQ(std::string(1, '\0'), out);
}

TEST(DigestTest, Md5OfEmptyInputFailsAndLeavesOutputAlone) {
    MD5 md5;
    std::string digest = "untouched";
    EXPECT_FALSE(md5.compute("", digest));
    EXPECT_EQ("untouched", digest);

    // The object that has just failed is used again on purpose: a refused empty input must not
    // spoil the next computation.
    ASSERT_TRUE(md5.compute("alice", digest));
    EXPECT_EQ(16u, digest.size());
    std::string hex;
    toHex(digest, hex, false);
    EXPECT_EQ(withNul("6384e2b2184bcbf58eccf10ca7a6563c"), hex);
}

struct LoginReplyCase {
    const char* reply;
    // The kinds expected below are 1 for a redirection, 0 for a challenge, 2 for a temporary login
    // and -1 when no marker is found.
    int kind;
    const char* value;
};

void PrintTo(const LoginReplyCase& c, std::ostream* os) {
    *os << "\"" << c.reply << "\" -> kind " << c.kind << ", value \"" << c.value << "\"";
}

// The reply itself, with what no test name may hold turned into '_'.
std::string replyName(const ::testing::TestParamInfo<LoginReplyCase>& info) {
    std::string name = info.param.reply;
    // "CHALLENGE:n0nce" becomes CHALLENGE_n0nce. Replies that differ only in punctuation would get
    // the same name, and gtest requires parameter names to be unique within a suite.
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    // gtest does not accept an empty parameter name, and one of the replies is the empty string.
    return name.empty() ? "Empty" : name;
}

class ParseLoginRespTest : public ::testing::TestWithParam<LoginReplyCase> {};

TEST_P(ParseLoginRespTest, SortsTheReplyAndTakesWhatFollowsTheMarker) {
    const LoginReplyCase& c = GetParam();
    // The rows expecting an empty value, those of kind -1 included, pass only if the parser clears
    // what was there before.
    std::string value = "stale";
    EXPECT_EQ(c.kind, parseLoginResp(c.reply, value)) << c.reply;
    EXPECT_EQ(c.value, value) << c.reply;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ParseLoginRespTest,
    ::testing::Values(LoginReplyCase{"REDIRECTION:10.0.0.2:7001", 1, "10.0.0.2:7001"},
                      // A redirection wins wherever it stands, and its value runs to the end.
                      LoginReplyCase{"REDIRECTION:h:1 CHALLENGE:abc", 1, "h:1 CHALLENGE:abc"},
                      LoginReplyCase{"CHALLENGE:abc REDIRECTION:h:1", 1, "h:1"},
                      LoginReplyCase{"x REDIRECTION:a:1 REDIRECTION:b:2", 1, "a:1 REDIRECTION:b:2"},
                      LoginReplyCase{"CHALLENGE:n0nce", 0, "n0nce"},
                      LoginReplyCase{"hello CHALLENGE:n0nce", 0, "n0nce"},
                      LoginReplyCase{"CHALLENGE:", 0, ""},
                      LoginReplyCase{"CHALLENGE:abc TEMPORARY:", 0, "abc TEMPORARY:"},
                      LoginReplyCase{"TEMPORARY:", 2, ""},
                      LoginReplyCase{"TEMPORARY:ignored", 2, ""}, LoginReplyCase{"", -1, ""},
                      LoginReplyCase{"200 OK", -1, ""}, LoginReplyCase{"challenge:abc", -1, ""},
                      LoginReplyCase{"REDIRECTION", -1, ""}),
    replyName);

}  // namespace
