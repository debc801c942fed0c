// The command lines of ktserver, ktchat and ktdemo as a user or a script meets them: what a
// bad option is told, --help and --version, and ktdemo's exit codes when its server cannot
// be reached or refuses the login. ktchat's own refusals are in ktchat_e2e_test.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ClosedPort.h"
#include "Subprocess.h"

using namespace ktchat;
namespace fs = std::filesystem;

namespace {

// The limit for one whole run: run() makes a single deadline of it for reading both streams and
// for the exit, so the three waits do not add up.
const std::chrono::seconds kWait(60);

// The status stays -1 when the program could not be started or did not end in time, which matches
// none of the exit codes expected here.
struct Outcome {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Every line gets its newline back, the last one too. The help test relies on this when it
// searches for text at the start of a line.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Put after the checks with <<, so that a failure shows the whole run and not just the value that
// differed.
std::string describe(const Outcome& o) {
    return "exit " + std::to_string(o.status) + "\n--- stdout\n" + joined(o.out) + "--- stderr\n" +
           joined(o.err) + "---";
}

// Runs argv to its end and keeps everything it wrote.
Outcome run(const std::vector<std::string>& argv) {
    Subprocess child;
    Subprocess::Options options;
    // The tests check messages and normal output separately, so stderr is read through a pipe of
    // its own.
    options.pipeStderr = true;
    Outcome o;
    std::string why;
    if (!child.start(argv, options, &why)) {
        // ADD_FAILURE records the failure and goes on; the ASSERT macros cannot be used in a
        // function that returns a value.
        ADD_FAILURE() << why;
        return o;
    }
    const Deadline deadline = deadlineIn(kWait);
    std::string line;
    while (child.readLine(line, deadline)) {
        o.out.push_back(line);
    }
    while (child.readErrorLine(line, deadline)) {
        o.err.push_back(line);
    }
    // Whatever a failed wait may have left in the status is overwritten, so it cannot pass for an
    // exit code.
    if (!child.wait(deadline, &o.status)) {
        o.status = -1;
    }
    return o;
}

// The program's name as it calls itself.
std::string nameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

const char* const kPrograms[] = {KTSERVER_PATH, KTCHAT_PATH, KTDEMO_PATH};

// Each row must give exit code 2, nothing on stdout and exactly two lines on stderr. "--idle-time"
// is accepted as a prefix, and its message names the full --idle-timeout. The rows with
// --password-file=/x show the order of the checks: the bad address or colour is told, and the
// password file is not mentioned.
TEST(ProgramsTest, BadCommandLinesAreToldInPlainWordsWithExitCode2) {
    // The problem is written without the program's name, which the loop puts in front.
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {KTSERVER_PATH, {"--bogus"}, "unknown option '--bogus'"},
        {KTCHAT_PATH, {"--bogus=1", "join", "conf-1"}, "unknown option '--bogus'"},
        {KTDEMO_PATH, {"-x"}, "unknown option '-x'"},
        {KTSERVER_PATH, {"--port"}, "option '--port' needs a value"},
        {KTCHAT_PATH, {"join", "conf-1", "--server"}, "option '--server' needs a value"},
        {KTCHAT_PATH, {"--verbose=yes"}, "option '--verbose' takes no value"},
        {KTDEMO_PATH, {"--help=me"}, "option '--help' takes no value"},
        // A prefix of one long name stands for it; of two, it is refused.
        {KTCHAT_PATH, {"--ver"}, "option '--ver' is ambiguous (--verbose, --version)"},
        {KTSERVER_PATH, {"--port", "65534"}, "--port must be a number from 0 to 65533"},
        {KTSERVER_PATH, {"--port=7e3"}, "--port must be a number from 0 to 65533"},
        {KTSERVER_PATH, {"--port", " 7000"}, "--port must be a number from 0 to 65533"},
        {KTSERVER_PATH,
         {"--idle-time", "0"},
         "--idle-timeout must be a number of seconds from 1 to 86400"},
        {KTSERVER_PATH, {"--user", ":pw"}, "--user must be NAME:PASSWORD"},
        {KTSERVER_PATH,
         {"--log-level", "loud"},
         "--log-level must be debug, info, warning, error or off"},
        {KTSERVER_PATH, {"7000"}, "unexpected argument '7000'"},
        {KTSERVER_PATH,
         {"--metrics", "localhost"},
         "--metrics must be ADDR:PORT, [ADDR6]:PORT or PORT"},
        {KTSERVER_PATH,
         {"--accounts", "/nonexistent/accounts.txt"},
         "cannot read /nonexistent/accounts.txt: No such file or directory"},
        {KTDEMO_PATH, {"--size", "-1"}, "--size must be a byte count up to 2 GiB"},
        {KTCHAT_PATH,
         {"--server", "127.0.0.1:1", "join", "conf-1"},
         "--server, --user and --password-file are required"},
        {KTCHAT_PATH,
         {"--server=127.0.0.1:1", "--user=bob", "--password-file=/x", "create"},
         "say either create SUBJECT or join CONFID"},
        {KTCHAT_PATH,
         {"--server", "", "--user=bob", "--password-file=/x", "join", "conf-1"},
         "the value of --server is empty"},
        {KTCHAT_PATH,
         {"--server", "127.0.0.1", "--user=bob", "--password-file=/x", "join", "conf-1"},
         "--server wants HOST:PORT, and 127.0.0.1 has no port"},
        {KTCHAT_PATH,
         {"--server", "127.0.0.1:7000", "--user=bob", "--password-file=/x", "--color", "loud",
          "join", "conf-1"},
         "--color must be auto, always or never"},
    };
    for (const auto& c : cases) {
        const std::string name = nameOf(c.program);
        // The program is started by its full path, yet the messages are expected to begin with the
        // bare file name.
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(argv));
        const Outcome o = run(argv);
        EXPECT_EQ(o.status, 2) << describe(o);
        EXPECT_TRUE(o.out.empty()) << describe(o);
        // The whole list is compared, so an extra warning fails the test just as a missing hint
        // would.
        EXPECT_EQ(o.err,
                  (std::vector<std::string>{name + ": " + c.problem, "try '" + name + " --help'"}))
            << describe(o);
    }
}

