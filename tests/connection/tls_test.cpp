// TLS on the library's connections against the test server serving TLS: which
// certificates are refused and why, which names are accepted, a TLS client at a plain
// server, a peer that closes without close_notify, and frames that meet records in every
// way (split across them, many in one, with key updates between them, the last through a
// TLS front of the plain server, support/TlsProxy) while the worker writes on the same
// session; sessions resumed on the next connection to the same server, never across names,
// trust or a server that changed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CertMaker.h"
#include "KT_Tuning.h"
#include "REDO_Message.h"
#include "TestServer.h"
#include "Wire.h"
#include "conference/KT_Conference.h"
#include "connection/KT_CtrlConnection.h"
#include "connection/KT_DataConnection.h"
#include "support/LibraryFixture.h"
#include "support/TlsProxy.h"

using ktserver::CertMaker;
using ktserver::CertSpec;
using ktserver::Pem;
using ktserver::PortKind;

namespace {

CertSpec authoritySpec(const std::string& name) {
    CertSpec spec;
    spec.commonName = name;
    spec.authority = true;
    return spec;
}

CertSpec leafSpec(std::vector<std::string> dns, std::vector<std::string> ips) {
    CertSpec spec;
    spec.dnsNames = std::move(dns);
    spec.ipAddresses = std::move(ips);
    return spec;
}

// The authority the library trusts, one it does not, and a file holding the first. The
// server starts in each test: serve() with TLS, or plain.
class TlsTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        trusted_ = CertMaker::selfSigned(authoritySpec("KtSdk test authority"));
        stranger_ = CertMaker::selfSigned(authoritySpec("Another authority"));
        char dir[] = "/tmp/kt-tls-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        dir_ = dir;
        caFile_ = dir_ + "/ca.pem";
        ASSERT_TRUE(CertMaker::writeFile(caFile_, trusted_.cert, false));
    }
    void TearDown() override {
        LibraryTest::TearDown();
        proxy_.reset();
        server_.stop();
        for (const char* name : {"/ca.pem", "/other-ca.pem", "/server.pem", "/server.key"}) {
            ::unlink((dir_ + name).c_str());
        }
        ::rmdir(dir_.c_str());
    }
    // Starts the server with TLS only, presenting identity, each record carrying at most
    // recordBytes (0: no limit).
    // On port, when given (a server restarted where the last one was).
    void serve(const Pem& identity, size_t recordBytes = 0, std::uint16_t port = 0) {
        const std::string cert = dir_ + "/server.pem";
        const std::string key = dir_ + "/server.key";
        ASSERT_TRUE(CertMaker::writeFile(cert, identity.cert, false));
        ASSERT_TRUE(CertMaker::writeFile(key, identity.key, true));
        server_.setTls(cert, key, true, recordBytes);
        ASSERT_TRUE(server_.start(port));
        port_ = server_.port();
    }
    // The server's usual certificate: localhost and 127.0.0.1, from the trusted authority.
    Pem serverIdentity() const {
        return CertMaker::signedBy(leafSpec({"localhost"}, {"127.0.0.1"}), trusted_);
    }
    // The authority in caFile, the trusted one unless told.
    void trust(const std::string& serverName = "", const std::string& caFile = "") {
        KtSdk_TlsSettings settings = {};
        settings.caFile = caFile.empty() ? caFile_.c_str() : caFile.c_str();
        settings.serverName = serverName.empty() ? nullptr : serverName.c_str();
        ASSERT_EQ(KTSDK_OK, KtSdk_SetTls(factory_, &settings));
    }
    // A plain server behind a TLS front that asks for a key update before every record.
    void serveWithKeyUpdates(const Pem& identity) {
        ASSERT_TRUE(server_.start());
        kttest::TlsProxyOptions options;
        options.keyUpdates = true;
        proxy_.reset(new kttest::TlsProxy(server_.port(), identity, options));
        ASSERT_TRUE(proxy_->start());
        port_ = proxy_->port();
    }
    std::string at(const std::string& host) const { return host + ":" + std::to_string(port_); }
    // A conference at 127.0.0.1 with sub registered and a text stream open; false when
    // either did not come (conference is set once it did).
    bool openTextStream(IConference*& conference, kttest::ConferenceSubscriber& sub) {
        conference = createConference(at("127.0.0.1"));
        if (conference == nullptr) {
            return false;
        }
        conference->registerSubscriber(&sub);
        return conference->createTextStream("both") && sub.log.waitFor("onCreateTextStream*");
    }

    ktserver::TestServer server_;
    std::unique_ptr<kttest::TlsProxy> proxy_;
    std::uint16_t port_ = 0;
    Pem trusted_;
    Pem stranger_;
    std::string dir_;
    std::string caFile_;
};

