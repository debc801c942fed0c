// Bad input from the network and the listening ports: the servers close what they cannot
// read and keep serving everybody else.
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KtServer.h"
#include "Listeners.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "TestServer.h"
#include "Wire.h"

using namespace ktserver;
using kttest::RawClient;

namespace {

// Quiets the expected warnings of a test and restores the level after it.
class QuietLog {
  public:
    // The initializer reads the current level before the body overwrites it. Reading it after
    // setLogLevel would save Error, and the destructor would then leave the log quiet for the
    // tests that follow.
    QuietLog() : saved_(logLevel()) { setLogLevel(LogLevel::Error); }
    ~QuietLog() { setLogLevel(saved_); }

  private:
    LogLevel saved_;
};

// Lets frame::header lay out a well-formed header and then overwrites byte 0 (the first magic
// byte) and byte 2 (the version). A caller can so damage one field and leave the others as a sound
// frame has them; passing 'R' and 1 damages neither of the two.
std::string header(const char magic0, char version, std::uint32_t length, std::uint8_t majorLen,
                   std::uint8_t minorLen) {
    std::string h = frame::header(length, majorLen, minorLen);
    h[0] = magic0;
    h[2] = version;
    return h;
}

// Sends each corrupt header between two keep-alives, to the control port and to the text port. The
// first keep-alive must be recorded and the second must not, which shows that the server handles
// what came before the damage and does not look for a new frame start after it.
TEST(CorruptFrames, CloseTheConnectionAfterWhatCameBefore) {
    QuietLog quiet;
    TestServer server;
    ASSERT_TRUE(server.start());
    // The length field counts the 16 header bytes too. So 15 cannot even hold the header, 20
    // leaves 4 bytes for names that claim 3 + 2 = 5, and 16 + 16777216 + 1 is one content byte
    // over the limit.
    const std::string corrupt[] = {
        header('X', 1, 16, 0, 0),                    // magic
        header('R', 2, 16, 0, 0),                    // version
        header('R', 1, 15, 0, 0),                    // shorter than its header
        header('R', 1, 20, 3, 2),                    // type names longer than the frame
        header('R', 1, 16 + (16u << 20) + 1, 0, 0),  // content above 16 MiB
    };
    // Tells waitForConnection which connection of a kind to wait for. Each header opens one
    // control and one text connection, so the index moves on once per header, after both ports,
    // and closed connections still count.
    std::size_t index = 0;
    for (const std::string& bad : corrupt) {
        for (int port = 0; port < 2; ++port) {
            RawClient client;
            ASSERT_TRUE(client.logIn(static_cast<std::uint16_t>(server.port() + port), "u", "p",
                                     port == 0 ? "" : "c"));
            const auto id = server.waitForConnection(port == 0 ? PortKind::Control : PortKind::Text,
                                                     TestServer::Stage::Ready, index);
            ASSERT_TRUE(id);
            ASSERT_TRUE(client.send(frame::noop() + bad + frame::noop()));
            EXPECT_TRUE(client.waitClosed()) << index;
            // The client seeing the end of the stream does not prove that the server has finished
            // its record. Waiting for the close on the server's side comes first, so that
            // closeReason is filled in when the recording is taken.
            ASSERT_TRUE(server.waitForClose(*id));
            const Recording r = server.recording();
            EXPECT_EQ(r.find(*id)->closeReason, "corrupt frame header") << index;
            EXPECT_EQ(r.find(*id)->count(MT_NOOP), 1u) << "only the frame before it";
        }
        ++index;
    }
}

// KtServer offers no recording here, so the test can check only the closing. It knows its users
// from the options, so alice needs an account before the login can succeed and the bad header can
// arrive after a complete handshake.
TEST(CorruptFrames, TheConferenceServerClosesToo) {
    QuietLog quiet;
    KtServerOptions options;
    options.accounts["alice"] = "pw";
    KtServer server(options);
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_TRUE(client.logIn(server.port(), "alice", "pw"));
    ASSERT_TRUE(client.send(frame::corruptHeader()));
    EXPECT_TRUE(client.waitClosed());
}

// Random input, the same every run: raw bytes on every port, bytes after a valid login
// text, and well-framed junk after a complete handshake.
void sendGarbage(std::uint16_t port, const std::string& user, const std::string& password,
                 const std::string& confId, int connections) {
    // The standard fixes the number sequence of mt19937 for a given seed. The code below reduces
    // the numbers with % because the results of the standard distributions may differ between
    // libraries.
    std::mt19937 rng(20240917);
    auto bytes = [&](std::size_t max) {
        // The length is 1 to max: the remainder gives 0 to max - 1 and the + 1 rules out an empty
        // string.
        std::string out(rng() % max + 1, '\0');
        for (char& c : out) {
            c = static_cast<char>(rng());
        }
        return out;
    };
    // Well-formed requests, so that junk with few or no changed bytes gets past the JSON parser
    // and reaches the code that handles requests. The conference id is built in so that some of
    // them hit a conference that exists.
    const std::string templates[] = {
        R"({"reqId":"1","confType":"text","confSubject":"s"})",
        R"({"reqId":"2","confId":")" + confId +
            R"(","participants":[{"partId":"x","roles":["r"]}]})",
        R"({"reqId":"3","confId":")" + confId +
            R"(","partId":"x","stream":{"type":"text","dir":"d"}})",
        R"({"sender":"s","subType":"session_typing","body":"b"})",
        R"({"code":5,"param":"p"})",
    };
    for (int i = 0; i < connections; ++i) {
        // Takes the three ports in turn: 240 connections give 80 to each.
        const int offset = i % 3;
        const std::uint16_t target = static_cast<std::uint16_t>(port + offset);
        RawClient client;
        // Mode 0 sends raw bytes, mode 1 a proper text message with raw bytes behind it, and mode
        // 2 goes on to log in and send frames.
        const int mode = static_cast<int>(rng() % 3);
        if (mode < 2) {
            // An ASSERT returns from the function it stands in. A failure here ends sendGarbage,
            // while the calling test carries on with its own checks.
            ASSERT_TRUE(client.connect(target));
            std::string input = mode == 0 ? bytes(2048) : textMessage(bytes(64)) + bytes(512);
            ASSERT_TRUE(client.send(input));
            continue;
        }
        // A junk request may have ended the conference: then the join is refused.
        if (!client.logIn(target, user, password, offset == 0 ? "" : confId)) {
            continue;
        }
        std::string input;
        for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
            std::string content = templates[rng() % 5];
            // Overwrites 0 to 3 bytes, so some requests go out intact. The templates are never
            // empty, which keeps the remainder by content.size() defined.
            for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) {
                content[rng() % content.size()] = static_cast<char>(rng());
            }
            // Gives types from -2 to 25. The cast must come before the subtraction, since 0 - 2 in
            // unsigned arithmetic would wrap to a huge number.
            const int type = static_cast<int>(rng() % 28) - 2;
            input += rng() % 8 == 0 ? frame::encode(type, bytes(40), "application", "binary")
                                    : frame::encode(type, content);
        }
        if (rng() % 2 == 0) {
            input += bytes(64);  // and a broken tail, often a corrupt header
        }
        ASSERT_TRUE(client.send(input));
    }
}

