// ktserver as an operator runs it: options from a configuration file as from the command
// line, accounts read again on SIGHUP with everyone still connected, log lines that carry
// the time in UTC and their level.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "ConfigFile.h"
#include "ControlRequests.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "ServerLog.h"
#include "Wire.h"
#include "support/KtServerProcess.h"
#include "support/MetricsScrape.h"

using kttest::KtServerProcess;
using kttest::RawClient;
namespace fs = std::filesystem;

namespace {

// This bounds the wait for a log line and the wait for a notification. It is reached only when
// something fails to arrive, so a generous value does not slow a passing run.
const std::chrono::seconds kWait(20);

// Each test gets a directory of its own for configuration, accounts and logs, made before it and
// removed with its contents afterwards, so files of the same name in two tests do not meet.
class OperatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char path[] = "/tmp/ktserver-operator-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        dir_ = path;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and closed before the path is returned. Opening truncates an existing file,
        // which lets a test rewrite its accounts under the path the server already knows.
        std::ofstream(path) << content;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    }
    // Waits until the server's stderr holds `text`; the server writes it a moment after
    // what the test did.
    static ::testing::AssertionResult logShows(const KtServerProcess& server,
                                               const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // The search covers the whole text gathered so far, so a message logged earlier in the run
        // satisfies it at once. To wait for a new event, pass text that has not been logged yet,
        // as the reload test does with its two different messages.
        while (server.stderrText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "the log never said \"" << text << "\":\n"
                                                     << server.stderrText();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionSuccess();
    }

    fs::path dir_;
};

// What a client finds out about a server, one line per question.
std::vector<std::string> probe(KtServerProcess& server) {
    // The order of the questions matters. The two refused logins come before the metrics are read,
    // which wait for a count of 2, and the oversized request comes after the conferences because
    // it costs alice her connection. An early return leaves a list that cannot equal the expected
    // one and whose last line says where it stopped.
    std::vector<std::string> found;
    const auto port = static_cast<std::uint16_t>(server.port());
    // The client is local to the call, so each attempt uses a connection of its own and leaves no
    // session for the next question.
    const auto logsIn = [port](const std::string& user, const std::string& password) {
        RawClient c;
        return c.logIn(port, user, password) ? "admitted" : "refused";
    };
    found.push_back(std::string("alice: ") + logsIn("alice", "a-pw"));
    found.push_back(std::string("alice, wrong password: ") + logsIn("alice", "nope"));
    found.push_back(std::string("guest, temporary: ") + logsIn("guest", ""));
    found.push_back(std::string("dave: ") + logsIn("dave", "d-pw"));

    RawClient alice;
    kttest::ControlRequests requests;
    if (!alice.logIn(port, "alice", "a-pw")) {
        found.push_back("no session for alice");
        return found;
    }
    found.push_back("first conference: " +
                    std::string(requests.create(alice).empty() ? "refused" : "made"));
    // The first conference uses up the limit of one per user that both configurations set, so this
    // request is the one to be turned down. The expected list has 3 as its return value; -1 would
    // mean that the reply had no such field.
    const nlohmann::json second =
        requests.call(alice, MT_CREATE_CONF, {{"confType", "text"}, {"confSubject", "more"}});
    found.push_back("second conference: " + std::to_string(second.value("returnValue", -1)));
    // A request past the control port's frame limit closes the connection.
    const std::string big(3000, 'x');
    // The subject alone is 3000 bytes, past the 2048 that both configurations give the control
    // port, so the frame is too large whatever the JSON around it adds.
    alice.send(ktserver::frame::encode(
        MT_CREATE_CONF, nlohmann::json({{"reqId", "x"}, {"confSubject", big}}).dump()));
    found.push_back(std::string("a 3000-byte request: ") +
                    (alice.waitClosed() ? "connection closed" : "answered"));

    std::string line;
    if (!server.readLine(&line)) {
        found.push_back("no metrics line");
        return found;
    }
    const std::string prefix = "ktserver metrics on http://";
    // The address is the text between the prefix and the next slash. The prefix is 27 characters,
    // so a slash at 42 gives 42 - 27 = 15 characters of host and port. Another line gives an empty
    // address, and the count question then has nothing to scrape.
    const std::string address =
        line.compare(0, prefix.size(), prefix) == 0
            ? line.substr(prefix.size(), line.find('/', prefix.size()) - prefix.size())
            : std::string();
    kttest::Samples samples;
    // The page is polled until the counter shows both refusals, alice's wrong password and dave.
    // The series is looked up with find because a page without it should mean "not yet" and not
    // throw.
    const bool counted = kttest::scrapeUntil(
        address,
        [](const kttest::Samples& s) {
            const auto refused = s.find(R"(ktserver_refusals_total{reason="login_refused"})");
            return refused != s.end() && refused->second >= 2;
        },
        &samples);
    found.push_back(std::string("metrics count the refused logins: ") + (counted ? "yes" : "no"));
    // At warning, the server says nothing of its start.
    found.push_back(
        std::string("info lines: ") +
        (server.stderrText().find(" ktserver info: ") == std::string::npos ? "none" : "some"));
    return found;
}