struct RefusedCase {
    const char* name;
    // The certificate the server presents, made from the trusted and the other authority.
    Pem (*identity)(const Pem& trusted, const Pem& stranger);
    const char* dialled;
    const char* serverName;
    // OpenSSL's verification error, as the log line must carry it.
    const char* reason;
};

const RefusedCase kRefused[] = {
    {"OtherAuthority",
     [](const Pem&, const Pem& stranger) {
         return CertMaker::signedBy(leafSpec({"localhost"}, {"127.0.0.1"}), stranger);
     },
     "127.0.0.1", "", "unable to get local issuer certificate"},
    {"SelfSigned",
     [](const Pem&, const Pem&) {
         return CertMaker::selfSigned(leafSpec({"localhost"}, {"127.0.0.1"}));
     },
     "127.0.0.1", "", "self-signed certificate"},
    {"Expired",
     [](const Pem& trusted, const Pem&) {
         CertSpec spec = leafSpec({"localhost"}, {"127.0.0.1"});
         spec.notBeforeSeconds = -2 * 24 * 3600;
         spec.validSeconds = 24 * 3600;
         return CertMaker::signedBy(spec, trusted);
     },
     "127.0.0.1", "", "certificate has expired"},
    {"OtherNameAtANumericAddress",
     [](const Pem& trusted, const Pem&) {
         return CertMaker::signedBy(leafSpec({"elsewhere.example"}, {"127.0.0.2"}), trusted);
     },
     "127.0.0.1", "", "IP address mismatch"},
    {"OtherNameThanTheConfiguredOne",
     [](const Pem& trusted, const Pem&) {
         return CertMaker::signedBy(leafSpec({"elsewhere.example"}, {"127.0.0.1"}), trusted);
     },
     "127.0.0.1", "localhost", "hostname mismatch"},
    {"OtherNameThanTheDialledOne",
     [](const Pem& trusted, const Pem&) {
         return CertMaker::signedBy(leafSpec({"elsewhere.example"}, {"127.0.0.1"}), trusted);
     },
     "localhost", "", "hostname mismatch"},
};

