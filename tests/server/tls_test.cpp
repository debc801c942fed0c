// The servers over TLS: TLS clients log in and relay on all three ports, beside plain ones
// or alone; records split small or holding many frames carry the same bytes; and what a
// broken or hostile peer does on a TLS port (plain bytes, garbage after the ClientHello
// byte, a handshake that stalls) closes that connection only, with its reason.
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CertMaker.h"
#include "KtServer.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "ServerTls.h"
#include "TestServer.h"
#include "Wire.h"
#include "support/KtServerProcess.h"
#include "support/TlsFiles.h"

using namespace ktserver;
using kttest::RawClient;
using Json = nlohmann::json;

namespace {

// The run's authority and server certificate, and the key of another certificate.
struct Certs {
    kttest::TlsFiles files;
    std::string ca = files.caFile;
    std::string cert = files.certFile;
    std::string key = files.keyFile;
    std::string otherKey = files.path("other.key");

    Certs() {
        CertSpec server;
        server.dnsNames = {"localhost"};
        CertMaker::writeFile(otherKey, CertMaker::selfSigned(server).key, true);
    }
};

const Certs& certs() {
    static const Certs made;
    return made;
}

std::string reasonOf(const TestServer& server, PortKind kind, std::size_t index) {
    const Recording r = server.recording();
    const ConnectionRecord* c = r.nth(kind, index);
    return c != nullptr ? c->closeReason : "(no such connection)";
}

// The conference server over TLS, its clients each plain or TLS, the records each way
// whole or cut small.
struct RelayCase {
    const char* name;
    bool aliceTls;
    bool bobTls;
    std::size_t recordBytes;  // both ways; 0: as large as TLS allows
};

class TlsRelay : public ::testing::TestWithParam<RelayCase> {
  protected:
    void SetUp() override {
        KtServerOptions options;
        options.accounts = {{"alice", "a-pw"}, {"bob", "b-pw"}};
        options.tlsCertFile = certs().cert;
        options.tlsKeyFile = certs().key;
        options.tlsRecordBytes = GetParam().recordBytes;
        server.reset(new KtServer(options));
        ASSERT_TRUE(server->start());
    }

    std::unique_ptr<RawClient> client(const std::string& user, int offset,
                                      const std::string& confId = "") {
        auto c = std::make_unique<RawClient>();
        if (user == "alice" ? GetParam().aliceTls : GetParam().bobTls) {
            c->useTls(certs().ca, GetParam().recordBytes);
        }
        const auto port = static_cast<std::uint16_t>(server->port() + offset);
        EXPECT_TRUE(c->logIn(port, user, user.substr(0, 1) + "-pw", confId))
            << user << " on +" << offset << ": " << c->tlsError();
        return c;
    }

    Json call(RawClient& c, int type, const Json& request) {
        EXPECT_TRUE(c.send(frame::encode(type, request.dump())));
        const auto response = c.recvFrame();
        EXPECT_TRUE(response);
        return response ? Json::parse(response->content, nullptr, false) : Json();
    }

    std::unique_ptr<KtServer> server;
};

TEST_P(TlsRelay, LogsInOnEveryPortAndRelaysTheSameBytes) {
    auto aliceCtl = client("alice", 0);
    const Json created = call(*aliceCtl, MT_CREATE_CONF,
                              {{"reqId", "1"}, {"confType", "text"}, {"confSubject", "tls"}});
    const std::string confId = created.value("confId", "");
    ASSERT_FALSE(confId.empty()) << created.dump();
    ASSERT_EQ(call(*aliceCtl, MT_ADD_PARTICIPANT,
                   {{"reqId", "2"},
                    {"confId", confId},
                    {"participants", {{{"partId", "bob"}, {"roles", {"participator"}}}}}})
                  .value("returnValue", -1),
              0);
    auto alice = client("alice", 1, confId);
    auto bob = client("bob", 1, confId);
    ASSERT_TRUE(alice->recvFrame());  // bob joined

    // Many frames written at once: several to a record, or one cut over many.
    std::string burst;
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
        texts.push_back(frame::encode(
            MT_TEXT, R"({"sender":"alice","body":"message )" + std::to_string(i) + R"("})"));
        burst += texts.back();
    }
    ASSERT_TRUE(alice->send(burst));
    for (const std::string& text : texts) {
        const auto got = bob->recvFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->raw, text);
    }

    // A file block larger than any record.
    auto aliceFile = client("alice", 2, confId);
    auto bobFile = client("bob", 2, confId);
    std::string bytes(12000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    const std::string block = frame::fileBlock(bytes);
    const std::size_t recordsBefore = aliceFile->recordsReceived();
    ASSERT_TRUE(bobFile->send(block));
    const auto got = aliceFile->recvFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, block);
    if (GetParam().aliceTls && GetParam().recordBytes > 0) {
        // The server really cut it: each record carried at most recordBytes of it.
        EXPECT_GE(aliceFile->recordsReceived() - recordsBefore,
                  block.size() / GetParam().recordBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, TlsRelay,
                         ::testing::Values(RelayCase{"BothTls", true, true, 0},
                                           RelayCase{"TlsBesidePlain", true, false, 0},
                                           RelayCase{"RecordsOfSevenBytes", true, true, 7}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) {
                             return std::string(info.param.name);
                         });

class TlsTestServer : public ::testing::Test {
  protected:
    void start(bool tlsOnly) {
        server.setTls(certs().cert, certs().key, tlsOnly);
        server.setHandshakeTimeout(std::chrono::milliseconds(1000));
        ASSERT_TRUE(server.start());
    }
    std::unique_ptr<RawClient> tlsClient() {
        auto c = std::make_unique<RawClient>();
        c->useTls(certs().ca);
        EXPECT_TRUE(c->logIn(server.port(), "alice", "")) << c->tlsError();
        return c;
    }
    // The client is still served: a request is answered.
    static void answers(RawClient& c) {
        ASSERT_TRUE(c.send(frame::encode(MT_LIST_PARTICIPANT, R"({"reqId":"9"})")));
        const auto response = c.recvFrame();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->type, MT_LIST_PARTICIPANT + 1);
    }

    TestServer server;
};

