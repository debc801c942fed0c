// ktchat as its users drive it: real ktchat processes talking to a real ktserver through
// their stdin, stdout and stderr. Every read has a deadline; children still running when a
// test ends are killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CertMaker.h"
#include "ClosedPort.h"
#include "FaultProxy.h"
#include "PtyProcess.h"
#include "Subprocess.h"
#include "support/KtServerProcess.h"
#include "support/NatsServerProcess.h"

using namespace ktchat;
namespace fs = std::filesystem;

namespace {

const std::chrono::seconds kWait(20);

// Whether line is pattern, in which each "{}" stands for one or more characters; what each
// stood for goes to *holes. Taking each literal piece at its leftmost place is enough: the
// last one is pinned to the end.
bool matches(const std::string& line, const std::string& pattern,
             std::vector<std::string>* holes = nullptr) {
    static const std::string hole = "{}";
    size_t p = pattern.find(hole);
    if (p == std::string::npos) {
        return line == pattern;
    }
    if (line.compare(0, p, pattern, 0, p) != 0) {
        return false;
    }
    std::vector<std::string> found;
    size_t at = p;
    for (;;) {
        p += hole.size();
        const size_t next = pattern.find(hole, p);
        const std::string piece = pattern.substr(p, next - p);
        size_t end;
        if (next == std::string::npos) {
            if (line.size() < at + 1 + piece.size() ||
                line.compare(line.size() - piece.size(), piece.size(), piece) != 0) {
                return false;
            }
            end = line.size() - piece.size();
        } else if ((end = line.find(piece, at + 1)) == std::string::npos) {
            return false;
        }
        found.push_back(line.substr(at, end - at));
        if (next == std::string::npos) {
            break;
        }
        at = end + piece.size();
        p = next;
    }
    if (holes != nullptr) {
        *holes = std::move(found);
    }
    return true;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// One ktchat process. Lines read while waiting for another are kept: the order between
// traffic of different connections (text, files, notifications) is not fixed.
class Chat {
  public:
    explicit Chat(std::string name) : name_(std::move(name)) {}

    bool start(const std::vector<std::string>& argv, std::string* why) {
        Subprocess::Options options;
        options.pipeStdin = true;
        options.pipeStderr = true;
        return proc_.start(argv, options, why);
    }

    // Waits for a stdout (or stderr) line that matches() pattern; what its holes stood for
    // goes to *holes.
    ::testing::AssertionResult expect(const std::string& pattern,
                                      std::vector<std::string>* holes = nullptr) {
        return find(outLines_, false, pattern, holes);
    }
    ::testing::AssertionResult expectError(const std::string& pattern) {
        return find(errLines_, true, pattern, nullptr);
    }

    bool say(const std::string& line) { return proc_.write(line + "\n"); }
    void endInput() { proc_.closeStdin(); }

    // Its exit status; -1 when it did not end in time.
    int exitStatus() {
        int status = -1;
        return proc_.wait(deadlineIn(kWait), &status) ? status : -1;
    }

    // Lines of stderr not yet expected, up to the end of the stream.
    std::vector<std::string> remainingErrors() {
        std::string line;
        while (proc_.readErrorLine(line, deadlineIn(kWait))) {
            errLines_.push_back(line);
        }
        return errLines_;
    }

    // What it wrote, including what was not read yet (a sanitizer's report, say).
    std::string describe() {
        std::string line;
        while (proc_.readLine(line, deadlineIn(std::chrono::seconds(2)))) {
            outLines_.push_back(line);
        }
        while (proc_.readErrorLine(line, deadlineIn(std::chrono::seconds(2)))) {
            errLines_.push_back(line);
        }
        return "\n--- " + name_ + " stdout\n" + proc_.transcript() + "--- " + name_ + " stderr\n" +
               proc_.errors() + "---";
    }

  private:
    ::testing::AssertionResult find(std::vector<std::string>& kept, bool errors,
                                    const std::string& pattern, std::vector<std::string>* holes) {
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (matches(*it, pattern, holes)) {
                kept.erase(it);
                return ::testing::AssertionSuccess();
            }
        }
        const Deadline deadline = deadlineIn(kWait);
        std::string line;
        while (errors ? proc_.readErrorLine(line, deadline) : proc_.readLine(line, deadline)) {
            if (matches(line, pattern, holes)) {
                return ::testing::AssertionSuccess();
            }
            kept.push_back(line);
        }
        return ::testing::AssertionFailure()
               << name_ << (errors ? " stderr" : " stdout") << " never showed \"" << pattern
               << "\" ("
               << (proc_.timedOut() ? "waited " + std::to_string(kWait.count()) + " s"
                                    : std::string("the stream ended"))
               << ")" << describe();
    }

    const std::string name_;
    Subprocess proc_;
    std::vector<std::string> outLines_;
    std::vector<std::string> errLines_;
};

// Whether line begins with a time of day, "HH:MM:SS ", and goes on with rest.
bool stamped(const std::string& line, const std::string& rest) {
    if (line.size() != 9 + rest.size() || line.compare(9, std::string::npos, rest) != 0 ||
        line[2] != ':' || line[5] != ':' || line[8] != ' ') {
        return false;
    }
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
    }
    return true;
}