TEST_F(OperatorTest, AConfigurationFileGivesTheServerItsCommandLineGives) {
    // The values are chosen so that probe can see them at work: an account, a temporary user, a
    // frame limit, a conference limit, a log level and the metrics address. The file below adds
    // bob, whom probe does not ask about.
    const std::vector<std::string> commandLine = {"--port",
                                                  "0",
                                                  "--user",
                                                  "alice:a-pw",
                                                  "--temporary",
                                                  "guest",
                                                  "--max-frame",
                                                  "control:2048",
                                                  "--conferences-per-user",
                                                  "1",
                                                  "--login-delay",
                                                  "0",
                                                  "--log-level",
                                                  "warning",
                                                  "--metrics",
                                                  "127.0.0.1:0"};
    // The same, in a file's words; a password may hold '#', ' ' and ':'.
    const std::string config = write("ktserver.conf",
                                     "# the operator's copy\n"
                                     "port = 0\n"
                                     "\n"
                                     "user = alice:a-pw\n"
                                     "user=bob:b #pw: with spaces\n"
                                     "  temporary   =   guest  \n"
                                     "max-frame = control:2048\n"
                                     "conferences-per-user = 1\n"
                                     "login-delay = 0\n"
                                     "tls-only = no\n"
                                     "log-level = warning\n"
                                     "metrics = 127.0.0.1:0\n");
    const std::vector<std::string> expected = {
        "alice: admitted",
        "alice, wrong password: refused",
        "guest, temporary: admitted",
        "dave: refused",
        "first conference: made",
        "second conference: 3",
        "a 3000-byte request: connection closed",
        "metrics count the refused logins: yes",
        "info lines: none",
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
    } ways[] = {
        {"the command line", commandLine},
        {"the configuration file", {"--config", config}},
    };
    // A new server is started for each way, so counters and conferences begin at zero and one
    // expected list serves both. SCOPED_TRACE tells which way a failure belongs to.
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        KtServerProcess server;
        std::string why;
        ASSERT_TRUE(server.start(way.args, (dir_ / "ktserver.log").string(), &why)) << why;
        EXPECT_EQ(probe(server), expected) << server.stderrText();
        EXPECT_TRUE(server.stopCleanly(&why)) << why;
    }
    // The second user of the file, with the password as written.
    KtServerProcess server;
    std::string why;
    ASSERT_TRUE(server.start({"--config", config}, "", &why)) << why;
    RawClient bob;
    // The name ends at the first colon of the value; the later colon, the number sign and the
    // spaces belong to the password. A number sign starts a comment only where a line begins with
    // it.
    EXPECT_TRUE(bob.logIn(static_cast<std::uint16_t>(server.port()), "bob", "b #pw: with spaces"));
}