TEST(Garbage, NeverTakesTheTestServerDown) {
    QuietLog quiet;
    TestServer server;
    ASSERT_TRUE(server.start());
    const int connections = 240;
    sendGarbage(server.port(), "alice", "pw", "conf-1", connections);
    // Every connection was read to its end and closed: nothing hangs.
    ASSERT_TRUE(server.waitFor(
        [&](const Recording& r) {
            // Compared for equality with all 240, which works because the test opens its own
            // connection only after this wait.
            std::size_t closed = 0;
            for (const ConnectionRecord& c : r.connections) {
                closed += c.closed ? 1 : 0;
            }
            return closed == static_cast<std::size_t>(connections);
        },
        std::chrono::seconds(60)));
    RawClient client;
    ASSERT_TRUE(client.logIn(server.port(), "alice", "pw"));
    ASSERT_TRUE(client.send(frame::encode(MT_CREATE_CONF, R"({"reqId":"1"})")));
    const auto response = client.recvFrame();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, MT_CREATE_CONF_RESP);
}

TEST(Garbage, NeverTakesTheConferenceServerDown) {
    QuietLog quiet;
    KtServerOptions options;
    // The templates name a participant x, so the account makes that request one about a user the
    // server knows.
    options.accounts = {{"alice", "pw"}, {"x", "pw"}};
    KtServer server(options);
    ASSERT_TRUE(server.start());
    RawClient organiser;
    ASSERT_TRUE(organiser.logIn(server.port(), "alice", "pw"));
    ASSERT_TRUE(organiser.send(
        frame::encode(MT_CREATE_CONF, R"({"reqId":"1","confType":"t","confSubject":"s"})")));
    const auto created = organiser.recvFrame();
    ASSERT_TRUE(created);
    // With false as its third argument, parse does not throw on bad JSON, and a missing confId
    // gives an empty string, which the assertion below catches.
    const std::string confId =
        nlohmann::json::parse(created->content, nullptr, false).value("confId", "");
    ASSERT_FALSE(confId.empty());
    // This text connection stays open while the garbage arrives, so the server has a conference
    // with a live member to handle.
    RawClient listener;
    ASSERT_TRUE(
        listener.logIn(static_cast<std::uint16_t>(server.port() + 1), "alice", "pw", confId));

    sendGarbage(server.port(), "alice", "pw", confId, 240);

    // Still serving: a new login, and a request on the old connection.
    RawClient client;
    ASSERT_TRUE(client.logIn(server.port(), "alice", "pw"));
    // The junk may have ended the conference, so the checks below look at the type of the answer
    // and not at its result.
    ASSERT_TRUE(organiser.send(
        frame::encode(MT_LIST_PARTICIPANT, R"({"reqId":"2","confId":")" + confId + "\"}")));
    const auto listed = organiser.recvFrame();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->type, MT_LIST_PARTICIPANT_RESP);
}

