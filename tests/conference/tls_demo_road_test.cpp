// The demo's road with TLS on every connection, against the conference server in process
// serving TLS only: alice creates a conference and adds bob, bob joins, they type and
// chat both ways, alice sends a file that bob checks byte for byte, and bob hears alice
// leave. Each user's factory trusts exactly the authority made for the test. The server's
// metrics, scraped on the way, count what the road did.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "CertMaker.h"
#include "KtServer.h"
#include "support/LibraryFixture.h"
#include "support/MetricsScrape.h"

using ktserver::CertMaker;

namespace {

const char kPassword[] = "road-secret";

class TlsDemoRoadTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // alice's factory with the password the server knows.
        factory_ = creator_->createConferenceFactory("alice", kPassword);
        char dir[] = "/tmp/kt-road-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        dir_ = dir;
        ktserver::CertSpec authority;
        authority.commonName = "road authority";
        authority.authority = true;
        const ktserver::Pem ca = CertMaker::selfSigned(authority);
        ktserver::CertSpec leaf;
        leaf.dnsNames = {"localhost"};
        leaf.ipAddresses = {"127.0.0.1"};
        const ktserver::Pem identity = CertMaker::signedBy(leaf, ca);
        ASSERT_TRUE(CertMaker::writeFile(file("ca.pem"), ca.cert, false));
        ASSERT_TRUE(CertMaker::writeFile(file("server.pem"), identity.cert, false));
        ASSERT_TRUE(CertMaker::writeFile(file("server.key"), identity.key, true));

        ktserver::KtServerOptions options;
        options.accounts["alice"] = kPassword;
        options.accounts["bob"] = kPassword;
        options.tlsCertFile = file("server.pem");
        options.tlsKeyFile = file("server.key");
        options.tlsOnly = true;
        options.metricsAddress = "127.0.0.1:0";
        server_.reset(new ktserver::KtServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;

        bobFactory_ = creator_->createConferenceFactory("bob", kPassword);
        ASSERT_NE(nullptr, bobFactory_);
        bobFactory_->registerSubscriber(&bobFactorySub_);
        KtSdk_TlsSettings tls = {};
        const std::string caPath = file("ca.pem");
        tls.caFile = caPath.c_str();
        ASSERT_EQ(KTSDK_OK, KtSdk_SetTls(factory_, &tls));
        ASSERT_EQ(KTSDK_OK, KtSdk_SetTls(bobFactory_, &tls));
    }
    void TearDown() override {
        if (bobFactory_ != nullptr) {
            for (IConference* conference : {bob_, bobFiles_}) {
                if (conference != nullptr) {
                    bobFactory_->endConference(conference, true);
                }
            }
            EXPECT_TRUE(waitAllFreed());
            bobFactory_->unregisterSubscriber(&bobFactorySub_);
        }
        LibraryTest::TearDown();
        if (bobFactory_ != nullptr) {
            delete bobFactory_;
        }
        server_.reset();
        for (const char* name : {"ca.pem", "server.pem", "server.key"}) {
            ::unlink(file(name).c_str());
        }
        ::rmdir(dir_.c_str());
    }
    std::string file(const char* name) const { return dir_ + "/" + name; }

    static bool say(ITextStream* stream, const std::string& body, const std::string& subType) {
        Sptr<PageMessage> page = PageMessage::create();
        page->setBody(body);
        page->setMessageSubType(subType);
        return stream->sendTextMessage(page);
    }

    std::string dir_;
    std::unique_ptr<ktserver::KtServer> server_;
    IConferenceFactory* bobFactory_ = nullptr;
    kttest::FactorySubscriber bobFactorySub_{1};
    IConference* bob_ = nullptr;
    IConference* bobFiles_ = nullptr;
    // Members, so that a test stopped half-way leaves nothing registered that is gone
    // before TearDown has ended the conferences.
    kttest::ConferenceSubscriber aliceSub_;
    kttest::ConferenceSubscriber bobSub_;
    kttest::ConferenceSubscriber aliceFilesSub_;
    kttest::ConferenceSubscriber bobFilesSub_;
    kttest::TextSubscriber aliceText_;
    kttest::TextSubscriber bobText_;
    kttest::FileSubscriber aliceFile_;
    kttest::FileSubscriber bobFile_;
};