TEST_F(TlsTestServer, TlsOnlyClosesWhatIsNotTlsAndServesTheOthers) {
    start(true);
    auto before = tlsClient();
    const std::string openings[] = {textMessage(loginText("bob", "organiger", "127.0.0.1:1")),
                                    "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                    std::string(1, '\0')};
    std::size_t index = 1;
    for (const std::string& opening : openings) {
        RawClient plain;
        ASSERT_TRUE(plain.connect(server.port()));
        ASSERT_TRUE(plain.send(opening));
        EXPECT_TRUE(plain.waitClosed());
        EXPECT_TRUE(server.waitFor([&](const Recording& r) {
            const ConnectionRecord* c = r.nth(PortKind::Control, index);
            return c != nullptr && c->closed;
        }));
        EXPECT_EQ(reasonOf(server, PortKind::Control, index), "not TLS") << opening;
        EXPECT_FALSE(server.recording().nth(PortKind::Control, index)->loginReceived);
        ++index;
    }
    answers(*before);
    auto after = tlsClient();
    answers(*after);
}

TEST_F(TlsTestServer, BrokenTlsClosesThatConnectionOnly) {
    start(false);
    auto tls = tlsClient();
    RawClient plain;
    ASSERT_TRUE(plain.logIn(server.port(), "carol", ""));  // the first byte says plain

    // Each after the ClientHello byte, or after a finished TLS handshake.
    struct Case {
        const char* what;
        bool handshakeFirst;
        std::string bytes;
    } cases[] = {
        {"text after the byte", false, "\x16 is no handshake record at all, just text"},
        {"a record of no handshake message", false, std::string("\x16\x03\x01\x00\x05hello", 10)},
        {"a record too long", false, std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, 'x')},
        {"plain handshake inside TLS", true,
         textMessage(loginText("dave", "organiger", "127.0.0.1:1"))},
    };
    std::size_t index = 2;
    for (const Case& c : cases) {
        RawClient broken;
        if (c.handshakeFirst) {
            broken.useTls(certs().ca);
        }
        ASSERT_TRUE(broken.connect(server.port())) << c.what;
        ASSERT_TRUE(broken.sendRaw(c.bytes)) << c.what;
        EXPECT_TRUE(broken.waitClosed()) << c.what;
        EXPECT_TRUE(server.waitFor([&](const Recording& r) {
            const ConnectionRecord* conn = r.nth(PortKind::Control, index);
            return conn != nullptr && conn->closed;
        })) << c.what;
        EXPECT_EQ(reasonOf(server, PortKind::Control, index).rfind("TLS failed: ", 0), 0u)
            << c.what << ": " << reasonOf(server, PortKind::Control, index);
        ++index;
    }
    answers(*tls);
    answers(plain);
}

TEST_F(TlsTestServer, AHandshakeStalledInsideTlsMeetsTheHandshakeDeadline) {
    start(true);
    // A record header promising a ClientHello that never comes; a TLS handshake done but
    // no login text after it; half a login text.
    RawClient header;
    ASSERT_TRUE(header.connect(server.port()));
    ASSERT_TRUE(header.sendRaw(std::string("\x16\x03\x01\x00\x50", 5)));
    RawClient silent;
    silent.useTls(certs().ca);
    ASSERT_TRUE(silent.connect(server.port())) << silent.tlsError();
    RawClient half;
    half.useTls(certs().ca);
    ASSERT_TRUE(half.connect(server.port())) << half.tlsError();
    ASSERT_TRUE(half.send(textMessage(loginText("bob", "organiger", "x")).substr(0, 9)));

    auto served = tlsClient();  // meanwhile others log in
    for (RawClient* stalled : {&header, &silent, &half}) {
        EXPECT_TRUE(stalled->waitClosed());
    }
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_TRUE(server.waitFor([&](const Recording& r) {
            const ConnectionRecord* c = r.nth(PortKind::Control, index);
            return c != nullptr && c->closed;
        }));
        EXPECT_EQ(reasonOf(server, PortKind::Control, index), "handshake deadline") << index;
    }
    answers(*served);
}