// Whether text holds a colour or other SGR sequence: ESC [ digits and ';' m.
bool hasSgr(const std::string& text) {
    for (size_t at = text.find("\033["); at != std::string::npos; at = text.find("\033[", at + 1)) {
        size_t end = at + 2;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
            ++end;
        }
        if (end < text.size() && text[end] == 'm') {
            return true;
        }
    }
    return false;
}

// The expectations below are only as strict as this.
TEST(KtchatPatternTest, HolesTakeOneOrMoreCharacters) {
    const struct {
        const char* line;
        const char* pattern;
        bool matches;
        std::vector<std::string> holes;
    } cases[] = {
        {"* bob added", "* bob added", true, {}},
        {"* bob added.", "* bob added", false, {}},
        {"* conference conf-12 created", "* conference conf-{} created", true, {"12"}},
        {"* conference conf- created", "* conference conf-{} created", false, {}},
        {"x: a: b", "{}: {}", true, {"x", "a: b"}},
        {"ab", "a{}b", false, {}},
        {"a.b.c", "{}.c", true, {"a.b"}},
        {"/d/none.pw: No such", "{}none.pw: {}", true, {"/d/", "No such"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " ~ " + c.pattern);
        std::vector<std::string> holes;
        EXPECT_EQ(matches(c.line, c.pattern, &holes), c.matches);
        EXPECT_EQ(holes, c.holes);
    }
}

class KtchatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A child that died must fail a write to its stdin, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        char path[] = "/tmp/ktchat-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        dir_ = path;
        writeFile(dir_ / "accounts", "alice:alice-pw\nbob:bob-pw\ncarol:carol-pw\n");
        for (const char* user : {"alice", "bob", "carol"}) {
            writeFile(dir_ / (std::string(user) + ".pw"), std::string(user) + "-pw\n");
        }
        std::string why;
        ASSERT_TRUE(server_.start(
            {"--port", "0", "--accounts", (dir_ / "accounts").string(), "--log-level", "info"},
            (dir_ / "ktserver.log").string(), &why, kWait))
            << why;
        address_ = server_.address();
    }

    void TearDown() override {
        chats_.clear();  // kills what still runs
        terminals_.clear();
        if (!server_.stop(nullptr, std::chrono::seconds(5))) {
            server_.kill();
        }
        if (HasFailure()) {
            std::printf("--- ktserver log\n%s---\n", slurp(dir_ / "ktserver.log").c_str());
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path downloads(const std::string& user) const { return dir_ / (user + "-downloads"); }

    // ktchat for user with the given trailing arguments; the password file is user's own
    // unless another is named.
    Chat& chat(const std::string& user, const std::vector<std::string>& args,
               const std::string& passwordFile = std::string()) {
        std::vector<std::string> argv = {
            KTCHAT_PATH,
            "--server",
            serverOf_.count(user) != 0 ? serverOf_.at(user) : address_,
            "--user",
            user,
            "--password-file",
            passwordFile.empty() ? (dir_ / (user + ".pw")).string() : passwordFile,
            "--download-dir",
            downloads(user).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        chats_.emplace_back(new Chat(user));
        std::string why;
        EXPECT_TRUE(chats_.back()->start(argv, &why)) << why;
        return *chats_.back();
    }

    // ktchat for user on a terminal of its own, with the given trailing arguments and
    // environment (over a plain one: no ~/.editrc, UTF-8, colour allowed).
    PtyProcess& terminalChat(const std::string& user, const std::vector<std::string>& args,
                             std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {KTCHAT_PATH,
                                         "--server",
                                         address_,
                                         "--user",
                                         user,
                                         "--password-file",
                                         (dir_ / (user + ".pw")).string(),
                                         "--download-dir",
                                         downloads(user).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        for (const auto& kv : std::map<std::string, std::string>{{"TERM", "xterm"},
                                                                 {"HOME", dir_.string()},
                                                                 {"EDITRC", ""},
                                                                 {"LC_ALL", "C.UTF-8"},
                                                                 {"NO_COLOR", ""}}) {
            env.insert(kv);  // what the test gives stays
        }
        terminals_.emplace_back(new PtyProcess);
        std::string why;
        EXPECT_TRUE(terminals_.back()->start(argv, env, &why)) << why;
        return *terminals_.back();
    }

    // alice creates a conference and adds bob, who joins it with bobArgs.
    std::string aliceAndBob(Chat*& alice, Chat*& bob,
                            const std::vector<std::string>& bobArgs = {}) {
        alice = &chat("alice", {"create", "Planning"});
        std::vector<std::string> holes;
        EXPECT_TRUE(alice->expect("* conference conf-{} created", &holes));
        if (holes.empty()) {
            return std::string();
        }
        const std::string confId = "conf-" + holes[0];
        // Only participants may join.
        alice->say("/add bob");
        EXPECT_TRUE(alice->expect("* bob added"));
        std::vector<std::string> args = bobArgs;
        args.insert(args.end(), {"join", confId});
        bob = &chat("bob", args);
        EXPECT_TRUE(bob->expect("* joined conference " + confId));
        EXPECT_TRUE(alice->expect("* bob joined"));
        return confId;
    }

    // alice and bob chat, alice sends a file and quits; bob takes it (asked, or into the
    // directory of --accept-into), saves it and hears her leave.
    void chatAndSendAFile(bool ask) {
        Chat* alice = nullptr;
        Chat* bob = nullptr;
        const std::string confId =
            aliceAndBob(alice, bob,
                        ask ? std::vector<std::string>()
                            : std::vector<std::string>{"--accept-into", downloads("bob").string()});
        ASSERT_FALSE(confId.empty());

        alice->say("hello bob");
        EXPECT_TRUE(bob->expect("[alice] hello bob"));
        bob->say("hi alice");
        EXPECT_TRUE(alice->expect("[bob] hi alice"));
        // A doubled slash sends a line that starts with one.
        bob->say("//etc is a directory");
        EXPECT_TRUE(alice->expect("[bob] /etc is a directory"));

        // Several windows of blocks and a partial last block; quitting right after /send
        // still delivers the whole file.
        std::string data(300 * 1024 + 123, '\0');
        std::mt19937 gen(42);
        for (char& c : data) {
            c = static_cast<char>(gen() & 0xff);
        }
        const fs::path file = dir_ / "q3 report.bin";
        writeFile(file, data);
        const std::string size = std::to_string(data.size());
        alice->say("/send " + file.string());
        alice->say("/quit");
        EXPECT_TRUE(alice->expect("* sending q3 report.bin (" + size + " bytes) as transfer 1"));
        if (ask) {
            EXPECT_TRUE(bob->expect("* alice offers q3 report.bin (" + size +
                                    " bytes): /accept 1 or /decline 1"));
            bob->say("/accept");
        } else {
            EXPECT_TRUE(bob->expect("* alice is sending q3 report.bin (" + size + " bytes)"));
        }
        const fs::path saved = downloads("bob") / "q3 report.bin";
        EXPECT_TRUE(bob->expect("* received q3 report.bin (" + size + " bytes, sha256 ok) -> " +
                                saved.string()));
        const std::string got = slurp(saved);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the saved file differs from the one sent";
        EXPECT_TRUE(alice->expect("* bob accepted q3 report.bin"));
        EXPECT_TRUE(alice->expect("* bob received q3 report.bin"));
        EXPECT_TRUE(alice->expect("* sent q3 report.bin (" + size + " bytes)"));
        EXPECT_EQ(alice->exitStatus(), 0) << alice->describe();
        EXPECT_TRUE(bob->expect("* alice left"));

        // Progress went to stderr on both sides, never to stdout.
        EXPECT_TRUE(alice->expectError("sending q3 report.bin: 100% {}"));
        EXPECT_TRUE(bob->expectError("receiving q3 report.bin: 100% {}"));
        bob->endInput();
        EXPECT_EQ(bob->exitStatus(), 0) << bob->describe();
        for (const std::string& line : bob->remainingErrors()) {
            EXPECT_EQ(0u, line.find("receiving q3 report.bin: ")) << bob->describe();
        }
    }

    fs::path dir_;
    std::string address_;
    std::map<std::string, std::string> serverOf_;  // users on another server than address_
    kttest::KtServerProcess server_;
    std::vector<std::unique_ptr<Chat>> chats_;
    std::vector<std::unique_ptr<PtyProcess>> terminals_;
};

// alice on one node of a cluster, bob on another.
class KtchatClusterTest : public KtchatTest {
  protected:
    void SetUp() override {
        KtchatTest::SetUp();
        std::string why;
        ASSERT_TRUE(nats_.start(&why)) << why;
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = nats_.nodeArguments();
            args.insert(args.end(),
                        {"--accounts", (dir_ / "accounts").string(), "--log-level", "warning"});
            ASSERT_TRUE(nodes_[i].start(
                args, (dir_ / ("node" + std::to_string(i) + ".log")).string(), &why, kWait))
                << why;
        }
        serverOf_["alice"] = nodes_[0].address();
        serverOf_["bob"] = nodes_[1].address();
    }
    void TearDown() override {
        chats_.clear();
        for (kttest::KtServerProcess& node : nodes_) {
            EXPECT_TRUE(node.stopCleanly()) << node.stderrText();
        }
        KtchatTest::TearDown();
    }

    kttest::NatsServerProcess nats_;
    kttest::KtServerProcess nodes_[2];
};

TEST_F(KtchatTest, ChatAndSendAFile) {
    chatAndSendAFile(true);
}

TEST_F(KtchatClusterTest, ChatAndSendAFileAcrossNodes) {
    chatAndSendAFile(false);
}

// An offer declined is no file for anyone, and the sender's transfer ends with the reason;
// an offer can also be withdrawn half-way with /cancel.
TEST_F(KtchatTest, AFileOfferIsDeclinedOrCancelled) {
    Chat* alice = nullptr;
    Chat* bob = nullptr;
    ASSERT_FALSE(aliceAndBob(alice, bob).empty());
    writeFile(dir_ / "a.txt", "not wanted");
    alice->say("/send " + (dir_ / "a.txt").string());
    EXPECT_TRUE(bob->expect("* alice offers a.txt (10 bytes): /accept 1 or /decline 1"));
    bob->say("/decline 1");
    EXPECT_TRUE(bob->expect("* declined a.txt"));
    EXPECT_TRUE(alice->expect("* bob declined a.txt"));
    EXPECT_TRUE(alice->expectError("ktchat: sending a.txt failed: declined"));
    bob->say("/accept 1");
    EXPECT_TRUE(bob->expectError("ktchat: /accept: no transfer 1 to act on"));

    alice->say("/send " + (dir_ / "missing.bin").string());
    EXPECT_TRUE(alice->expectError("ktchat: cannot send {}missing.bin: No such file or directory"));

    writeFile(dir_ / "b.txt", "withdrawn");
    alice->say("/send " + (dir_ / "b.txt").string());
    EXPECT_TRUE(bob->expect("* alice offers b.txt (9 bytes): /accept 2 or /decline 2"));
    alice->say("/cancel");
    EXPECT_TRUE(alice->expectError("ktchat: sending b.txt failed: cancelled"));
    EXPECT_TRUE(bob->expect("* the offer of b.txt was withdrawn"));
    EXPECT_FALSE(fs::exists(downloads("bob")));
    alice->endInput();
    EXPECT_EQ(alice->exitStatus(), 1) << alice->describe();
}

TEST_F(KtchatTest, ManagesParticipants) {
    Chat* alice = nullptr;
    Chat* bob = nullptr;
    const std::string confId = aliceAndBob(alice, bob);
    ASSERT_FALSE(confId.empty());

    alice->say("/list");
    EXPECT_TRUE(alice->expect("* participants: alice (organiser), bob (member)"));
    // Only the organiser manages participants, and only users the server knows.
    bob->say("/add carol");
    EXPECT_TRUE(bob->expectError("ktchat: cannot add carol: no permission"));
    alice->say("/add dave");
    EXPECT_TRUE(alice->expectError("ktchat: cannot add dave: no such user on the server"));
    alice->say("/add carol");
    EXPECT_TRUE(alice->expect("* carol added"));
    EXPECT_TRUE(bob->expect("* carol added"));
    alice->say("/bogus");
    EXPECT_TRUE(alice->expectError("ktchat: unknown command /bogus {}"));

    alice->say("/remove bob");
    EXPECT_TRUE(alice->expect("* bob removed"));
    EXPECT_TRUE(bob->expect("* you were removed from " + confId));
    EXPECT_EQ(bob->exitStatus(), 1) << bob->describe();
    alice->say("/remove bob");
    EXPECT_TRUE(alice->expectError("ktchat: cannot remove bob: participant not found"));
    alice->say("/list");
    EXPECT_TRUE(alice->expect("* participants: alice (organiser), carol (member)"));
    alice->endInput();
    EXPECT_EQ(alice->exitStatus(), 0) << alice->describe();
}

TEST_F(KtchatTest, ServerShutdownEndsTheClients) {
    Chat* alice = nullptr;
    Chat* bob = nullptr;
    ASSERT_FALSE(aliceAndBob(alice, bob).empty());
    server_.stop(nullptr, kWait);
    for (Chat* c : {alice, bob}) {
        EXPECT_TRUE(c->expect("* server shut down: {}"));
        EXPECT_EQ(c->exitStatus(), 5) << c->describe();
    }
}

// A server that dies without a word: the client hears of it from its broken connections,
// at once, not only when it next sends something, tries to get them back for its resume
// window, and then gives up.
TEST_F(KtchatTest, AVanishedServerIsNoticedWithoutSending) {
    Chat& alice = chat("alice", {"--resume-window", "2", "create", "Planning"});
    ASSERT_TRUE(alice.expect("* conference conf-{} created"));
    server_.kill();
    EXPECT_TRUE(alice.expect("* connection lost, reconnecting\u2026"));
    EXPECT_TRUE(alice.expectError("ktchat: connection to the server lost"));
    EXPECT_EQ(alice.exitStatus(), 5) << alice.describe();
}

// An outage shorter than the window: one line when it starts, one when it is over, and
// what either side said meanwhile arrives.
TEST_F(KtchatTest, AShortOutageIsMendedAndTheChatGoesOn) {
    ktserver::FaultProxy proxy;
    std::string why;
    ASSERT_TRUE(proxy.start("127.0.0.1", static_cast<std::uint16_t>(server_.port()), &why)) << why;
    serverOf_["alice"] = proxy.address();
    Chat* alice = nullptr;
    Chat* bob = nullptr;
    ASSERT_FALSE(aliceAndBob(alice, bob).empty());
    proxy.refuse(std::chrono::seconds(1));
    EXPECT_TRUE(alice->expect("* connection lost, reconnecting\u2026"));
    alice->say("typed while away");
    bob->say("said while you were away");
    EXPECT_TRUE(alice->expect("* back"));
    EXPECT_TRUE(bob->expect("[alice] typed while away"));
    EXPECT_TRUE(alice->expect("[bob] said while you were away"));
    alice->say("still here");
    EXPECT_TRUE(bob->expect("[alice] still here"));
    alice->endInput();
    EXPECT_EQ(alice->exitStatus(), 0) << alice->describe();
    EXPECT_TRUE(alice->remainingErrors().empty()) << alice->describe();
}

TEST_F(KtchatTest, RefusalsAreOneLineOnStderr) {
    Chat& alice = chat("alice", {"create", "Planning"});
    std::vector<std::string> holes;
    ASSERT_TRUE(alice.expect("* conference conf-{} created", &holes));
    const std::string confId = "conf-" + holes[0];
    writeFile(dir_ / "wrong.pw", "not-bobs-password\n");
    writeFile(dir_ / "empty.pw", "");

    const struct {
        const char* what;
        std::string user;
        std::vector<std::string> args;
        std::string passwordFile;
        int status;
        std::string error;
    } cases[] = {
        {"not a participant",
         "carol",
         {"join", confId},
         "",
         1,
         "cannot join " + confId + ": no such conference, or not a participant (no permission)"},
        {"no such conference",
         "bob",
         {"join", "conf-999"},
         "",
         1,
         "cannot join conf-999: no such conference, or not a participant (no permission)"},
        {"wrong password",
         "bob",
         {"join", confId},
         (dir_ / "wrong.pw").string(),
         4,
         "login refused for user bob (wrong user name or password?)"},
        {"wrong password on create",
         "bob",
         {"create", "Mine"},
         (dir_ / "wrong.pw").string(),
         4,
         "login refused for user bob (wrong user name or password?)"},
        {"missing password file",
         "bob",
         {"join", confId},
         (dir_ / "none.pw").string(),
         2,
         "cannot read the password file {}none.pw: No such file or directory"},
        {"empty password file",
         "bob",
         {"join", confId},
         (dir_ / "empty.pw").string(),
         2,
         "the password file {}empty.pw is empty"},
        {"TLS with a server that speaks none",
         "bob",
         {"--tls", "join", confId},
         "",
         3,
         "TLS with the server at " + address_ + " failed: {}; the server may not speak TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Chat& client = chat(c.user, c.args, c.passwordFile);
        EXPECT_EQ(client.exitStatus(), c.status) << client.describe();
        const std::vector<std::string> errors = client.remainingErrors();
        ASSERT_EQ(errors.size(), 1u) << client.describe();
        EXPECT_TRUE(matches(errors[0], "ktchat: " + c.error)) << errors[0];
        // The password never shows.
        EXPECT_EQ(errors[0].find("-pw"), std::string::npos);
        EXPECT_EQ(errors[0].find("not-bobs-password"), std::string::npos);
    }
    // None of it disturbed the conference.
    alice.say("/list");
    EXPECT_TRUE(alice.expect("* participants: alice (organiser)"));
}

TEST_F(KtchatTest, AnUnreachableServerIsReported) {
    const ClosedPort closed;
    ASSERT_FALSE(closed.address().empty());
    const struct {
        std::string server;
        std::string error;
    } cases[] = {
        {closed.address(),
         "cannot reach the server at " + closed.address() + " (Connection refused)"},
        // .invalid never resolves; the resolver's reason depends on the machine.
        {"nosuch.invalid:7000", "unknown host nosuch.invalid ({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        serverOf_["alice"] = c.server;
        Chat& alice = chat("alice", {"create", "Nowhere"});
        EXPECT_EQ(alice.exitStatus(), 3) << alice.describe();
        const std::vector<std::string> errors = alice.remainingErrors();
        ASSERT_EQ(errors.size(), 1u) << alice.describe();
        EXPECT_TRUE(matches(errors[0], "ktchat: " + c.error)) << errors[0];
    }
}

// A person at a terminal: keys edit the line, Up recalls, Tab completes, what arrives
// shows above the line being typed, and the others hear that alice is typing.
TEST_F(KtchatTest, OnATerminalLinesAreEditedRecalledAndCompleted) {
    PtyProcess& alice = terminalChat("alice", {"create", "Planning"});
    std::string created;
    ASSERT_TRUE(alice.expectLine("* conference conf-", &created));
    std::vector<std::string> holes;
    ASSERT_TRUE(matches(created, "{}* conference conf-{} created", &holes)) << created;
    const std::string confId = "conf-" + holes[1];
    // Tab completes the command, and a Tab inserts no tab.
    alice.type("/ad\tbob\r");
    ASSERT_TRUE(alice.expectLine("* bob added"));
    Chat& bob = chat("bob", {"join", confId});
    ASSERT_TRUE(bob.expect("* joined conference " + confId));
    ASSERT_TRUE(alice.expectLine("* bob joined"));

    const struct {
        const char* what;
        std::string keys;
        std::string bobSees;
    } steps[] = {
        {"the first keys of a message", "hel", "* alice is typing"},
        {"Enter", "lo\r", "[alice] hello"},
        {"Up recalls the line, not \"^[[A\"", "\033[A\r", "[alice] hello"},
        {"Left, Ctrl-A and Ctrl-E move within the line", "wrld\033[D\033[D\033[Do\001a \005!\r",
         "[alice] a world!"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        alice.type(step.keys);
        EXPECT_TRUE(bob.expect(step.bobSees));
    }
    // Her own lines, as the others see them, with the time and her name in colour.
    std::string own;
    EXPECT_TRUE(alice.expectLine("] hello", &own));
    EXPECT_TRUE(stamped(own, "[alice] hello")) << own;
    EXPECT_NE(alice.raw().find("alice\033[0m] hello"), std::string::npos);
    EXPECT_TRUE(hasSgr(alice.raw()));

    // A line that arrives while she types goes above hers, which stays as it was.
    alice.type("half");
    ASSERT_TRUE(alice.expectEditLine("> half"));
    bob.say("hi alice");
    std::string heard;
    EXPECT_TRUE(alice.expectLine("[bob] hi alice", &heard));
    EXPECT_TRUE(stamped(heard, "[bob] hi alice")) << heard;
    EXPECT_TRUE(alice.expectEditLine("> half"));
    alice.type(" done\r");
    EXPECT_TRUE(bob.expect("[alice] half done"));

    // Several commands fit: they are listed. Names complete from those in the conference.
    alice.type("/\t");
    EXPECT_TRUE(
        alice.expectLine("/accept  /add  /cancel  /decline  /help  /list  /quit  /remove  /send"));
    alice.type("l\t\r");
    EXPECT_TRUE(alice.expectLine("* participants: alice (organiser), bob (member)"));
    alice.type("/rem\tb\t\r");
    EXPECT_TRUE(alice.expectLine("* bob removed"));
    EXPECT_TRUE(bob.expect("* you were removed from " + confId));

    // Ctrl-D on an empty line leaves.
    alice.type("\004");
    EXPECT_EQ(alice.exitStatus(), 0) << alice.shown();
}

TEST_F(KtchatTest, OnATerminalNoColorIsRespectedAndHelpTellsTheKeys) {
    PtyProcess& alice = terminalChat("alice", {"create", "Planning"}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(alice.expectLine("* conference conf-"));
    alice.type("/help\r");
    EXPECT_TRUE(alice.expectLine("  /add NAME "));
    EXPECT_TRUE(alice.expectLine("Keys: Up and Down recall earlier lines"));
    alice.type("/bogus\r");
    EXPECT_TRUE(alice.expectLine("ktchat: unknown command /bogus (try /help)"));
    alice.type("/quit\r");
    EXPECT_EQ(alice.exitStatus(), 0) << alice.shown();
    // No colour at all: no SGR sequence anywhere.
    EXPECT_FALSE(hasSgr(alice.raw())) << alice.shown();
}

// The server restarted with TLS only, its certificate from an authority made here: ktchat
// with --ca trusting it chats as over plain TCP; trusting another authority, or none
// but the system's, it fails with one line saying why, exit 3.
TEST_F(KtchatTest, OverTlsTheServerIsVerifiedAgainstTheGivenAuthority) {
    ktserver::CertSpec authority;
    authority.commonName = "ktchat test authority";
    authority.authority = true;
    const ktserver::Pem ca = ktserver::CertMaker::selfSigned(authority);
    const ktserver::Pem other = ktserver::CertMaker::selfSigned(authority);
    ktserver::CertSpec leaf;
    leaf.ipAddresses = {"127.0.0.1"};
    const ktserver::Pem identity = ktserver::CertMaker::signedBy(leaf, ca);
    ASSERT_TRUE(ktserver::CertMaker::writeFile((dir_ / "ca.pem").string(), ca.cert, false));
    ASSERT_TRUE(ktserver::CertMaker::writeFile((dir_ / "other.pem").string(), other.cert, false));
    ASSERT_TRUE(
        ktserver::CertMaker::writeFile((dir_ / "server.pem").string(), identity.cert, false));
    ASSERT_TRUE(ktserver::CertMaker::writeFile((dir_ / "server.key").string(), identity.key, true));
    ASSERT_TRUE(server_.stop(nullptr, std::chrono::seconds(5)));
    std::string why;
    ASSERT_TRUE(server_.start({"--port", "0", "--accounts", (dir_ / "accounts").string(),
                               "--log-level", "info", "--tls-cert", (dir_ / "server.pem").string(),
                               "--tls-key", (dir_ / "server.key").string(), "--tls-only"},
                              (dir_ / "ktserver.log").string(), &why, kWait))
        << why;
    address_ = server_.address();

    const std::vector<std::string> trusting = {"--ca", (dir_ / "ca.pem").string()};
    std::vector<std::string> create = trusting;
    create.insert(create.end(), {"create", "Private"});
    Chat& alice = chat("alice", create);
    std::vector<std::string> holes;
    ASSERT_TRUE(alice.expect("* conference conf-{} created", &holes));
    const std::string confId = "conf-" + holes[0];
    alice.say("/add bob");
    ASSERT_TRUE(alice.expect("* bob added"));
    std::vector<std::string> join = trusting;
    join.insert(join.end(), {"join", confId});
    Chat& bob = chat("bob", join);
    ASSERT_TRUE(bob.expect("* joined conference " + confId));
    alice.say("hello over TLS");
    EXPECT_TRUE(bob.expect("[alice] hello over TLS"));

    const struct {
        const char* what;
        std::vector<std::string> args;
    } refused[] = {
        {"another authority", {"--ca", (dir_ / "other.pem").string(), "join", confId}},
        {"the system's authorities", {"--tls", "join", confId}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Chat& client = chat("bob", c.args);
        EXPECT_EQ(client.exitStatus(), 3) << client.describe();
        const std::vector<std::string> errors = client.remainingErrors();
        ASSERT_EQ(errors.size(), 1u) << client.describe();
        EXPECT_TRUE(matches(errors[0], "ktchat: TLS with the server at " + address_ +
                                           " failed: its certificate was refused: {}"))
            << errors[0];
    }
    alice.say("/quit");
    EXPECT_EQ(alice.exitStatus(), 0) << alice.describe();
}

}  // namespace