TEST_F(TlsDemoRoadTest, TwoUsersChatAndSendAFileOverTls) {
    const std::string address = "127.0.0.1:" + std::to_string(server_->port());
    IConference* alice = createConference(address);
    ASSERT_NE(nullptr, alice);
    alice->registerSubscriber(&aliceSub_);
    ASSERT_TRUE(alice->addParticipant("bob", "participator"));
    ASSERT_TRUE(aliceSub_.log.waitFor("onAddParticipant bob:participator"));

    ASSERT_TRUE(bobFactory_->joinConference(address, alice->getConfId(), 1, ""));
    ASSERT_TRUE(bobFactorySub_.log.waitFor("onJoinConference"));
    bob_ = bobFactorySub_.conference();
    bob_->registerSubscriber(&bobSub_);

    // Typing and text both ways. alice is in first, so that she hears bob come.
    ASSERT_TRUE(alice->createTextStream("both"));
    ASSERT_TRUE(aliceSub_.log.waitFor("onCreateTextStream*"));
    ASSERT_TRUE(bob_->createTextStream("both"));
    ASSERT_TRUE(bobSub_.log.waitFor("onCreateTextStream*"));
    aliceSub_.textStream()->registerSubscriber(&aliceText_);
    bobSub_.textStream()->registerSubscriber(&bobText_);
    ASSERT_TRUE(aliceSub_.log.waitFor("onParticipantJoined bob"));
    ASSERT_TRUE(say(aliceSub_.textStream(), "", PageMessage::TYPING_SUBTYPE));
    ASSERT_TRUE(say(aliceSub_.textStream(), "Hello Bob, the figures are ready.", ""));
    ASSERT_TRUE(
        bobText_.log.waitFor("onReceiveTextMessage alice||Hello Bob, the figures are ready."));
    EXPECT_EQ(1u, bobText_.log.count("onReceiveTextMessage alice|session_typing|"));
    ASSERT_TRUE(say(bobSub_.textStream(), "Great, send them over.", ""));
    ASSERT_TRUE(aliceText_.log.waitFor("onReceiveTextMessage bob||Great, send them over."));

    // A file in blocks, a window of them in flight, checked byte for byte. A conference
    // carries one kind of stream at a time, so each user joins a second time for the file,
    // as ktchat does.
    IConference* aliceFiles = joinConference(address, alice->getConfId());
    ASSERT_NE(nullptr, aliceFiles);
    ASSERT_TRUE(bobFactory_->joinConference(address, alice->getConfId(), 1, ""));
    ASSERT_TRUE(bobFactorySub_.log.waitFor("onJoinConference", 2));
    bobFiles_ = bobFactorySub_.conference();
    aliceFiles->registerSubscriber(&aliceFilesSub_);
    bobFiles_->registerSubscriber(&bobFilesSub_);
    ASSERT_TRUE(bobFiles_->createFileStream("both"));
    ASSERT_TRUE(bobFilesSub_.log.waitFor("onCreateFileStream*"));
    bobFilesSub_.fileStream()->registerSubscriber(&bobFile_);
    ASSERT_TRUE(aliceFiles->createFileStream("both"));
    ASSERT_TRUE(aliceFilesSub_.log.waitFor("onCreateFileStream*"));
    aliceFilesSub_.fileStream()->registerSubscriber(&aliceFile_);
    std::string figures(1 << 20, '\0');
    std::mt19937 gen(12);
    for (char& c : figures) {
        c = static_cast<char>(gen() & 0xff);
    }
    const size_t block = MAX_FILE_BLOCK;
    const size_t blocks = (figures.size() + block - 1) / block;
    const size_t window = 16;
    for (size_t i = 0; i < blocks; ++i) {
        if (i >= window) {
            ASSERT_TRUE(aliceFile_.log.waitFor("onSendFileBlock*", i - window + 1));
        }
        const size_t length = std::min(block, figures.size() - i * block);
        ASSERT_TRUE(aliceFilesSub_.fileStream()->sendFileBlock(figures.data() + i * block,
                                                               static_cast<unsigned int>(length)));
    }
    ASSERT_TRUE(aliceFile_.log.waitFor("onSendFileBlock*", blocks));
    ASSERT_TRUE(
        bobFile_.log.waitUntil([&] { return bobFile_.received().size() >= figures.size(); }));
    EXPECT_TRUE(bobFile_.received() == figures) << "bob's copy differs";
    ASSERT_TRUE(say(bobSub_.textStream(), "Got them, thanks!", ""));
    ASSERT_TRUE(aliceText_.log.waitFor("onReceiveTextMessage bob||Got them, thanks!"));

    // Mid-road: each user's two conference objects, each with its control connection and
    // a data connection of its kind; one conference; the typing indication and three
    // messages relayed once each, and every block of the file.
    const kttest::Expected during = {
        {R"(ktserver_connections{port="control",phase="established"})", 4},
        {R"(ktserver_connections{port="text",phase="established"})", 2},
        {R"(ktserver_connections{port="file",phase="established"})", 2},
        {"ktserver_logged_in_clients", 4},
        {"ktserver_conferences", 1},
        {R"(ktserver_deliveries_total{port="text"})", 4},
        {R"(ktserver_deliveries_total{port="file"})", static_cast<double>(blocks)},
        {R"(ktserver_refusals_total{reason="login_refused"})", 0},
    };
    kttest::Samples seen;
    const auto all = [](const kttest::Expected& expected) {
        return [&expected](const kttest::Samples& s) {
            return kttest::mismatches(s, expected).empty();
        };
    };
    EXPECT_TRUE(kttest::scrapeUntil(server_->metricsAddress(), all(during), &seen))
        << kttest::mismatches(seen, during);
    EXPECT_GE(seen[R"(ktserver_delivered_bytes_total{port="file"})"], figures.size());
    EXPECT_GT(seen["ktserver_memory_held_bytes"], 0);
    aliceFilesSub_.fileStream()->unregisterSubscriber();
    bobFilesSub_.fileStream()->unregisterSubscriber();
    aliceSub_.textStream()->unregisterSubscriber();

    // alice leaves; bob hears it on his text stream.
    aliceFiles->unregisterSubscriber();
    alice->unregisterSubscriber();
    factory_->endConference(aliceFiles, true);
    factory_->endConference(alice, true);
    EXPECT_TRUE(bobSub_.log.waitFor("onParticipantLeft alice"));
    // Only bob's connections are left; the conference went with its organiser's end.
    const kttest::Expected after = {
        {R"(ktserver_connections{port="control",phase="established"})", 2},
        {R"(ktserver_connections{port="text",phase="established"})", 1},
        {R"(ktserver_connections{port="file",phase="established"})", 1},
        {"ktserver_logged_in_clients", 2},
        {"ktserver_conferences", 0},
    };
    EXPECT_TRUE(kttest::scrapeUntil(server_->metricsAddress(), all(after), &seen))
        << kttest::mismatches(seen, after);
    EXPECT_EQ(0u, bobSub_.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, aliceSub_.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, bobFilesSub_.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, aliceFilesSub_.log.count("onCommandFailed*"));
    bobSub_.textStream()->unregisterSubscriber();
    bob_->unregisterSubscriber();
    bobFiles_->unregisterSubscriber();
}

}  // namespace