class RefusedCertificateTest : public TlsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCertificateTest, FailsTheOpenWithCode11AndSaysWhy) {
    const RefusedCase& c = GetParam();
    kttest::LogCapture log(LM_ERROR);
    serve(c.identity(trusted_, stranger_));
    trust(c.serverName);
    ASSERT_TRUE(factory_->createConference(at(c.dialled), "text", "subject", "description",
                                           "alice@example.org", false, 1, ""));
    EXPECT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
    EXPECT_EQ(0u, factorySubscriber_.log.count("onCreateConference*"));
    EXPECT_TRUE(log.waitFor(std::string("TLS certificate refused")));
    EXPECT_EQ(1u, log.count(std::string("reason = ") + c.reason)) << c.name;
    // The application reads the same: a refused certificate, and OpenSSL's reason.
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_CERTIFICATE_REFUSED},
              factorySubscriber_.failureReasons());
    const std::vector<std::string> details = factorySubscriber_.failureDetails();
    ASSERT_EQ(1u, details.size());
    EXPECT_NE(std::string::npos, details[0].find(c.reason)) << details[0];
    // No login was ever offered to the server.
    for (const auto& record : server_.recording().connections) {
        EXPECT_FALSE(record.loginReceived);
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, RefusedCertificateTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TlsTest, ACertificateNamingTheServerIsAcceptedByNameByAddressAndByConfiguredName) {
    struct Accepted {
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        const char* dialled;
        const char* serverName;
    };
    const Accepted cases[] = {
        {{"localhost"}, {}, "localhost", ""},
        {{}, {"127.0.0.1"}, "127.0.0.1", ""},
        {{"localhost"}, {}, "127.0.0.1", "localhost"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(std::string(c.dialled) + " / " + c.serverName);
        serve(CertMaker::signedBy(leafSpec(c.dns, c.ips), trusted_));
        trust(c.serverName);
        IConference* conference = createConference(at(c.dialled));
        ASSERT_NE(nullptr, conference);
        // The login went through TLS to the server, as any plain one would.
        EXPECT_TRUE(server_.waitForConnection(PortKind::Control).has_value());
        endConference(conference, true);
        server_.stop();
    }
}

TEST_F(TlsTest, SettingsThatDoNotLoadAreRefusedAndLeaveTheFactoryAsItWas) {
    ASSERT_TRUE(server_.start());
    kttest::LogCapture log(LM_ERROR);
    const std::string missing = dir_ + "/missing.pem";
    KtSdk_TlsSettings settings = {};
    settings.caFile = missing.c_str();
    EXPECT_EQ(KTSDK_ERR_BAD_PARAM, KtSdk_SetTls(factory_, &settings));
    settings.caFile = caFile_.c_str();
    settings.certFile = caFile_.c_str();
    EXPECT_EQ(KTSDK_ERR_BAD_PARAM, KtSdk_SetTls(factory_, &settings));
    EXPECT_EQ(KTSDK_ERR_BAD_PARAM, KtSdk_SetTls(nullptr, &settings));
    EXPECT_EQ(3u, log.count("TLS settings refused"));
    // Still plain: the test server itself (no TLS) admits the conference.
    IConference* conference = createConference(server_.address());
    ASSERT_NE(nullptr, conference);
    endConference(conference, true);
}

TEST_F(TlsTest, ATlsClientAtAPlainServerFailsWithinTheSocketTimeouts) {
    ASSERT_TRUE(server_.start());
    kttest::LogCapture log(LM_ERROR);
    setSocketTimeouts(1500, 1500);
    trust();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(factory_->createConference(server_.address(), "text", "subject", "description",
                                           "alice@example.org", false, 1, ""));
    EXPECT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
    EXPECT_TRUE(log.waitFor("TLS handshake failed"));
    EXPECT_EQ(std::vector<int>{KTSDK_REASON_TLS_FAILED}, factorySubscriber_.failureReasons());
    // Bounded by the command's budget (send plus receive time-out), not by the kernel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The plain server saw a connection but never a login it could read.
    EXPECT_FALSE(server_.recording().connections.empty());
    for (const auto& record : server_.recording().connections) {
        EXPECT_FALSE(record.authenticated);
    }
}

TEST_F(TlsTest, APeerClosingWithoutCloseNotifyIsALostConnectionReportedOnce) {
    kttest::LogCapture log(LM_ERROR);
    serve(serverIdentity());
    trust();
    IConference* conference = nullptr;
    kttest::ConferenceSubscriber sub;
    ASSERT_TRUE(openTextStream(conference, sub));
    auto text = server_.waitForConnection(PortKind::Text);
    ASSERT_TRUE(text.has_value());
    // Aborted: the socket closes with no close_notify.
    server_.abort(*text);
    EXPECT_TRUE(sub.log.waitFor("onCommandFailed 11"));
    EXPECT_TRUE(log.waitFor("Data connection lost"));
    // The control connection, on its own session, still works.
    conference->listParticipants();
    EXPECT_TRUE(sub.log.waitFor("onListParticipants*"));
    EXPECT_EQ(1u, sub.log.count("onCommandFailed*"));
    conference->unregisterSubscriber();
    endConference(conference, true);
}

struct RecordCase {
    const char* name;
    size_t recordBytes;
    bool keyUpdates;
    bool file;
    int frames;
    size_t frameBytes;
};

// Split: every frame over several records (1 and 7 bytes each). Many in one: small frames
// sent in one write, so one record holds many. Full records of file blocks that do not fill
// them evenly: the second record is larger than the room the first one's tail leaves in the
// buffer, so a read leaves the rest of it in the session, where epoll never signals it.
const RecordCase kRecords[] = {
    {"TextOneByteRecords", 1, false, false, 10, 40},
    {"TextSevenByteRecords", 7, false, false, 30, 100},
    {"TextManyFramesInOneRecord", 0, false, false, 300, 20},
    {"FileSevenByteRecords", 7, false, true, 4, 3001},
    {"FileFullRecordsLeavePendingBytes", 16384, false, true, 3, 10000},
    {"TextWithKeyUpdatesBeforeEveryRecord", 0, true, false, 100, 50},
};

class RecordTest : public TlsTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, EveryFrameIsDeliveredInOrderWhileTheWorkerWrites) {
    const RecordCase& c = GetParam();
    if (c.keyUpdates) {
        serveWithKeyUpdates(serverIdentity());
    } else {
        serve(serverIdentity(), c.recordBytes);
    }
    trust();
    IConference* conference = createConference(at("127.0.0.1"));
    ASSERT_NE(nullptr, conference);
    kttest::ConferenceSubscriber sub;
    conference->registerSubscriber(&sub);
    kttest::TextSubscriber text;
    kttest::FileSubscriber file;
    ASSERT_TRUE(c.file ? conference->createFileStream("both")
                       : conference->createTextStream("both"));
    ASSERT_TRUE(sub.log.waitFor(c.file ? "onCreateFileStream*" : "onCreateTextStream*"));
    if (c.file) {
        sub.fileStream()->registerSubscriber(&file);
    } else {
        sub.textStream()->registerSubscriber(&text);
    }
    auto data = server_.waitForConnection(c.file ? PortKind::File : PortKind::Text);
    ASSERT_TRUE(data.has_value());