TEST_F(OperatorTest, TheCommandLineComesAfterTheFileAndWins) {
    const std::string config = write("ktserver.conf",
                                     "port = 0\nuser = alice:a-pw\n"
                                     "log-level = warning\n");
    KtServerProcess server;
    std::string why;
    // A later value replaces the file's; a repeatable option adds to it.
    ASSERT_TRUE(
        server.start({"--config", config, "--log-level", "info", "--user", "bob:b-pw"}, "", &why))
        << why;
    // The file asks for warning, at which this info line would be missing, so its appearance shows
    // that the command line's level took effect.
    EXPECT_TRUE(logShows(server, " ktserver info: serving "));
    // The password is built from the first letter of the name: "a-pw" for alice, from the file,
    // and "b-pw" for bob, from the command line. Both logins must work, since a second --user does
    // not replace the first.
    for (const char* user : {"alice", "bob"}) {
        RawClient c;
        EXPECT_TRUE(c.logIn(static_cast<std::uint16_t>(server.port()), user,
                            std::string(1, user[0]) + "-pw"))
            << user;
    }
}

TEST_F(OperatorTest, ABadConfigurationIsToldByFileAndLine) {
    const struct {
        const char* content;
        std::string problem;  // after "ktserver: FILE"
    } cases[] = {
        {"port = 0\nprot = 7000\n", ":2: unknown option 'prot'"},
        {"port = 0\nconfig = /etc/other\n", ":2: 'config' cannot be set in a configuration file"},
        {"# fine\nport\n", ":2: expected NAME = VALUE"},
        {"port =\n", ":1: port needs a value"},
        {"tls-only = maybe\n", ":1: tls-only must be yes or no"},
        {"port = 70000\n", ":1: --port must be a number from 0 to 65533"},
        // A prefix is the command line's shorthand, not a file's name.
        {"por = 7000\n", ":1: unknown option 'por'"},
        {"help = yes\n", ":1: unknown option 'help'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string config = write("bad.conf", c.content);
        KtServerProcess server;
        std::string why;
        EXPECT_FALSE(server.start({"--config", config}, "", &why));
        // stop() hands back a wait status, not an exit code, so it has to be taken apart: the
        // process must have ended by itself, with code 2. A server killed by a signal fails the
        // first half.
        int status = -1;
        server.stop(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        // The whole output is compared, so a second message or a log line before the problem would
        // fail too.
        EXPECT_EQ(server.stderrText(),
                  "ktserver: " + config + c.problem + "\ntry 'ktserver --help'\n");
    }
    // A file that cannot be opened has no line to name, so the message gives the path and the
    // system's reason instead.
    KtServerProcess server;
    std::string why;
    EXPECT_FALSE(server.start({"--config", (dir_ / "missing.conf").string()}, "", &why));
    EXPECT_NE(
        server.stderrText().find("cannot read the configuration file " +
                                 (dir_ / "missing.conf").string() + ": No such file or directory"),
        std::string::npos)
        << server.stderrText();
}

// bob is connected when his account goes; he stays, and only a new login of his is
// refused. carol's account comes and she logs in. A file that does not parse changes
// nothing.
TEST_F(OperatorTest, SighupReadsTheAccountsAgainWithEveryoneStillConnected) {
    const std::string accounts = write("accounts", "alice:a-pw\nbob:b-pw\n");
    KtServerProcess server;
    std::string why;
    ASSERT_TRUE(server.start(
        {"--port", "0", "--accounts", accounts, "--log-level", "info", "--login-delay", "0"}, "",
        &why))
        << why;
    const auto port = static_cast<std::uint16_t>(server.port());
    RawClient aliceCtl;
    kttest::ControlRequests requests;
    ASSERT_TRUE(aliceCtl.logIn(port, "alice", "a-pw"));
    // The conference is made on the control port, and bob is added to it before he joins. The
    // conference itself is joined on the next port, with its id given at login.
    const std::string confId = requests.create(aliceCtl);
    ASSERT_EQ(requests.add(aliceCtl, confId, "bob").value("returnValue", -1), 0);
    RawClient alice;
    RawClient bob;
    ASSERT_TRUE(alice.logIn(port + 1, "alice", "a-pw", confId));
    ASSERT_TRUE(bob.logIn(port + 1, "bob", "b-pw", confId));
    // alice joins first and is therefore told of bob's arrival. That frame has to be taken off
    // here, or her next recvFrame would return it in place of bob's answer.
    ASSERT_TRUE(alice.recvFrame());  // NOTIFY: bob joined

    write("accounts", "alice:a-pw\ncarol:c-pw\n");
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    // A signal is handled some time after kill returns. Without waiting for this line the logins
    // below could still meet the old accounts. The count of 2 is alice and carol.
    ASSERT_TRUE(logShows(server, "accounts replaced: 2 accounts, 0 temporary users"));
    const auto logsIn = [port](const std::string& user, const std::string& password) {
        RawClient c;
        return c.logIn(port, user, password);
    };
    EXPECT_TRUE(logsIn("carol", "c-pw"));
    // bob is refused here while his earlier connection is still open; the exchange that follows
    // shows that the reload did not touch it.
    EXPECT_FALSE(logsIn("bob", "b-pw"));
    EXPECT_TRUE(logsIn("alice", "a-pw"));
    // bob's session goes on, both ways.
    const auto page = [](const std::string& sender, const std::string& body) {
        return ktserver::frame::encode(MT_TEXT, nlohmann::json({{"sender", sender},
                                                                {"subType", ""},
                                                                {"contentType", "text/plain"},
                                                                {"body", body}})
                                                    .dump());
    };
    ASSERT_TRUE(alice.send(page("alice", "still there?")));
    const auto toBob = bob.recvFrame();
    ASSERT_TRUE(toBob);
    EXPECT_NE(toBob->content.find("still there?"), std::string::npos);
    ASSERT_TRUE(bob.send(page("bob", "yes")));
    const auto toAlice = alice.recvFrame();
    ASSERT_TRUE(toAlice);
    EXPECT_NE(toAlice->content.find("\"yes\""), std::string::npos);

    // One bad line spoils the whole file: alice's line is valid, but nothing of the file is used.
    // Waiting for the message first makes sure that the reload has been tried.
    write("accounts", "alice:a-pw\nbroken line\n");
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(logShows(server, "SIGHUP: " + accounts +
                                     ":2: expected NAME:PASSWORD; the accounts stay as they were"));
    // carol admitted and bob refused are the results of the first reload, so what stays in force
    // is the last good file and not the one the server started with.
    EXPECT_TRUE(logsIn("carol", "c-pw"));
    EXPECT_FALSE(logsIn("bob", "b-pw"));
    EXPECT_TRUE(server.stopCleanly(&why)) << why;
}

TEST_F(OperatorTest, LogLinesCarryTheTimeInUtcAndTheirLevel) {
    KtServerProcess server;
    std::string why;
    ASSERT_TRUE(
        server.start({"--port", "0", "--user", "alice:a-pw", "--log-level", "info"}, "", &why))
        << why;
    // The wrong password is there to produce a warning next to the info lines of the start; the
    // set of levels at the end expects both. Waiting for the line keeps the stop from coming
    // before it is written.
    RawClient refused;
    EXPECT_FALSE(refused.logIn(static_cast<std::uint16_t>(server.port()), "alice", "nope"));
    ASSERT_TRUE(logShows(server, "login of user alice refused"));
    // The clock is read while the server still runs, so the stamps before and after it lie close
    // to it.
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(server.stopCleanly(&why)) << why;
    std::istringstream log(server.stderrText());
    std::string text;
    int lines = 0;
    std::set<std::string> levels;
    while (std::getline(log, text)) {
        // 2026-12-26T09:30:00.123Z ktserver LEVEL: ...
        std::tm utc = {};
        int millis = -1;
        char level[16] = "";
        int used = 0;
        // Eight conversions are expected because %n is not counted. The level is read up to 15
        // characters, which leaves room for the terminator in its 16. If the colon and space after
        // the level are missing the result is still 8 but `used` stays 0, which the check below
        // catches; it also demands some text after them.
        ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ ktserver %15[a-z]: %n",
                              &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                              &utc.tm_sec, &millis, level, &used),
                  8)
            << text;
        // %4d accepts fewer than four digits, so the position of the first dash is what proves a
        // four-digit year.
        EXPECT_EQ(text[4], '-') << text;
        EXPECT_EQ(used > 0 && static_cast<size_t>(used) < text.size(), true) << text;
        EXPECT_TRUE(millis >= 0 && millis <= 999) << text;
        // A tm counts years from 1900 and months from 0, so 2026 becomes 126 and December becomes
        // 11.
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        // Read as UTC, the stamp is within the test's own minutes.
        EXPECT_LE(std::llabs(static_cast<long long>(::timegm(&utc) - now)), 120) << text;
        levels.insert(level);
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_EQ(levels, (std::set<std::string>{"info", "warning"}));
}

// systemd's side of Type=notify: a datagram socket named by $NOTIFY_SOCKET.
TEST_F(OperatorTest, TellsSystemdWhenItIsReadyReloadingAndStopping) {
    const std::string path = (dir_ / "notify").string();
    // The socket is bound before the server starts, so a message sent early waits in its queue.
    // Being a datagram socket, it hands over one message per recv, and the calls of told() below
    // see them in the order sent.
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    const auto told = [sock]() -> std::string {
        pollfd p = {sock, POLLIN, 0};
        // kWait is converted to the milliseconds poll expects, 20000. A timeout gives "(nothing)",
        // so a missing message shows up as a failed comparison and not as a test that hangs.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) {
            return "(nothing)";
        }
        char message[512];
        const ssize_t n = ::recv(sock, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<size_t>(n)) : "(nothing)";
    };
    KtServerProcess server;
    server.setEnvironment({"NOTIFY_SOCKET=" + path});
    std::string why;
    ASSERT_TRUE(server.start({"--port", "0", "--user", "alice:a-pw"}, "", &why)) << why;
    const std::string ready = "READY=1\nSTATUS=serving " + server.address();
    EXPECT_EQ(told(), ready);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    // One SIGHUP gives two messages: the reload is announced, then the ready text is sent again in
    // full, status included.
    EXPECT_EQ(told(), "RELOADING=1");
    EXPECT_EQ(told(), ready);
    ASSERT_TRUE(server.stopCleanly(&why)) << why;
    // The process has already ended here, but its last datagram is still in the socket's queue and
    // can be read.
    EXPECT_EQ(told(), "STOPPING=1");
    ::close(sock);
}

