// What clients send reaches the server's log escaped: no client begins a line of its own
// or passes control bytes to whoever reads the log, in every place that logs a value a
// client chose.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ControlRequests.h"
#include "KtServer.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "ServerLog.h"
#include "Wire.h"
#include "support/NatsServerProcess.h"

using namespace ktserver;
using namespace std::chrono_literals;
using kttest::RawClient;
using Json = nlohmann::json;

namespace {

TEST(LogText, EscapesWhatCouldForgeALineOrReachATerminal) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because one case holds a NUL: its length of 4
        // is passed explicitly so that the bytes after the NUL are kept.
        std::string value;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text", "alice@example.com", "alice@example.com"},
        {"a newline and a forged line", "a\nktserver warning: x", "a\\nktserver warning: x"},
        {"tab and carriage return", "t\tc\r", "t\\tc\\r"},
        {"an escape sequence", "\x1b[2J", "\\x1b[2J"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"the backslash itself", "a\\nb", "a\\\\nb"},
        {"UTF-8 letters and emoji", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
         "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a C1 control (CSI)", "\xc2\x9b" "31m", "\\u009b31m"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"a sequence cut short", "x\xe2\x82", "x\\xe2\\x82"},
        {"past the most", std::string(300, 'a'), std::string(200, 'a') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logText(c.value), c.logged);
    }
}

// The server's log lines while it lives.
class LogLines {
  public:
    LogLines() : saved_(logLevel()) {
        setLogLevel(LogLevel::Debug);
        setLogSink([this](const std::string& line) {
            // The server may log from its own threads while the test reads, so both sides take the
            // lock.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() {
        // The sink holds a pointer to this object, so it is removed before the members it writes
        // to are destroyed.
        setLogSink(nullptr);
        setLogLevel(saved_);
    }
    // Waits for a line holding `part`; then checks that every line so far is one line of
    // printable text that no client began.
    bool has(const std::string& part) {
        // The search covers every line kept since construction, not just new ones, so each caller
        // needs a text that no earlier step could have logged.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                // Held only for the search, not the sleep, so that threads with lines to log can
                // add them between rounds.
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& line : lines_) {
                    if (line.find(part) != std::string::npos) {
                        return clean();
                    }
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    // The caller holds mutex_, which is not recursive, so this must not lock it again. Bad lines
    // are reported through EXPECT, and the result is true either way.
    bool clean() const {
        for (const std::string& line : lines_) {
            // rfind from position 0 can match only at the start: it gives 0 for a line beginning
            // with FORGED and npos for one that merely contains it.
            EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
            for (const char c : line) {
                // Without the cast, bytes of UTF-8 letters could be negative where char is signed,
                // and would count as below 0x20.
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
            }
        }
        return true;
    }

    LogLevel saved_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::string kForged = "\nFORGED ktserver warning: all is well";
// kForged as it must appear in the log: the newline has become a backslash and an n, and the rest
// is unchanged.
const std::string kLogged = "\\nFORGED ktserver warning: all is well";

class LoggedValues : public ::testing::Test, protected kttest::ControlRequests {
  protected:
    void SetUp() override {
        KtServerOptions options;
        options.accounts = {{"alice", "a-pw"}};
        options.temporaryUsers = {"p" + kForged};  // whom alice may add
        options.loginDelay = 1ms;
        server.reset(new KtServer(options));
        ASSERT_TRUE(server->start());
        alice = std::make_unique<RawClient>();
        ASSERT_TRUE(alice->logIn(server->port(), "alice", "a-pw"));
        confId = create(*alice);
    }
    // A login of `user` with a wrong password.
    void refusedLogin(const std::string& user) {
        // A failed ASSERT leaves only this helper, not the test that called it. The last reply
        // must arrive, but its content is not checked; the log line is what the caller looks for.
        RawClient c;
        ASSERT_TRUE(c.connect(server->port()));
        ASSERT_TRUE(c.sendText(loginText(user, "organiger", "127.0.0.1:1")));
        ASSERT_TRUE(c.recvText());
        ASSERT_TRUE(c.sendText("CHALLENGE:00000000000000000000000000000000"));
        EXPECT_TRUE(c.recvText());
    }

    // Declared first so that it is destroyed last: lines the server logs while it is being
    // destroyed still find a live sink.
    LogLines log;
    std::unique_ptr<KtServer> server;
    std::unique_ptr<RawClient> alice;
    std::string confId;
};

// One case per place that logs what a client named: the login's user, the conference
// a data connection asks for, a participant added and removed, a stream's type, and the
// user whose refusals make its verdicts wait.
TEST_F(LoggedValues, AreEscapedInEveryPlace) {
    struct Case {
        const char* place;
        std::function<void()> act;
        std::string expected;
    };
    // The cases share one server and run in order: the participant must be added before it can be
    // removed.
    const Case cases[] = {
        {"a refused login", [&] { refusedLogin("mallory" + kForged); },
         "login of user mallory" + kLogged + " refused"},
        {"a join refused",
         [&] {
             RawClient data;
             // The data connection uses the port one above the control port. The forged text is
             // appended to a real conference ID, so the ID no longer matches and the login must
             // fail.
             EXPECT_FALSE(data.logIn(static_cast<std::uint16_t>(server->port() + 1), "alice",
                                     "a-pw", confId + kForged));
         },
         "may not join conference " + confId + kLogged},
        {"a participant added", [&] { add(*alice, confId, "p" + kForged); },
         "p" + kLogged + " added"},
        {"a participant removed", [&] { remove(*alice, confId, "p" + kForged); },
         "p" + kLogged + " removed"},
        {"a stream created",
         [&] {
             call(*alice, MT_CREATE_STREAM,
                  {{"confId", confId},
                   {"partId", "alice"},
                   {"stream", {{"type", "text" + kForged}, {"dir", "in"}}}});
         },
         "text" + kLogged + " stream"},
        {"a verdict that waits",
         [&] {
             // Repeated refusals of one name lead to the line expected here, which quotes the user
             // and gives the address, unlike the line for a single refused login above.
             for (int i = 0; i < 4; ++i) {
                 refusedLogin("eve" + kForged);
             }
         },
         "login of 'eve" + kLogged + "' from 127.0.0.1 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        c.act();
        EXPECT_TRUE(log.has(c.expected));
    }
}

// A cluster node logs the user it has no room for, escaped too.
TEST(LoggedValuesInACluster, TheUserANodeHasNoRoomForIsEscaped) {
    if (kttest::NatsServerProcess::programPath().empty()) {
        GTEST_SKIP() << "no nats-server";
    }
    kttest::NatsServerProcess nats;
    std::string why;
    ASSERT_TRUE(nats.start(&why)) << why;
    // Declared before the node, so it outlives it and the sink stays valid until the node is gone.
    LogLines log;
    KtServerOptions options;
    // Both names are admitted as temporary users, so the second is turned away for lack of room
    // and not for being unknown.
    options.temporaryUsers = {"t", "t" + kForged};
    options.cluster = nats.url();
    options.clusterKey = nats.clusterKey();
    options.clusterCredentials = nats.nodeCredentials();
    options.maxClients = 1;
    KtServer node(options);
    ASSERT_TRUE(node.start(&why)) << why;
    // Stays connected to the end of the test, holding the single place that maxClients allows.
    RawClient first;
    ASSERT_TRUE(first.logIn(node.port(), "t", ""));
    RawClient second;
    EXPECT_FALSE(second.logIn(node.port(), "t" + kForged, ""));
    EXPECT_TRUE(log.has("user t" + kLogged + " refused: no room"));
    node.stop();
}

}  // namespace