TEST_F(TlsTestServer, KeyUpdatesAndClosesWithOrWithoutCloseNotify) {
    start(true);
    for (const bool notify : {true, false}) {
        auto c = tlsClient();
        ASSERT_TRUE(c->requestKeyUpdate());
        answers(*c);  // the server read the update and answered under its own new key
        answers(*c);
        c->close(notify);
    }
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_TRUE(server.waitFor([&](const Recording& r) {
            const ConnectionRecord* c = r.nth(PortKind::Control, index);
            return c != nullptr && c->closed;
        }));
        EXPECT_EQ(reasonOf(server, PortKind::Control, index), "closed by the peer") << index;
    }
}

TEST_F(TlsTestServer, KeyUpdatesPastTheirRateCloseTheConnection) {
    start(true);
    auto c = tlsClient();
    for (int i = 0; i < TlsSession::kKeyUpdateBurst; ++i) {
        ASSERT_TRUE(c->requestKeyUpdate());
        answers(*c);  // each one read, and answered under the new key
    }
    ASSERT_TRUE(c->requestKeyUpdate());
    ASSERT_TRUE(c->send(frame::noop()));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_TRUE(server.waitFor([&](const Recording& r) {
        const ConnectionRecord* conn = r.nth(PortKind::Control, 0);
        return conn != nullptr && conn->closed;
    }));
    EXPECT_EQ(reasonOf(server, PortKind::Control, 0), "TLS failed: too many TLS key updates");
    answers(*tlsClient());  // others are served as ever
}

// A host process that embeds the server keeps SIGPIPE at its default: a TLS client that
// has gone while the server writes to it (the first record meets a reset, the next ones
// a closed socket) ends that connection only.
TEST_F(TlsTestServer, AClientVanishingMidWriteRaisesNoSigpipeInTheHost) {
    void (*const previous)(int) = std::signal(SIGPIPE, SIG_DFL);
    start(true);
    auto gone = tlsClient();
    const Recording r = server.recording();
    ASSERT_NE(r.nth(PortKind::Control, 0), nullptr);
    const ConnectionId id = r.nth(PortKind::Control, 0)->id;
    server.stopReading(id);  // so that the server learns of the close only by writing
    gone->close(false);
    const std::string block(256 * 1024, 'x');  // many records each
    for (int i = 0; i < 4; ++i) {
        server.send(id, block);
    }
    EXPECT_TRUE(server.waitFor([&](const Recording& now) {
        const ConnectionRecord* c = now.nth(PortKind::Control, 0);
        return c != nullptr && c->closed;
    }));
    answers(*tlsClient());
    std::signal(SIGPIPE, previous);
}

// The program: a certificate or key it cannot use stops it at once with one line, and a
// plain client of a TLS-only server leaves a line in its log.
TEST(KtServerTls, UnusableSettingsStopItWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"--tls-cert", certs().cert + ".missing", "--tls-key", certs().key},
         1,
         "cannot read the TLS certificate"},
        {{"--tls-cert", certs().cert, "--tls-key", certs().otherKey}, 1, "does not match"},
        {{"--tls-cert", certs().key, "--tls-key", certs().key}, 1, "no usable TLS certificate"},
        {{"--tls-cert", certs().cert}, 2, "--tls-cert and --tls-key go together"},
        {{"--tls-only"}, 2, "--tls-only needs"},
    };
    for (Case& c : cases) {
        c.args.insert(c.args.begin(), {"--user", "alice:a-pw"});
        kttest::KtServerProcess server;
        EXPECT_FALSE(server.start(c.args)) << c.says;
        int status = 0;
        server.stop(&status);  // it has ended, or is ending, by itself
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode)
            << c.says << ": " << kttest::describeStatus(status);
        const std::string text = server.stderrText();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        const std::string firstLine = text.substr(0, text.find('\n'));
        // Usage errors add the hint to --help; the rest is the one line.
        EXPECT_EQ(text.find(c.says, firstLine.size()), std::string::npos) << text;
    }
}

TEST(KtServerTls, APlainClientOfATlsOnlyServerIsLogged) {
    kttest::KtServerProcess server;
    std::string why;
    ASSERT_TRUE(server.start({"--user", "alice:a-pw", "--tls-cert", certs().cert, "--tls-key",
                              certs().key, "--tls-only"},
                             "", &why))
        << why;
    RawClient plain;
    ASSERT_TRUE(plain.connect(static_cast<std::uint16_t>(server.port() + 1)));
    ASSERT_TRUE(plain.send(textMessage(loginText("alice", "organiger", "127.0.0.1:1"))));
    EXPECT_TRUE(plain.waitClosed());
    RawClient tls;
    tls.useTls(certs().ca);
    EXPECT_TRUE(tls.logIn(static_cast<std::uint16_t>(server.port()), "alice", "a-pw"))
        << tls.tlsError();
    tls.close();
    ASSERT_TRUE(server.stopCleanly(&why)) << why;
    const std::string log = server.stderrText();
    EXPECT_NE(log.find("(text) from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("not a TLS handshake (first byte 0x00), closing"), std::string::npos) << log;
}

}  // namespace