    // Everything in one write of the server.
    std::string burst;
    std::string expected;
    for (int i = 0; i < c.frames; ++i) {
        std::string body(c.frameBytes, static_cast<char>('a' + i % 26));
        body.replace(0, std::min(body.size(), std::to_string(i).size()), std::to_string(i));
        burst += c.file ? ktserver::frame::fileBlock(body) : ktserver::frame::text("bob", body);
        expected += body;
    }
    server_.send(*data, burst);
    // Meanwhile the worker writes on the same session.
    const int sends = 20;
    for (int i = 0; i < sends; ++i) {
        if (c.file) {
            const std::string block(500, 'z');
            sub.fileStream()->sendFileBlock(block.data(), static_cast<unsigned int>(block.size()));
        } else {
            Sptr<PageMessage> page = PageMessage::create();
            page->setBody("up" + std::to_string(i));
            sub.textStream()->sendTextMessage(page);
        }
    }

    const int type = c.file ? MT_FILE_BLOCK : MT_TEXT;
    EXPECT_TRUE(server_.waitFor(
        [&](const ktserver::Recording& r) {
            const ktserver::ConnectionRecord* record = r.find(*data);
            return record != nullptr && record->count(type) == static_cast<size_t>(sends);
        },
        std::chrono::seconds(60)));
    if (c.file) {
        EXPECT_TRUE(file.log.waitUntil([&] { return file.received().size() >= expected.size(); },
                                       std::chrono::seconds(60)));
        const std::string received = file.received();
        EXPECT_EQ(expected.size(), received.size());
        EXPECT_TRUE(expected == received) << "the file bytes differ";
        file.log.clear();
        sub.fileStream()->unregisterSubscriber();
    } else {
        EXPECT_TRUE(text.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(c.frames),
                                     std::chrono::seconds(60)));
        std::string received;
        for (const Sptr<PageMessage>& message : text.messages()) {
            received += message->getBody();
        }
        EXPECT_EQ(expected.size(), received.size());
        EXPECT_TRUE(expected == received) << "the text bodies differ";
        sub.textStream()->unregisterSubscriber();
    }
    EXPECT_EQ(0u, sub.log.count("onConnectionTimeout*"));
    EXPECT_EQ(0u, sub.log.count("onCommandFailed*"));
    conference->unregisterSubscriber();
    endConference(conference, true);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordTest, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.name);
                         });

// Whether the conference's control connection, and its data connection when it has one,
// resumed a kept session.
bool ctrlResumed(IConference* conference) {
    return dynamic_cast<KT_Conference*>(conference)->ctrlConnection()->tlsResumed();
}
bool dataResumed(IConference* conference) {
    KT_DataConnection* data = dynamic_cast<KT_Conference*>(conference)->dataConnection();
    return data != nullptr && data->tlsResumed();
}

