// The one-pass sender check beside the full parse it stands in for: on every shape, hostile
// ones above all, it either agrees with the full parse (the same verdict, the same JSON
// value) or leaves the message to it.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SenderCheck.h"

namespace {

using ktserver::checkSender;
using ktserver::checkSenderFully;
using ktserver::SenderCheck;
using namespace std::string_literals;

// Gives a verdict as text, so that a failed expectation prints a name and not a number. The switch
// has no default, which lets a compiler warn when an enumerator is added and not named here; the
// return after it serves values outside the enumeration.
const char* nameOf(SenderCheck v) {
    switch (v) {
        case SenderCheck::AsSent:
            return "AsSent";
        case SenderCheck::Rewritten:
            return "Rewritten";
        case SenderCheck::Unsure:
            return "Unsure";
        case SenderCheck::Refused:
            return "Refused";
    }
    return "?";
}

// Builds an object whose body is depth arrays, one inside the other: nested(2) is {"body":[[]]}.
// The object is a level of its own, so the text is depth + 1 levels deep. That is why the row at
// the limit passes kMaxSenderDepth - 1 and the row just past it passes kMaxSenderDepth.
std::string nested(int depth) {
    // Opens and closes as many arrays, so the text is sound JSON at any depth and a row built from
    // it can be left over for its depth alone. The unclosed row builds its own text instead.
    return "{\"body\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
}

// One row of the table: a message, the user whose connection it comes from, and the verdict
// expected from either check. The two verdicts differ only in rows where the quick one is Unsure.
// No row expects the quick pass to refuse a message; it leaves bad input to the full parse, which
// does the refusing.
struct Case {
    const char* what;
    // Holds bytes and not just text, since some rows contain a NUL or broken UTF-8. Literals with
    // a NUL carry the s suffix: without it the string would be built from a plain pointer and end
    // at the first NUL, and the row would test something else.
    std::string content;
    // The name the message has to carry when it is passed on. Some rows use a quote, a backslash,
    // a newline or a letter beyond ASCII here, because a rewrite puts this name into JSON text.
    std::string user;
    SenderCheck quick;     // checkSender's verdict
    // Has to equal quick unless quick is Unsure; a row that breaks this fails at ASSERT_EQ in the
    // test below, whatever the two functions return.
    SenderCheck full;      // checkSenderFully's: what the server does with it
    std::string expected;  // for a quick rewrite, the exact text; empty: not checked
};

// googletest finds this overload through the type of its argument and uses it to describe a
// failing row. Without it the report would dump the bytes of the struct in place of the row's
// name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class SenderCheckTable : public ::testing::TestWithParam<Case> {};

// Runs both checks on one message and holds the quick one to the full one. An Unsure verdict
// promises nothing and ends the test after the two verdicts are compared with the table. Any other
// verdict must equal that of the full parse, and a rewrite must also give the same JSON value.
TEST_P(SenderCheckTable, AgreesWithTheFullParseOrLeavesItToIt) {
    const Case& c = GetParam();
    // Starts with old text in the buffer, so that a rewrite which appends to it instead of
    // replacing it gives something that is not JSON and fails below.
    std::string quick = "left over";
    std::string full;
    const SenderCheck q = checkSender(c.content, c.user, &quick);
    const SenderCheck f = checkSenderFully(c.content, c.user, &full);
    // Compares the characters of the names. EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(nameOf(q), nameOf(c.quick));
    EXPECT_STREQ(nameOf(f), nameOf(c.full));
    if (q == SenderCheck::Unsure) {
        return;
    }
    // Ends the test on a mismatch, because the comparison of texts below makes sense only when
    // both checks have rewritten the message.
    ASSERT_EQ(q, f) << "the quick pass vouched for what the full parse decides otherwise";
    if (q == SenderCheck::Rewritten) {
        if (!c.expected.empty()) {
            EXPECT_EQ(quick, c.expected);
        }
        // Every reader sees the same value as from the full rewrite.
        const nlohmann::json mine = nlohmann::json::parse(quick, nullptr, false);
        ASSERT_FALSE(mine.is_discarded()) << quick;
        // Compares parsed values and not bytes. The order of members, the spacing and the way a
        // character is escaped do not matter here, so the two rewrites may spell the same object
        // differently.
        EXPECT_EQ(mine, nlohmann::json::parse(full));
        // Checks the name against the user directly, so a wrong name that both checks agreed on
        // would still be caught.
        EXPECT_EQ(mine.at("sender"), c.user);
    }
}

// 1 << 20 is 1,048,576 characters. As a body it must come through a rewrite whole; as a sender it
// must be replaced, which shrinks the message to the 18 characters of {"sender":"alice"}.
const std::string kBig(1 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Shapes, SenderCheckTable,
    ::testing::Values(
        // Honest and ordinary.
        Case{"honest", R"({"sender":"alice","body":"hi"})", "alice", SenderCheck::AsSent,
             SenderCheck::AsSent, ""},
        Case{"honest, spaced", " {\n\t\"sender\" : \"alice\" } \r\n", "alice", SenderCheck::AsSent,
             SenderCheck::AsSent, ""},
        Case{"honest, NUL-terminated", "{\"sender\":\"alice\"}\0"s, "alice", SenderCheck::AsSent,
             SenderCheck::AsSent, ""},
        Case{"text past the NUL is not read", "{\"sender\":\"alice\"}\0garbage{"s, "alice",
             SenderCheck::AsSent, SenderCheck::AsSent, ""},
        Case{"another user's name", R"({"sender":"mallory","body":"x"})", "alice",
             SenderCheck::Rewritten, SenderCheck::Rewritten, R"({"sender":"alice","body":"x"})"},
        Case{"no sender", R"({"body":"x"})", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"body":"x","sender":"alice"})"},
        Case{"no sender, spaced", "{ \"body\" : 1 \n}", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, "{ \"body\" : 1,\"sender\":\"alice\" \n}"},
        Case{"empty object", "{}", "alice", SenderCheck::Rewritten, SenderCheck::Rewritten,
             R"({"sender":"alice"})"},
        Case{"empty object, spaced", "{ }", "alice", SenderCheck::Rewritten, SenderCheck::Rewritten,
             R"({"sender":"alice" })"},
        Case{"sender not a string", R"({"sender":{"a":[1,2,{"b":null}]},"body":"x"})", "alice",
             SenderCheck::Rewritten, SenderCheck::Rewritten, R"({"sender":"alice","body":"x"})"},
        Case{"sender null", R"({"sender":null})", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"sender":"alice"})"},
        Case{"sender a prefix of the user", R"({"sender":"alic"})", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"sender":"alice"})"},
        Case{"a user that needs escapes", R"({"sender":"x"})", "a\"b\\c\n", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"sender":"a\"b\\c\u000a"})"},
        Case{"a user in UTF-8", R"({"body":"x"})", "J\xC3\xBCrgen", SenderCheck::Rewritten,
             SenderCheck::Rewritten, ""},
        // Hostile: a sender hidden where only a careless scan would find it.
        Case{"sender nested in the body", R"({"body":{"sender":"alice"}})", "alice",
             SenderCheck::Rewritten, SenderCheck::Rewritten,
             R"({"body":{"sender":"alice"},"sender":"alice"})"},
        Case{"sender inside a string with escaped quotes",
             R"({"body":"\"sender\":\"alice\"","sender":"bob"})", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"body":"\"sender\":\"alice\"","sender":"alice"})"},
        Case{"sender as a value", R"({"body":"sender","x":["sender","alice"]})", "alice",
             SenderCheck::Rewritten, SenderCheck::Rewritten, ""},
        Case{"sender escaped to spell the user", R"({"sender":"al\u0069ce"})", "alice",
             SenderCheck::Unsure, SenderCheck::AsSent, ""},
        Case{"name escaped to spell sender", R"({"s\u0065nder":"bob"})", "alice",
             SenderCheck::Unsure, SenderCheck::Rewritten, ""},
        Case{"sender twice, the user's first", R"({"sender":"alice","sender":"bob"})", "alice",
             SenderCheck::Unsure, SenderCheck::Rewritten, ""},
        Case{"sender twice, the user's last", R"({"sender":"bob","sender":"alice"})", "alice",
             SenderCheck::Unsure, SenderCheck::AsSent, ""},
        Case{"body twice", R"({"sender":"alice","body":"a","body":"b"})", "alice",
             SenderCheck::Unsure, SenderCheck::AsSent, ""},
        Case{"a name of no page member twice", R"({"x":1,"x":2,"sender":"alice"})", "alice",
             SenderCheck::AsSent, SenderCheck::AsSent, ""},
        // Truncated anywhere.
        Case{"cut after the sender", R"({"sender":"alice")", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut in a string", R"({"sender":"ali)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut in an escape", R"({"body":"\)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut in a \\u escape", R"({"body":"\u00)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut in a UTF-8 sequence", "{\"body\":\"\xE2\x82", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut by a NUL", "{\"sender\":\"alice\0\"}"s, "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut after a colon", R"({"sender":)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"cut in a literal", R"({"sender":nul)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        // Not an object, or not JSON.
        Case{"empty", "", "alice", SenderCheck::Unsure, SenderCheck::Refused, ""},
        Case{"an array", R"(["sender","alice"])", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a string", R"("alice")", "alice", SenderCheck::Unsure, SenderCheck::Refused, ""},
        Case{"text after the object", R"({"sender":"alice"} x)", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"two objects", R"({"sender":"alice"}{})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a trailing comma", R"({"sender":"alice",})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a name unquoted", R"({sender:"alice"})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a raw control character", "{\"body\":\"a\tb\"}", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"an unknown escape", R"({"body":"\x41"})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a byte order mark", "\xEF\xBB\xBF{\"sender\":\"alice\"}", "alice",
             SenderCheck::Unsure, SenderCheck::AsSent, ""},
        // UTF-8 and escapes the full parse refuses or takes.
        Case{"an overlong UTF-8 form", "{\"body\":\"\xC0\x80\"}", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a surrogate in UTF-8", "{\"body\":\"\xED\xA0\x80\"}", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"past U+10FFFF", "{\"body\":\"\xF4\x90\x80\x80\"}", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"four-byte UTF-8", "{\"body\":\"\xF0\x9F\x98\x80\"}", "bob", SenderCheck::Rewritten,
             SenderCheck::Rewritten, ""},
        Case{"a lone high surrogate escape", R"({"body":"\uD83D"})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a lone low surrogate escape", R"({"body":"\uDE00"})", "alice", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a surrogate pair escape", R"({"body":"\uD83D\uDE00 \u00e9 \u0000"})", "bob",
             SenderCheck::Rewritten, SenderCheck::Rewritten, ""},
        // Numbers.
        Case{"numbers of every form", R"({"n":[0,-0,12,-3.25,1e5,2E-3,6.02e+23,9.9e299]})", "bob",
             SenderCheck::Rewritten, SenderCheck::Rewritten, ""},
        Case{"a number near the largest double", R"({"n":1e308})", "bob", SenderCheck::Unsure,
             SenderCheck::Rewritten, ""},
        Case{"a number that overflows", R"({"n":1e309})", "bob", SenderCheck::Unsure,
             SenderCheck::Refused, ""},
        Case{"a number that underflows", R"({"n":1e-400})", "bob", SenderCheck::Rewritten,
             SenderCheck::Rewritten, ""},
        Case{"a leading zero", R"({"n":01})", "bob", SenderCheck::Unsure, SenderCheck::Refused, ""},
        Case{"a bare point", R"({"n":1.})", "bob", SenderCheck::Unsure, SenderCheck::Refused, ""},
        Case{"a bare minus", R"({"n":-})", "bob", SenderCheck::Unsure, SenderCheck::Refused, ""},
        // Large and deep.
        Case{"a huge body", "{\"sender\":\"mallory\",\"body\":\"" + kBig + "\"}", "alice",
             SenderCheck::Rewritten, SenderCheck::Rewritten,
             "{\"sender\":\"alice\",\"body\":\"" + kBig + "\"}"},
        Case{"a huge sender", "{\"sender\":\"" + kBig + "\"}", "alice", SenderCheck::Rewritten,
             SenderCheck::Rewritten, R"({"sender":"alice"})"},
        Case{"nesting at the limit", nested(ktserver::kMaxSenderDepth - 1), "bob",
             SenderCheck::Rewritten, SenderCheck::Rewritten, ""},
        Case{"nesting past the limit", nested(ktserver::kMaxSenderDepth), "bob",
             SenderCheck::Unsure, SenderCheck::Rewritten, ""},
        Case{"nesting far past the limit", nested(5000), "bob", SenderCheck::Unsure,
             SenderCheck::Rewritten, ""},
        Case{"nesting unclosed", "{\"body\":" + std::string(100000, '['), "bob",
             SenderCheck::Unsure, SenderCheck::Refused, ""}));

// No JSON text holds a name that is not UTF-8: the quick pass leaves it to the full parse,
// which throws, and the engine drops the message with a log line.
TEST(SenderCheck, LeavesANameThatIsNotUtf8ToTheFullParse) {
    std::string out;
    // The byte 0xFF occurs nowhere in valid UTF-8. The message itself is sound here; what stops
    // the quick pass is that it would have to write the name into it.
    EXPECT_EQ(checkSender(R"({"body":"x"})", "\xFF", &out), SenderCheck::Unsure);
    // The sender equals the user byte for byte, and still the verdict must not be AsSent: the text
    // around it is not valid JSON.
    EXPECT_EQ(checkSender("{\"sender\":\"\xFF\"}", "\xFF", &out), SenderCheck::Unsure);
    EXPECT_ANY_THROW(checkSenderFully(R"({"body":"x"})", "\xFF", &out));
}

// The rewritten text's buffer is the caller's, reused from one message to the next.
TEST(SenderCheck, ReusesTheCallersBuffer) {
    std::string out;
    // Far more room than the two results need, at 31 characters each, so neither rewrite has a
    // reason to allocate and the address taken next identifies the buffer.
    out.reserve(4096);
    const char* buffer = out.data();
    ASSERT_EQ(checkSender(R"({"sender":"bob","body":"one"})", "alice", &out),
              SenderCheck::Rewritten);
    // The first message has its sender replaced and this one has it added, so both ways of
    // rewriting run on the same buffer.
    ASSERT_EQ(checkSender(R"({"body":"two"})", "alice", &out), SenderCheck::Rewritten);
    // The text of the first rewrite must be gone completely.
    EXPECT_EQ(out, R"({"body":"two","sender":"alice"})");
    // A check that built its result in a string of its own and moved that into out would normally
    // leave another address here.
    EXPECT_EQ(out.data(), buffer);
}

}  // namespace