TEST(Ports, ThreeConsecutivePortsAndAClearErrorWhenTaken) {
    TestServer first;
    ASSERT_TRUE(first.start());
    const std::uint16_t port = first.port();
    EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(port));
    for (int offset = 0; offset < 3; ++offset) {
        RawClient client;
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(port + offset)));
    }
    // These clients connect without logging in, so a connection enters the recording before any
    // handshake.
    ASSERT_TRUE(first.waitFor([](const Recording& r) {
        return r.countConnections(PortKind::Control) == 1 &&
               r.countConnections(PortKind::Text) == 1 && r.countConnections(PortKind::File) == 1;
    }));

    std::string error;
    // Starting a running server fails without disturbing it: the next check relies on the first
    // server still holding its ports.
    EXPECT_FALSE(first.start(0, "127.0.0.1", &error));
    EXPECT_EQ(error, "already running");
    QuietLog quiet;
    TestServer second;
    EXPECT_FALSE(second.start(port, "127.0.0.1", &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;

    // Stopped, the ports are free again, and the same server may start anew.
    first.stop();
    EXPECT_TRUE(second.start(port)) << "the triple was released";
    second.stop();
    // Works only because second was stopped just before; while it runs it holds the same three
    // ports.
    EXPECT_TRUE(first.start(port));
}

// Port 0 finds a triple below the ports the kernel gives outgoing connections, so that a
// machine's many clients (in TIME_WAIT or not) never hold a neighbour of the one it picks.
TEST(Ports, PortZeroFindsTriplesBelowTheEphemeralRange) {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // Where the file cannot be read, as on systems other than Linux, the extraction fails and the
    // test is skipped instead of failing.
    if (!(range >> low) || low <= 10003) {
        GTEST_SKIP() << "no room below the ephemeral range here";
    }
    constexpr int kServers = 30;
    // Keeps all the listeners open until the end. If each closed before the next one opened, the
    // same triple could come back and the count of distinct ports would prove nothing.
    std::vector<std::unique_ptr<Listeners>> held;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < kServers; ++i) {
        held.push_back(std::make_unique<Listeners>());
        std::string why;
        ASSERT_TRUE(held.back()->open("127.0.0.1", 0, 0, &why)) << why;
        const std::uint16_t port = held.back()->port();
        // The highest port of the triple is port + 2, and that one too must lie below the range.
        // With low at 32768 the first port can be 32765 at most.
        EXPECT_LT(port + 2, low);
        ports.insert(port);
        for (int offset = 0; offset < 3; ++offset) {
            EXPECT_TRUE(held.back()->listening(offset));
            RawClient client;
            EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(port + offset))) << port;
        }
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kServers)) << "each its own triple";
}

}  // namespace
