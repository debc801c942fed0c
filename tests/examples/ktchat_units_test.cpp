// ktchat's pieces that need no server: what Tab completes, when typing indications go
// out and are shown, which --server addresses are taken, how lines look, and how a
// failure the library gives a reason for is told.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <KtSdk.h>

#include "ChatClient.h"
#include "CommandLine.h"
#include "Completion.h"
#include "FailureText.h"
#include "Presentation.h"
#include "ServerAddress.h"
#include "Typing.h"

using namespace ktchat;
namespace fs = std::filesystem;

namespace {

// The list is not in alphabetical order, while the row for "/" expects /add, /help, /list, /quit,
// /remove, /send, so complete() has to sort the choices itself.
const std::vector<std::string> kCommands = {"/add", "/remove", "/list", "/send", "/help", "/quit"};

// Each row gives the text before the cursor and expects only the missing tail in insert, with a
// space after it once a single candidate is left. Choices are filled only when nothing can be
// inserted. For "/add a", alice and alan agree on "al", so "l" goes in and no choices are shown;
// for "/remove b", bert and bob agree on no more than "b", so both are listed.
TEST(CompletionTest, CommandsAtTheStartAndNamesElsewhere) {
    CompletionWords words;
    words.commands = kCommands;
    words.names = {"bob", "bert", "carol", "alice", "alan"};
    const struct {
        const char* before;
        std::string insert;
        std::vector<std::string> choices;
    } cases[] = {
        {"/a", "dd ", {}},
        {"/re", "move ", {}},
        {"  /q", "uit ", {}},
        // Nothing to add to "/": every command is shown.
        {"/", "", {"/add", "/help", "/list", "/quit", "/remove", "/send"}},
        {"/add c", "arol ", {}},
        {"/remove b", "", {"bert", "bob"}},
        {"/add bo", "b ", {}},
        // As far as the candidates agree.
        {"/add a", "l", {}},
        {"hi ca", "rol ", {}},
        {"ca", "rol ", {}},
        {"/list ", "", {}},
        {"/nope", "", {}},
        {"/add zed", "", {}},
        // A doubled slash starts a message, not a command.
        {"//a", "", {}},
        {"see /a", "", {}},
    };
    for (const auto& c : cases) {
        // The rows share one loop body, so the trace is what tells which typed text a failed check
        // belongs to.
        SCOPED_TRACE(c.before);
        const Completion got = complete(c.before, words);
        EXPECT_EQ(got.insert, c.insert);
        EXPECT_EQ(got.choices, c.choices);
    }
}

// The candidates here are real directory entries, so the test builds a small directory of its own.
// The choices carry the whole path as typed, while insert stays the missing tail: "rep" leaves
// only report.txt and gives "ort.txt ".
TEST(CompletionTest, FileNamesAfterSend) {
    // mkdtemp writes the final name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ktchat-complete-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    const fs::path dir = path;
    // Each stream is a temporary that is closed at the end of its statement, so the files are on
    // disk before the first completion looks for them.
    std::ofstream(dir / "report.txt") << "r";
    std::ofstream(dir / "q3 plan.txt") << "q";
    std::ofstream(dir / ".hidden") << "h";
    fs::create_directory(dir / "results");
    // The closing slash puts the cursor inside the directory; without it the last part of the word
    // would be the directory's own name.
    const std::string d = dir.string() + "/";
    const struct {
        std::string before;
        std::string insert;
        std::vector<std::string> choices;
    } cases[] = {
        {"/send " + d + "re", "", {d + "report.txt", d + "results/"}},
        {"/send " + d + "rep", "ort.txt ", {}},
        // A directory is not the end of the word.
        {"/send " + d + "res", "ults/", {}},
        {"/send " + d + ".h", "idden ", {}},
        // A name with a space comes whole.
        {"/send " + d + "q", "3 plan.txt ", {}},
        {"/send " + d + "nothing", "", {}},
        {"/send /nonexistent/x", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The words are empty on purpose: whatever is completed after /send can then only come
        // from the disk.
        const Completion got = complete(c.before, CompletionWords());
        EXPECT_EQ(got.insert, c.insert);
        EXPECT_EQ(got.choices, c.choices);
    }
    // Hidden entries only when their dot is typed.
    const Completion all = complete("/send " + d, CompletionWords());
    // The order is by name ("q3" before "rep" before "res"), the directory is marked by its slash,
    // and .hidden is left out although it exists.
    EXPECT_EQ(all.choices,
              (std::vector<std::string>{d + "q3 plan.txt", d + "report.txt", d + "results/"}));
    // The loop and the check above use EXPECT, so a mismatch there still reaches this cleanup. The
    // error code keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// One signal lives through all the steps. "h" is sent at 0; the edits at 1 and 2.9 fall within the
// three seconds, and the one at exactly 3 is sent again. At 10 the interval is long over, but the
// line is still "hell", so nothing goes out. An empty line and the command lines stay silent
// however much time has passed, while "//etc" counts as a message.
TEST(TypingTest, IndicationsGoOutAtTheStartAndThenAtMostOncePerInterval) {
    TypingSignal signal(std::chrono::seconds(3));
    // Times are handed in as offsets from this point, so the test covers 50 seconds without
    // sleeping.
    const Clock::time_point t0 = Clock::now();
    // Fractions such as 2.9 need a duration in double, which does not convert implicitly to one
    // with integer ticks; hence the cast.
    const auto at = [&](double seconds) {
        return t0 +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const struct {
        const char* line;
        double at;
        bool sent;
    } steps[] = {
        {"h", 0, true},       {"he", 1, false},    {"hel", 2.9, false},
        {"hell", 3, true},    {"hell", 10, false},  // nothing changed
        {"hel", 10.5, true},  {"", 20, false},     {"/li", 30, false},
        {"/list", 40, false}, {"//etc", 50, true},
    };
    // The order of the steps matters, as each result depends on the previous line and on the time
    // of the last indication.
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.line) + " at " + std::to_string(s.at));
        EXPECT_EQ(signal.edited(s.line, at(s.at)), s.sent);
    }
    // A line sent: the next message's first key tells at once.
    signal.reset();
    // This is half a second after the indication at 50, well within the interval, so only the
    // reset lets it through.
    EXPECT_TRUE(signal.edited("n", at(50.5)));
}

// The ten seconds run from the last time a peer was heard, not from the last notice shown. Bob is
// shown at 0 and heard again at 3, so 12 is still the same burst, although 12 seconds have passed
// since the notice. A heard() that returns false must therefore still renew the time.
TEST(TypingTest, APeersBurstIsShownOnce) {
    TypingNotices notices(std::chrono::seconds(10));
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    EXPECT_TRUE(notices.heard("bob", at(0)));
    EXPECT_FALSE(notices.heard("bob", at(3)));
    // Each peer has a burst of his own: bob's running one does not silence carol.
    EXPECT_TRUE(notices.heard("carol", at(3)));
    EXPECT_FALSE(notices.heard("bob", at(12)));  // 9 s after the last one
    // bob's message ends his burst; so do ten seconds without a word.
    notices.ended("bob");
    // Only one second after bob was last heard, so without ended() this would be false.
    EXPECT_TRUE(notices.heard("bob", at(13)));
    // Exactly ten seconds after 13: the limit itself already starts a new burst.
    EXPECT_TRUE(notices.heard("bob", at(23)));
    EXPECT_TRUE(notices.heard("carol", at(30)));
}

// A row that is taken must leave the problem empty, and a refused one must give the exact text,
// which quotes what the user typed. The ports 1 and 65533 are the ends of the accepted range, with
// 0 and 65534 just outside it. Addresses with several colons get the IPv6 message, with or without
// brackets, instead of one about the port.
TEST(ServerAddressTest, HostAndPortOrAPlainProblem) {
    const struct {
        const char* text;
        bool ok;
        std::string host;
        int port;
        std::string problem;
    } cases[] = {
        {"127.0.0.1:7000", true, "127.0.0.1", 7000, ""},
        {"chat.example.org:65533", true, "chat.example.org", 65533, ""},
        {"localhost:1", true, "localhost", 1, ""},
        {"127.0.0.1", false, "", 0, "--server wants HOST:PORT, and 127.0.0.1 has no port"},
        {"host:", false, "", 0, "--server wants HOST:PORT, and host: has no port"},
        {":7000", false, "", 0, "--server wants HOST:PORT, and :7000 has no host"},
        {"host:0", false, "", 0, "the port of --server must be a number from 1 to 65533, not 0"},
        {"host:65534", false, "", 0,
         "the port of --server must be a number from 1 to 65533, not 65534"},
        {"host:7e3", false, "", 0,
         "the port of --server must be a number from 1 to 65533, not 7e3"},
        {"host:-1", false, "", 0, "the port of --server must be a number from 1 to 65533, not -1"},
        {"[::1]:7000", false, "", 0,
         "--server cannot take an IPv6 address ([::1]:7000); name the server by an IPv4 "
         "address or a host name"},
        {"::1:7000", false, "", 0,
         "--server cannot take an IPv6 address (::1:7000); name the server by an IPv4 "
         "address or a host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both results are fresh for each row, so a host or a message from an earlier row cannot
        // make a later one pass.
        ServerAddress address;
        std::string problem;
        EXPECT_EQ(parseServerAddress(c.text, &address, &problem), c.ok);
        EXPECT_EQ(problem, c.problem);
        // After a refusal only the problem is checked; what the address then holds is not part of
        // what this test promises.
        if (c.ok) {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        }
    }
}

// These checks ask the machine's own resolver, so they depend on localhost being known there.
TEST(ServerAddressTest, NamesThatDoNotResolveAreTold) {
    std::string problem;
    EXPECT_TRUE(hostResolves("127.0.0.1", &problem)) << problem;
    EXPECT_TRUE(hostResolves("localhost", &problem)) << problem;
    // .invalid never resolves.
    EXPECT_FALSE(hostResolves("nosuch.invalid", &problem));
    // rfind with position 0 tests for a prefix. What follows the bracket is left open because the
    // resolver's wording differs between systems.
    EXPECT_EQ(problem.rfind("unknown host nosuch.invalid (", 0), 0u) << problem;
}

// Two role names are translated for display and others are kept, but with control characters
// replaced by "?". ESC and BEL in the "chair" role would otherwise form a sequence that sets the
// terminal's title. printable() lets a tab through and replaces DEL, CR and LF one for one, hence
// three question marks.
TEST(PresentationTest, RolesAreWordsAndPeersCannotSteerTheTerminal) {
    EXPECT_EQ(roleWord("organiger"), "organiser");
    EXPECT_EQ(roleWord("participator"), "participant");
    EXPECT_EQ(roleWord("member"), "member");
    EXPECT_EQ(roleWord("chair\033]0;owned\a"), "chair?]0;owned?");
    EXPECT_EQ(printable("a\tb\x7f\r\n"), "a\tb???");
}

// Pins the time zone so that the expected clock times hold on any machine. TZ belongs to the whole
// process, so the old state is put back after each test; otherwise later tests in this program
// would run in UTC.
class PainterTest : public ::testing::Test {
  protected:
    // Times are shown in local time; the test's is UTC.
    void SetUp() override {
        // The value is copied into a string before TZ is changed, since the pointer from getenv
        // may not stay valid after setenv.
        const char* tz = ::getenv("TZ");
        // Kept apart from the value, because a TZ that was not set must be removed again rather
        // than set to something.
        hadTz_ = tz != nullptr;
        savedTz_ = hadTz_ ? tz : "";
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // googletest runs this after a failed check as well. The tzset at the end makes the C library
    // take up the restored zone, as setting the variable alone need not.
    void TearDown() override {
        if (hadTz_) {
            ::setenv("TZ", savedTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // 3723 = 1 * 3600 + 2 * 60 + 3, so hour, minute and second all differ and a swapped field
    // would show.
    const std::time_t kAt = 3723;  // 01:02:03 UTC

  private:
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(PainterTest, PlainLinesWithAndWithoutTimestamps) {
    // The first flag turns colours on, the second timestamps.
    const Painter plain(false, false);
    const Painter stamped(false, true);
    EXPECT_EQ(plain.message("bob", "hi", false, kAt), "[bob] hi");
    // The newline in the name becomes "?", so a peer's name cannot break the line in two. The
    // third argument marks one's own line, which makes no difference without colours.
    EXPECT_EQ(plain.message("bob\n", "hi", true, kAt), "[bob?] hi");
    EXPECT_EQ(plain.notice("bob joined", kAt), "* bob joined");
    EXPECT_EQ(plain.error("cannot add dave"), "ktchat: cannot add dave");
    EXPECT_EQ(plain.prompt(), "> ");
    EXPECT_EQ(stamped.message("bob", "hi", false, kAt), "01:02:03 [bob] hi");
    EXPECT_EQ(stamped.notice("bob joined", kAt), "01:02:03 * bob joined");
    // Diagnostics say what the program did, not when a message came.
    EXPECT_EQ(stamped.error("cannot add dave"), "ktchat: cannot add dave");
}

// Checks the escape sequences piece by piece, so that the colour picked for a name may change
// while the rules hold: the same name gets the same colour, and each styled part is reset where it
// ends.
TEST_F(PainterTest, ColoursKeepTheTextAndEachNameItsColour) {
    const Painter colour(true, true);
    const std::string bob = colour.message("bob", "hi", false, kAt);
    // What stands before the name is the timestamp, the bracket and the colour codes. Both lines
    // use the same time, so a difference here could only come from the colour.
    const auto upToName = [](const std::string& line) { return line.substr(0, line.find("bob")); };
    EXPECT_EQ(upToName(bob), upToName(colour.message("bob", "another line", false, kAt)));
    EXPECT_EQ(bob.find("\033[2m01:02:03\033[0m "), 0u) << bob;
    // The reset follows the name at once, so the bracket and the message keep the terminal's
    // normal colour.
    EXPECT_NE(bob.find("bob\033[0m] hi"), std::string::npos) << bob;
    // The line ends with the text itself: no escape sequence comes after it.
    EXPECT_EQ(bob.substr(bob.size() - 4), "] hi");
    // One's own name is bold besides.
    EXPECT_NE(colour.message("bob", "hi", true, kAt).find("\033[1m"), std::string::npos);
    // Unlike a message, a notice is coloured over its whole text, so its reset stands at the very
    // end.
    EXPECT_EQ(colour.notice("bob joined", kAt),
              "\033[2m01:02:03\033[0m \033[36m* bob joined\033[0m");
    EXPECT_EQ(colour.error("no"), "\033[31mktchat: no\033[0m");
    // The editor is told which bytes of the prompt take no room: between pairs of \1.
    std::string visible;
    // Flips at each \1, so bytes between a pair are skipped and the rest are collected as what the
    // user sees.
    bool hidden = false;
    for (char c : colour.prompt()) {
        if (c == '\1') {
            hidden = !hidden;
        } else if (!hidden) {
            visible += c;
        }
    }
    // True here would mean an odd number of markers: the last hidden stretch was never closed, and
    // the editor would misjudge the prompt's width.
    EXPECT_FALSE(hidden);
    EXPECT_EQ(visible, "> ");
}

// Every reason a failed create or join can carry, as the user reads it and as a script
// tells it by the exit code; the step's own line ("" here) stands where the reason is not
// about the server or the login.
TEST(FailureTextTest, EachSetupReasonHasItsLineAndExitCode) {
    // The detail ends up in the line for most reasons that have one. Where it is empty, fixed
    // words take its place, such as "nothing listens there" for a refused connection. The row with
    // 99 shows that an unknown reason is treated like none: no line of its own and the general
    // failure code.
    const struct {
        int reason;
        std::string detail;
        std::string line;
        int exitCode;
    } cases[] = {
        {KTSDK_REASON_LOGIN_REFUSED, "403 Forbidden",
         "login refused for user bob (wrong user name or password?)", ktcli::kExitLoginRefused},
        {KTSDK_REASON_TEMPORARY_REFUSED, "403 Forbidden",
         "login refused for user bob as a temporary user (403 Forbidden)",
         ktcli::kExitLoginRefused},
        {KTSDK_REASON_CONNECTION_REFUSED, "Connection refused",
         "cannot reach the server at conf.example:7000 (Connection refused)",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_CONNECTION_REFUSED, "",
         "cannot reach the server at conf.example:7000 (nothing listens there)",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_UNREACHABLE, "No route to host",
         "cannot reach the server at conf.example:7000 (No route to host)",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_UNREACHABLE, "", "cannot reach the server at conf.example:7000 (no answer)",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_CERTIFICATE_REFUSED, "certificate has expired",
         "TLS with the server at conf.example:7000 failed: its certificate was refused: "
         "certificate has expired",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_TLS_FAILED, "wrong version number",
         "TLS with the server at conf.example:7000 failed: wrong version number; the server may "
         "not speak TLS",
         ktcli::kExitUnreachable},
        {KTSDK_REASON_DEADLINE, "", "", ktcli::kExitUnreachable},
        {KTSDK_REASON_SERVER_SHUTDOWN, "", "", ktcli::kExitServerGone},
        {KTSDK_REASON_CONNECTION_LOST, "", "", ktcli::kExitServerGone},
        {KTSDK_REASON_SILENT, "", "", ktcli::kExitServerGone},
        {KTSDK_REASON_RESUME_REFUSED, "", "", ktcli::kExitServerGone},
        {KTSDK_REASON_WINDOW_PASSED, "", "", ktcli::kExitServerGone},
        {KTSDK_REASON_INVALID_ANSWER, "HELLO", "", ktcli::kExitFailure},
        {KTSDK_REASON_JOIN_REFUSED, "", "", ktcli::kExitFailure},
        {KTSDK_REASON_REDIRECTION, "invalid redirection", "", ktcli::kExitFailure},
        {KTSDK_REASON_NONE, "", "", ktcli::kExitFailure},
        {99, "", "", ktcli::kExitFailure},
    };
    // User and server are the same for all rows, so the lines differ only by reason and detail.
    for (const auto& c : cases) {
        SCOPED_TRACE(KtSdk_ReasonText(c.reason));
        const SetupVerdict got = explainSetupFailure(
            FailureCause{KTSDK_ERR_CONNECTION, c.reason, c.detail}, "bob", "conf.example:7000");
        EXPECT_EQ(got.line, c.line);
        EXPECT_EQ(got.exitCode, c.exitCode);
    }
    // The resolver says why a name is unknown; .invalid never resolves.
    const SetupVerdict unknown = explainSetupFailure(
        FailureCause{KTSDK_ERR_CONNECTION, KTSDK_REASON_NAME_NOT_RESOLVED, "nosuch.invalid"}, "bob",
        "nosuch.invalid:7000");
    // Only the start is compared, since the rest is the resolver's own explanation.
    EXPECT_EQ(unknown.line.rfind("unknown host nosuch.invalid (", 0), 0u) << unknown.line;
    EXPECT_EQ(unknown.exitCode, ktcli::kExitUnreachable);
}

// The words after a failed step, and the line for a connection lost once open: the
// library's reason for its own codes, the code's own words for the server's refusals.
TEST(FailureTextTest, StepsAndLossesSayTheReason) {
    // Expected steps written as describeJoinFailure(n) mean the fallback: the reason adds nothing
    // and the code's own words stand. They also tie the number to the constant, so the row with
    // KTSDK_ERR_CONNECTION holds only if code 11 gives the same words.
    const struct {
        FailureCause cause;
        std::string step;
        std::string loss;
    } cases[] = {
        {{KTSDK_ERR_NO_PERMISSION, KTSDK_REASON_NONE, ""}, describeJoinFailure(4), ""},
        // A server's refusal keeps its own words whatever reason is set.
        {{KTSDK_ERR_BAD_PARAM, KTSDK_REASON_LOGIN_REFUSED, "x"}, describeJoinFailure(2), ""},
        {{KTSDK_ERR_CONNECTION, KTSDK_REASON_NONE, ""},
         describeJoinFailure(11),
         "connection to the server lost"},
        {{KTSDK_ERR_CONNECTION, KTSDK_REASON_CONNECTION_LOST, ""},
         "the connection was lost",
         "connection to the server lost"},
        {{KTSDK_ERR_CONNECTION, KTSDK_REASON_WINDOW_PASSED, ""},
         "the resume window passed",
         "connection to the server lost: the resume window passed"},
        {{KTSDK_ERR_CONNECTION, KTSDK_REASON_JOIN_REFUSED, "404 Gone"},
         "the server refused to admit the data connection (404 Gone)",
         "connection to the server lost: the server refused to admit the data connection (404 "
         "Gone)"},
        {{KTSDK_ERR_INVALID_RESPONSE, KTSDK_REASON_INVALID_ANSWER, ""},
         "the server's answer is not one the protocol allows",
         ""},
        {{KTSDK_ERR_INVALID_RESPONSE, KTSDK_REASON_NONE, ""}, describeJoinFailure(12), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cause.code) + " " + KtSdk_ReasonText(c.cause.reason));
        // The function is passed along so that describeCause can ask it for the words of a code
        // when the reason gives none.
        EXPECT_EQ(describeCause(c.cause, describeJoinFailure), c.step);
        // A loss is only described for a connection error; in the other rows the loss column is an
        // unused blank. A plain CONNECTION_LOST adds no reason there, as the line would say the
        // same thing twice.
        if (c.cause.code == KTSDK_ERR_CONNECTION) {
            EXPECT_EQ(describeLoss(c.cause), c.loss);
        }
    }
}

}  // namespace