TEST(ServerLogTest, TimesAreIsoUtcWithMilliseconds) {
    // The fraction is cut, not rounded: 5999999 ns is just under 6 ms and gives .005. The last
    // case is the final second of a day, where rounding up would have moved the date.
    const struct {
        timespec at;
        const char* text;
    } cases[] = {
        {{0, 0}, "1970-01-01T00:00:00.000Z"},
        {{0, 5999999}, "1970-01-01T00:00:00.005Z"},
        {{1798243199, 999000000}, "2026-12-25T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ktserver::isoTime(c.at), c.text);
    }
}

TEST(ServerLogTest, TheJournalIsTheStreamItsVariableNames) {
    char path[] = "/tmp/ktserver-journal-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const int other = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The name is the device and inode number of the open file, in decimal with a colon between.
    // The same descriptor matches it, while /dev/null, a missing or empty variable, text of
    // another form and a different inode on the same device do not.
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_TRUE(ktserver::streamIsJournal(fd, named.c_str()));
    EXPECT_FALSE(ktserver::streamIsJournal(other, named.c_str()));
    EXPECT_FALSE(ktserver::streamIsJournal(fd, nullptr));
    EXPECT_FALSE(ktserver::streamIsJournal(fd, ""));
    EXPECT_FALSE(ktserver::streamIsJournal(fd, "journal"));
    EXPECT_FALSE(ktserver::streamIsJournal(fd, (std::to_string(st.st_dev) + ":1").c_str()));
    ::close(other);
    ::close(fd);
    ::unlink(path);
}

// The file's reading itself, on a program of its own.
TEST(ConfigFileTest, SettingsInTheOrderWrittenOrTheFirstProblem) {
    // The ids are what readConfigFile puts into its settings, so the results can be compared
    // without names. The bool of an option tells whether it takes a value, and flag is the one
    // that does not.
    enum { PORT, FLAG, USER, CONFIG };
    const ktcli::Program program = {"prog",
                                    "1",
                                    "",
                                    {{"port", true, PORT},
                                     {"flag", false, FLAG},
                                     {"user", true, USER},
                                     {"config", true, CONFIG}}};
    char dir[] = "/tmp/ktcli-config-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/prog.conf";
    // Settings keep the order of the file, and a repeated name is kept twice. Spaces around the
    // value and a carriage return are dropped, and the first equals sign divides, so "user = a =
    // b" has the value "a = b". A flag set to yes, on or true gives a setting with an empty value,
    // and no, off or false gives none: six lines, three settings.
    const struct {
        const char* content;
        std::vector<std::pair<int, std::string>> settings;
        std::string error;  // after "PATH"
    } cases[] = {
        {"", {}, ""},
        {"# only\n\n   \n#port = 1\n", {}, ""},
        {"port = 1\nuser = a:b\nuser = c : d \nport=2\r\n",
         {{PORT, "1"}, {USER, "a:b"}, {USER, "c : d"}, {PORT, "2"}},
         ""},
        {"flag = yes\nflag = on\nflag = true\nflag = no\nflag = off\nflag = false\n",
         {{FLAG, ""}, {FLAG, ""}, {FLAG, ""}},
         ""},
        {"user = a = b\n", {{USER, "a = b"}}, ""},
        {"port = 1\n= 2\n", {}, ":2: unknown option ''"},
        {"Port = 1\n", {}, ":1: unknown option 'Port'"},
        {"config = x\n", {}, ":1: 'config' cannot be set in a configuration file"},
        {"flag\n", {}, ":1: expected NAME = VALUE"},
        {"flag = 1\n", {}, ":1: flag must be yes or no"},
        {"user = \n", {}, ":1: user needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(path) << c.content;
        std::vector<ktcli::Setting> settings;
        std::string error;
        // The list names options that the program knows but a file may not set, which is why
        // config has a message of its own instead of being unknown.
        const bool ok = ktcli::readConfigFile(path, program, {"config"}, &settings, &error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error.empty() ? std::string() : path + c.error);
        // The settings are compared only on success; after a failure the test asks nothing of what
        // the vector holds. The `where` of a setting starts with the path and a colon, the same
        // form the errors use.
        if (ok) {
            std::vector<std::pair<int, std::string>> got;
            for (const ktcli::Setting& s : settings) {
                got.emplace_back(s.id, s.value);
                EXPECT_EQ(s.where.rfind(path + ":", 0), 0u);
            }
            EXPECT_EQ(got, c.settings);
        }
    }
    std::vector<ktcli::Setting> settings;
    std::string error;
    EXPECT_FALSE(ktcli::readConfigFile(std::string(dir) + "/none", program, {}, &settings, &error));
    EXPECT_EQ(error, "cannot read the configuration file " + std::string(dir) +
                         "/none: No such file or directory");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