TEST(ProgramsTest, OptionsTakeTheirValueAfterAnEqualsSignToo) {
    // Parsed as far as reading the password file, which is not there.
    const Outcome o = run({KTCHAT_PATH, "--server=127.0.0.1:1", "--user=bob",
                           "--password-file=/nonexistent/bob.pw", "join", "conf-1"});
    EXPECT_EQ(o.status, 2) << describe(o);
    // This is the only line: the command line itself was fine, so the hint to try --help does not
    // follow, although the exit code is 2 here as well.
    EXPECT_EQ(o.err, (std::vector<std::string>{"ktchat: cannot read the password file "
                                               "/nonexistent/bob.pw: No such file or directory"}))
        << describe(o);
}

// Asking for the version is a success, so it goes to stdout with exit code 0 and stderr stays
// empty.
TEST(ProgramsTest, VersionIsTheProjectVersion) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const Outcome o = run({program, "--version"});
        EXPECT_EQ(o.status, 0) << describe(o);
        EXPECT_EQ(o.out,
                  (std::vector<std::string>{nameOf(program) + " (KtSdk) " + KTSDK_PROGRAM_VERSION}))
            << describe(o);
        EXPECT_TRUE(o.err.empty()) << describe(o);
    }
}

// The help text is searched rather than compared whole, so its wording may change as long as each
// option named here and each exit code up to the highest stays listed.
TEST(ProgramsTest, HelpListsTheOptionsAndEveryExitCode) {
    const struct {
        const char* program;
        std::vector<std::string> options;
        int highestExitCode;
    } cases[] = {
        {KTSERVER_PATH,
         {"--port", "--address", "--user", "--temporary", "--accounts", "--idle-timeout",
          "--redirect", "--log-level", "--config", "--metrics"},
         2},
        {KTCHAT_PATH,
         {"--server", "--user", "--password-file", "--download-dir", "--verbose", "--tls", "--ca",
          "--tls-name", "--color", "--timestamps"},
         5},
        {KTDEMO_PATH, {"--ktserver", "--size", "--plain", "--verbose"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        for (const char* flag : {"--help", "-h"}) {
            const Outcome o = run({c.program, flag});
            EXPECT_EQ(o.status, 0) << describe(o);
            // The next line reads the first element, so an empty output has to stop the test here.
            ASSERT_FALSE(o.out.empty());
            EXPECT_EQ(o.out[0].rfind("usage: " + nameOf(c.program) + " ", 0), 0u) << o.out[0];
            const std::string text = joined(o.out);
            for (const std::string& option : c.options) {
                // The spaces on both sides make it a whole-word match: without the one behind,
                // "--tls-name" would satisfy the search for "--tls".
                EXPECT_NE(text.find("  " + option + " "), std::string::npos) << option;
            }
            for (const char* always : {"-h, --help", "--version"}) {
                EXPECT_NE(text.find(always), std::string::npos) << always;
            }
            // The position is kept so that the codes are looked for only from this heading on, and
            // a number among the options cannot count as one.
            const size_t codes = text.find("\nExit codes:\n");
            ASSERT_NE(codes, std::string::npos) << text;
            // Both ends are included: a highest code of 5 asks for six entries, 0 to 5. The
            // newline that ends the heading may also be the one in front of the first entry.
            for (int code = 0; code <= c.highestExitCode; ++code) {
                EXPECT_NE(text.find("\n  " + std::to_string(code) + "  ", codes), std::string::npos)
                    << "exit code " << code << " is not listed";
            }
        }
    }
}

// ktdemo started with a stand-in for ktserver, a shell script.
class KtdemoServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/ktdemo-programs-XXXXXX";
        // Without a directory the script has nowhere to go; a fatal failure in SetUp makes
        // googletest skip the test body.
        ASSERT_NE(::mkdtemp(path), nullptr);
        dir_ = path;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a leftover file
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The stand-in ignores ktdemo's TLS options, so ktdemo runs over plain TCP.
    Outcome runWithServer(const std::string& script) {
        const fs::path server = dir_ / "ktserver";
        // The stream is a temporary, so the script is completely written and closed before ktdemo
        // starts it.
        std::ofstream(server) << "#!/bin/sh\n" << script << "\n";
        // A newly written file has no execute permission, and the script could not be started
        // without it.
        fs::permissions(server, fs::perms::owner_all);
        const Outcome o =
            run({KTDEMO_PATH, "--ktserver", server.string(), "--size", "1000", "--plain"});
        // A failed ktdemo keeps its scratch directory for the server's log it names.
        const std::string mark = "(server log: ";
        for (const std::string& line : o.err) {
            // Searched from the end, so that an earlier occurrence of the same words in the
            // message is not taken for the mark.
            const size_t at = line.rfind(mark);
            if (at != std::string::npos && line.back() == ')') {
                // Takes what lies between the mark and the final bracket. In "x (server log:
                // /t/a/log)" the line has 24 characters, the mark starts at 2 and is 13 long, so
                // 24 - 1 - 2 - 13 = 8 characters remain: /t/a/log.
                const fs::path log =
                    line.substr(at + mark.size(), line.size() - 1 - at - mark.size());
                std::error_code ec;
                // The log lies directly in the scratch directory, so its parent is what has to go:
                // /t/a in the example above.
                fs::remove_all(log.parent_path(), ec);
            }
        }
        return o;
    }

    fs::path dir_;
};

TEST_F(KtdemoServerTest, AServerThatCannotBeReachedExitsWith3) {
    const ClosedPort closed;
    const std::string& nowhere = closed.address();
    ASSERT_FALSE(nowhere.empty());
    // The sleep keeps the server process alive, so that its exit is not what ktdemo notices first.
    // Because of exec it replaces the shell, and stopping the server leaves no sleep behind.
    const Outcome o = runWithServer("echo 'ktserver listening on " + nowhere + "'\nexec sleep 600");
    EXPECT_EQ(o.status, 3) << describe(o);
    ASSERT_EQ(o.err.size(), 1u) << describe(o);
    const std::string expected =
        "ktdemo: cannot reach the server at " + nowhere + " (Connection refused)";
    // Only the beginning is compared, since the line may go on with the path of the server log,
    // which changes from run to run.
    EXPECT_EQ(o.err[0].compare(0, expected.size(), expected), 0) << o.err[0];
}

// The script passes none of ktdemo's arguments on, so the server knows alice and bob only by the
// passwords given here. Port 0 lets the system pick a free port, and exec makes the real server
// the process that ktdemo started.
TEST_F(KtdemoServerTest, ARefusedLoginExitsWith4) {
    // A real server that knows other passwords than the ones ktdemo made up.
    const Outcome o = runWithServer(std::string("exec '") + KTSERVER_PATH +
                                    "' --port 0 --user alice:not-the-demo-password "
                                    "--user bob:not-the-demo-password --log-level off");
    EXPECT_EQ(o.status, 4) << describe(o);
    ASSERT_EQ(o.err.size(), 1u) << describe(o);
    const std::string expected =
        "ktdemo: login refused for user alice (wrong user name or password?)";
    EXPECT_EQ(o.err[0].compare(0, expected.size(), expected), 0) << o.err[0];
    // The message may name the user, but the password the server holds must not turn up in it.
    EXPECT_EQ(o.err[0].find("not-the-demo-password"), std::string::npos);
}

}  // namespace