TEST_F(TlsTest, TheNextConnectionsToTheSameServerResumeTheSessionOfTheFirst) {
    serve(serverIdentity());
    trust();
    // The control connection and a text stream's data connection each resume what the
    // last connection to its port left, and each resumption leaves one for the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        IConference* conference = nullptr;
        kttest::ConferenceSubscriber sub;
        ASSERT_TRUE(openTextStream(conference, sub));
        EXPECT_EQ(round > 0, ctrlResumed(conference));
        EXPECT_EQ(round > 0, dataResumed(conference));
        // A resumed session carries frames as a full one does.
        conference->listParticipants();
        EXPECT_TRUE(sub.log.waitFor("onListParticipants*"));
        conference->unregisterSubscriber();
        endConference(conference, true);
    }
}

struct AfterResumeCase {
    const char* name;
    Pem (*identity)(const Pem& trusted);
    const char* dialled;
    const char* serverName;
    // What changes after a session was kept and resumed once.
    enum Change { DIAL_OTHER_NAME, TRUST_OTHER_AUTHORITY, CONFIGURE_OTHER_NAME, RESTART_STRANGER };
    Change change;
    const char* reason;
};

Pem localhostOnly(const Pem& trusted) {
    return CertMaker::signedBy(leafSpec({"localhost"}, {}), trusted);
}
Pem localhostAndLoopback(const Pem& trusted) {
    return CertMaker::signedBy(leafSpec({"localhost"}, {"127.0.0.1"}), trusted);
}

// The same server at another name that its certificate does not carry; the factory's
// trust or configured name set anew; the server restarted on the same port with a
// certificate of an authority the library does not trust.
const AfterResumeCase kAfterResume[] = {
    {"SameServerDialledByAnUncertifiedAddress", localhostOnly, "localhost", "",
     AfterResumeCase::DIAL_OTHER_NAME, "IP address mismatch"},
    {"TrustMovedToAnotherAuthority", localhostAndLoopback, "127.0.0.1", "",
     AfterResumeCase::TRUST_OTHER_AUTHORITY, "unable to get local issuer certificate"},
    {"ConfiguredNameChanged", localhostAndLoopback, "127.0.0.1", "localhost",
     AfterResumeCase::CONFIGURE_OTHER_NAME, "hostname mismatch"},
    {"ServerRestartedWithAStrangersCertificate", localhostAndLoopback, "127.0.0.1", "",
     AfterResumeCase::RESTART_STRANGER, "unable to get local issuer certificate"},
};

class AfterResumeTest : public TlsTest, public ::testing::WithParamInterface<AfterResumeCase> {};

TEST_P(AfterResumeTest, AKeptSessionNeverStandsInForTheVerification) {
    const AfterResumeCase& c = GetParam();
    serve(c.identity(trusted_));
    trust(c.serverName);
    // A session is kept, and taken: the next open to the same name resumes.
    for (int round = 0; round < 2; ++round) {
        IConference* conference = createConference(at(c.dialled));
        ASSERT_NE(nullptr, conference);
        EXPECT_EQ(round > 0, ctrlResumed(conference));
        endConference(conference, true);
    }
    std::string dialled = c.dialled;
    switch (c.change) {
        case AfterResumeCase::DIAL_OTHER_NAME:
            dialled = "127.0.0.1";
            break;
        case AfterResumeCase::TRUST_OTHER_AUTHORITY: {
            const std::string other = dir_ + "/other-ca.pem";
            ASSERT_TRUE(CertMaker::writeFile(other, stranger_.cert, false));
            trust(c.serverName, other);
            break;
        }
        case AfterResumeCase::CONFIGURE_OTHER_NAME:
            trust("elsewhere.example");
            break;
        case AfterResumeCase::RESTART_STRANGER: {
            const std::uint16_t port = port_;
            server_.stop();
            serve(CertMaker::signedBy(leafSpec({"localhost"}, {"127.0.0.1"}), stranger_), 0, port);
            ASSERT_EQ(port, port_);
            break;
        }
    }
    kttest::LogCapture log(LM_ERROR);
    ASSERT_TRUE(factory_->createConference(at(dialled), "text", "subject", "description",
                                           "alice@example.org", false, 1, ""));
    EXPECT_TRUE(factorySubscriber_.log.waitFor("onConferenceFailed 11"));
    EXPECT_TRUE(log.waitFor(std::string("TLS certificate refused")));
    EXPECT_EQ(1u, log.count(std::string("reason = ") + c.reason)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Changes, AfterResumeTest, ::testing::ValuesIn(kAfterResume),
                         [](const ::testing::TestParamInfo<AfterResumeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
