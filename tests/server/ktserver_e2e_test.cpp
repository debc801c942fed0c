// The ktserver program end to end: each test starts the real binary as a child process,
// drives it with several library clients through the public API and stops it with
// SIGTERM, expecting a clean exit (and, in a sanitizer build, a clean stderr).
//
// The client killed mid-transfer runs in a process of its own: this test program started
// again with KTSERVER_E2E_CLIENT set, which turns it into one library client (see
// ClientChildMode below) instead of running tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "KtSdk.h"
#include "support/ChildProcess.h"
#include "support/EventLog.h"
#include "support/KtServerProcess.h"
#include "support/LibraryFixture.h"
#include "support/Subscribers.h"

namespace {

using Clock = std::chrono::steady_clock;
using kttest::ChildProcess;
using kttest::ConferenceSubscriber;
using kttest::describeStatus;
using kttest::FactorySubscriber;
using kttest::FileSubscriber;
using kttest::kWait;
using kttest::readByte;
using kttest::TextSubscriber;

// Runs chat, file relay, permission and crash scenarios against one server process per test. Each
// user is a Client that bundles a factory, a conference and recorders for the events it hears. A
// test goes through create, add, join and openText or openFile in that order, then talks with say
// or sendFile. The library answers through callbacks, so the helpers note how many matching events
// are already logged, make the request and wait for one more. At the end the conferences go first,
// then the factories, and the server last.
const char kPassword[] = "secret";
// Its value is "<port> <confId> <user> <password>", split on spaces, so none of the four may
// contain one.
const char kChildEnv[] = "KTSERVER_E2E_CLIENT";
// The killed client reports on this descriptor: 'J' once its file stream is open, 'R'
// once it has received kChildReportBytes.
const int kReportFd = kttest::ChildProcess::kPassedFd;
// Small beside the file of about 1 MiB, so the report comes while most of the transfer is still
// ahead.
const std::size_t kChildReportBytes = 64 * 1024;

// ---------------------------------------------------------------- child processes

std::string selfPath() {
    char buffer[4096];
    // readlink does not terminate what it writes, so the string is built from the returned length.
    // A failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "digest failed";
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0x3f becomes "3f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// ~1 MiB that is not a repeating pattern, ending in a short block.
std::string testFile() {
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(20240611);
    std::string bytes(128 * MAX_FILE_BLOCK + 777, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

std::size_t blockCount(const std::string& file) {
    // Rounds up: the test file's 128 full blocks and 777 bytes over make 129 blocks.
    return (file.size() + MAX_FILE_BLOCK - 1) / MAX_FILE_BLOCK;
}

// ---------------------------------------------------------------- the killed client

// Counts received bytes and tells the parent once enough have come.
class ReportingFileSubscriber : public IFileStreamSubscriber {
  public:
    void onReceiveFileBlock(const char*, int length) override {
        received_ += static_cast<std::size_t>(length);
        // The flag limits the report to a single byte however many blocks follow, since the parent
        // reads just one 'R'.
        if (!reported_ && received_ >= kChildReportBytes) {
            reported_ = true;
            (void)::write(kReportFd, "R", 1);
        }
    }
    void onReceiveFileNotify(int) override {}
    void onSendFileBlock(int) override {}

  private:
    std::size_t received_ = 0;  // reactor thread only
    bool reported_ = false;
};

// Joins as "<user> <password>" the conference "<port> <confId>", opens a file stream
// and receives until killed. Never returns: the library's threads keep running, so
// nothing may be destroyed.
[[noreturn]] void runClientChild(const char* joinArgs) {
    // Each step that can fail below leaves with its own exit code, so the status tells how far the
    // child got.
    std::istringstream in(joinArgs);
    std::string port;
    std::string confId;
    std::string user;
    std::string password;
    in >> port >> confId >> user >> password;
    // The stream is in a failed state if any of the four words was missing.
    if (!in) {
        ::_exit(2);
    }
    if (KT_ConferenceFacade::instance()->init() != 0) {
        ::_exit(3);
    }
    IConferenceFactory* factory =
        OpenConferenceFactoryCreator()->createConferenceFactory(user, password);
    FactorySubscriber* factorySub = new FactorySubscriber(1);
    ConferenceSubscriber* confSub = new ConferenceSubscriber;
    ReportingFileSubscriber* fileSub = new ReportingFileSubscriber;
    if (factory == nullptr) {
        ::_exit(4);
    }
    factory->registerSubscriber(factorySub);
    if (!factory->joinConference("127.0.0.1:" + port, confId, 1, "") ||
        !factorySub->log.waitFor("onJoinConference")) {
        ::_exit(5);
    }
    IConference* conference = factorySub->conference();
    conference->registerSubscriber(confSub);
    if (!conference->createFileStream("recv") || !confSub->log.waitFor("onCreateFileStream*")) {
        ::_exit(6);
    }
    // Must come before the 'J': the parent starts sending once it has read it, and blocks arriving
    // before the subscriber is registered would not be counted.
    confSub->fileStream()->registerSubscriber(fileSub);
    if (::write(kReportFd, "J", 1) != 1) {
        ::_exit(7);
    }
    // Stays until killed; the bound only keeps an orphan from lingering.
    confSub->log.waitFor("never comes", 1, std::chrono::seconds(120));
    ::_exit(8);
}

class ClientChildMode : public ::testing::Environment {
  public:
    // Environments are set up before the first test. With the variable set this call never
    // returns, so the child runs no tests; without it nothing happens and the tests go on.
    void SetUp() override {
        const char* joinArgs = std::getenv(kChildEnv);
        if (joinArgs != nullptr) {
            runClientChild(joinArgs);
        }
    }
};

::testing::Environment* const g_clientChildMode =
    ::testing::AddGlobalTestEnvironment(new ClientChildMode);

// ---------------------------------------------------------------- the fixture

class KtServerE2e : public kttest::LibraryTest {
  protected:
    // One user with one conference, and recorders for everything it hears.
    struct Client {
        std::string name;
        IConferenceFactory* factory = nullptr;
        // Where this user's factory events are logged: the fixture's own recorder for alice,
        // ownFactorySub for the others.
        FactorySubscriber* factorySub = nullptr;
        std::unique_ptr<FactorySubscriber> ownFactorySub;  // every user but alice
        ConferenceSubscriber conf;
        TextSubscriber text;
        FileSubscriber file;
        // Null until create() or join() succeeds, which is how TearDown knows there is something
        // to end.
        IConference* conference = nullptr;
        // Set once the conference has been ended, so TearDown does not end it a second time.
        bool ended = false;
    };

    void SetUp() override {
        LibraryTest::SetUp();
        // A failed ASSERT in the base class only returns from that function, so without this check
        // the set-up would carry on with a library that is not ready.
        if (HasFatalFailure()) {
            return;
        }
        accountsPath_ =
            ::testing::TempDir() + "ktserver_e2e_accounts_" + std::to_string(::getpid()) + ".txt";
        {
            // The inner block closes the stream, so the accounts are on disk before the server
            // starts and reads them.
            std::ofstream accounts(accountsPath_);
            // Carol and dave exist only in this file, while alice and bob come from the command
            // line, so the tests cover both sources of users.
            accounts << "# the users that join\ncarol:" << kPassword << "\ndave:" << kPassword
                     << "\n";
        }
        std::string why;
        // Port 0 lets the system pick a free one, which the tests then read back from server_. The
        // process id and serial number in the log's name keep parallel runs, and the tests of one
        // run, from writing to the same file.
        ASSERT_TRUE(server_.start(
            {"--port", "0", "--user", std::string("alice:") + kPassword, "--user",
             std::string("bob:") + kPassword, "--accounts", accountsPath_, "--log-level", "info"},
            ::testing::TempDir() + "ktserver_e2e_" + std::to_string(::getpid()) + "_" +
                std::to_string(++serverSerial_) + ".log",
            &why))
            << why;
        // Reached only when the start succeeded; otherwise TearDown leaves the server and its log
        // alone.
        serverStarted_ = true;
        clients_.push_back(std::make_unique<Client>());
        Client& alice = *clients_.back();
        alice.name = "alice";
        // Alice borrows the factory and subscriber that LibraryTest set up, so her ownFactorySub
        // stays empty.
        alice.factory = factory_;
        alice.factorySub = &factorySubscriber_;
    }

    // The order matters: end the conferences, wait until they and their connections are freed,
    // close the factories, tear down the library, and only then stop the server. Stopping it
    // earlier would have clients see their connections drop during the clean-up.
    void TearDown() override {
        for (auto& c : clients_) {
            if (c->conference != nullptr && !c->ended) {
                c->factory->endConference(c->conference, false);
                c->ended = true;
            }
        }
        EXPECT_TRUE(waitAllFreed()) << "conferences or connections were not freed";
        for (auto& c : clients_) {
            // Skips alice, whose factory came from LibraryTest and is not this fixture's to
            // delete.
            if (c->ownFactorySub) {
                // The recorder is destroyed with its Client, so it is taken off the factory while
                // both still exist.
                c->factory->unregisterSubscriber(c->ownFactorySub.get());
                creator_->closeConferenceFactory(c->factory);
                delete c->factory;
                c->factory = nullptr;
            }
        }
        LibraryTest::TearDown();
        if (serverStarted_) {
            std::string why;
            EXPECT_TRUE(server_.stopCleanly(&why)) << why;
            const std::string log = server_.stderrText();
            EXPECT_TRUE(server_.sanitizerLines().empty()) << log;
            // This line in the log shows that the server went through its signal handling, not
            // merely that it exited.
            EXPECT_NE(std::string::npos, log.find("SIGTERM, shutting down")) << log;
            // Failures found earlier in this TearDown count too, so the log is kept for them as
            // well as for a failed test body.
            if (HasFailure()) {
                std::fprintf(stderr, "ktserver stderr kept in %s\n", server_.stderrPath().c_str());
            } else {
                std::remove(server_.stderrPath().c_str());
            }
        }
        std::remove(accountsPath_.c_str());
    }

    // Relies on SetUp having put alice in first; later users are appended behind her.
    Client& alice() { return *clients_.front(); }
    // Adds a user with a factory and recorder of its own. The reference stays good when more users
    // are added, because the vector holds pointers and the Client itself does not move.
    Client& client(const std::string& name) {
        clients_.push_back(std::make_unique<Client>());
        Client& c = *clients_.back();
        c.name = name;
        c.factory = creator_->createConferenceFactory(name, kPassword);
        EXPECT_NE(nullptr, c.factory) << name;
        c.ownFactorySub = std::make_unique<FactorySubscriber>(1);
        c.factorySub = c.ownFactorySub.get();
        if (c.factory != nullptr) {
            c.factory->registerSubscriber(c.factorySub);
        }
        return c;
    }

    ::testing::AssertionResult create(Client& c) {
        // waitFor takes a total, not an increment: with no such event logged yet it waits for the
        // first, with one logged for the second.
        const std::size_t before = c.factorySub->log.count("onCreateConference*");
        if (!c.factory->createConference(server_.address(), "text", "e2e", "end to end", "", false,
                                         1, "") ||
            !c.factorySub->log.waitFor("onCreateConference*", before + 1)) {
            return ::testing::AssertionFailure() << c.name << " has no conference";
        }
        // The new conference arrives through the callback, so it can be fetched only after the
        // wait above.
        c.conference = c.factorySub->conference();
        c.conference->registerSubscriber(&c.conf);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult join(Client& c, const std::string& confId) {
        // Counted before the request, since the event may be logged before joinConference has even
        // returned.
        const std::size_t before = c.factorySub->log.count("onJoinConference");
        if (!c.factory->joinConference(server_.address(), confId, 1, "") ||
            !c.factorySub->log.waitFor("onJoinConference", before + 1)) {
            return ::testing::AssertionFailure()
                   << c.name << " did not join " << confId << ": "
                   << ::testing::PrintToString(c.factorySub->log.events());
        }
        c.conference = c.factorySub->conference();
        c.conference->registerSubscriber(&c.conf);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult add(Client& organiser, const std::string& who) {
        // The full event text is matched, user and role included, so adding somebody else at the
        // same time would not satisfy the wait.
        const std::string event = "onAddParticipant " + who + ":participator";
        const std::size_t before = organiser.conf.log.count(event);
        if (!organiser.conference->addParticipant(who, "participator") ||
            !organiser.conf.log.waitFor(event, before + 1)) {
            return ::testing::AssertionFailure()
                   << who
                   << " was not added: " << ::testing::PrintToString(organiser.conf.log.events());
        }
        return ::testing::AssertionSuccess();
    }

    // Opens a stream (re-aiming the conference's data connection at its port) and
    // subscribes the client's recorder to it.
    ITextStream* openText(Client& c) {
        // A conference can open several streams in one test, as when text follows a file, so an
        // earlier event must not pass for this one.
        const std::size_t before = c.conf.log.count("onCreateTextStream*");
        EXPECT_TRUE(c.conference->createTextStream("both"));
        if (!c.conf.log.waitFor("onCreateTextStream*", before + 1)) {
            ADD_FAILURE() << c.name << " has no text stream: "
                          << ::testing::PrintToString(c.conf.log.events());
            return nullptr;
        }
        ITextStream* stream = c.conf.textStream();
        stream->registerSubscriber(&c.text);
        return stream;
    }
    IFileStream* openFile(Client& c) {
        // The same steps as for text; the data connection now goes to the file port, so the text
        // stream opened before is no longer served by it.
        const std::size_t before = c.conf.log.count("onCreateFileStream*");
        EXPECT_TRUE(c.conference->createFileStream("both"));
        if (!c.conf.log.waitFor("onCreateFileStream*", before + 1)) {
            ADD_FAILURE() << c.name << " has no file stream: "
                          << ::testing::PrintToString(c.conf.log.events());
            return nullptr;
        }
        IFileStream* stream = c.conf.fileStream();
        stream->registerSubscriber(&c.file);
        return stream;
    }

    // Needs a stream from openText. True means only that the library took the message; whether it
    // arrived is seen in the other users' logs.
    static bool say(Client& c, const std::string& body, const std::string& subType = "") {
        Sptr<PageMessage> page = PageMessage::create();
        page->setBody(body);
        page->setMessageSubType(subType);
        return c.conf.textStream()->sendTextMessage(page);
    }

    // Sends the file in blocks of MAX_FILE_BLOCK, never more than `window` of them
    // unconfirmed by onSendFileBlock. beforeBlock(i) runs before block i is queued.
    static ::testing::AssertionResult sendFile(
        Client& c, const std::string& file, std::size_t window,
        const std::function<void(std::size_t)>& beforeBlock = nullptr) {
        IFileStream* stream = c.conf.fileStream();
        // Confirmations of earlier files stay in the log, so this file's are counted from here.
        const std::size_t confirmedBefore = c.file.log.count("onSendFileBlock*");
        const std::size_t blocks = blockCount(file);
        for (std::size_t i = 0; i < blocks; ++i) {
            // With a window of 16, block 16 waits for the first confirmation, block 17 for the
            // second, and so on. Testing i >= window first keeps the unsigned subtraction from
            // wrapping around.
            if (i >= window &&
                !c.file.log.waitFor("onSendFileBlock*", confirmedBefore + i - window + 1)) {
                return ::testing::AssertionFailure() << "block " << i - window << " unconfirmed";
            }
            // Runs after the wait, so at this point at most window - 1 blocks are unconfirmed.
            if (beforeBlock) {
                beforeBlock(i);
            }
            const std::size_t offset = i * MAX_FILE_BLOCK;
            // A full block except for the last one, which here is the 777 bytes left over.
            const std::size_t length = std::min<std::size_t>(MAX_FILE_BLOCK, file.size() - offset);
            if (!stream->sendFileBlock(file.data() + offset, static_cast<unsigned>(length))) {
                return ::testing::AssertionFailure() << "block " << i << " refused";
            }
        }
        if (!c.file.log.waitFor("onSendFileBlock*", confirmedBefore + blocks)) {
            return ::testing::AssertionFailure() << "the last blocks were not confirmed";
        }
        return ::testing::AssertionSuccess();
    }

    // Waits for `blocks` more blocks, then compares everything received with `expected`.
    static ::testing::AssertionResult received(Client& c, const std::string& expected,
                                               std::size_t blocks) {
        // The count is a total since the recorder was created, and so is the data compared below.
        // A second call for the same client must therefore give everything so far: after a file of
        // 129 blocks and one reply, that is 130 blocks and both contents joined.
        if (!c.file.log.waitFor("onReceiveFileBlock*", blocks)) {
            return ::testing::AssertionFailure()
                   << c.name << " got " << c.file.log.count("onReceiveFileBlock*") << " of "
                   << blocks << " blocks";
        }
        const std::string got = c.file.received();
        // Comparing digests keeps a failure message to one line where the contents would fill a
        // megabyte.
        if (got.size() != expected.size() || sha256Hex(got) != sha256Hex(expected)) {
            return ::testing::AssertionFailure()
                   << c.name << " got " << got.size() << " bytes, sha256 " << sha256Hex(got)
                   << ", expected " << expected.size() << " bytes, sha256 " << sha256Hex(expected);
        }
        return ::testing::AssertionSuccess();
    }

    // The flag chooses whether the others are told with a logout; the conference is finished on
    // this side either way.
    void end(Client& c, bool sendLogout) {
        c.factory->endConference(c.conference, sendLogout);
        c.ended = true;
    }

    kttest::KtServerProcess server_;
    // Shared by all tests of the process, as each test gets a new fixture object and a plain
    // member would start from zero again.
    static inline int serverSerial_ = 0;
    bool serverStarted_ = false;
    std::string accountsPath_;
    // Held by pointer because the library keeps the addresses of the recorders inside each Client,
    // which must not change when the vector grows.
    std::vector<std::unique_ptr<Client>> clients_;
};

// Builds the line a TextSubscriber logs: "hello bob" from alice with no subtype becomes
// "onReceiveTextMessage alice||hello bob".
std::string textEvent(const std::string& sender, const std::string& body,
                      const std::string& subType = "") {
    return "onReceiveTextMessage " + sender + "|" + subType + "|" + body;
}

// ---------------------------------------------------------------- the tests

TEST_F(KtServerE2e, TwoUsersChatAndTheOrganiserLeaves) {
    Client& a = alice();
    Client& b = client("bob");
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(add(a, "bob"));
    // Bob can join only after alice has added him, and only alice's conference object knows the
    // id.
    ASSERT_TRUE(join(b, a.conference->getConfId()));
    EXPECT_EQ(a.conference->getConfId(), b.conference->getConfId());
    ASSERT_NE(nullptr, openText(a));
    ASSERT_NE(nullptr, openText(b));
    EXPECT_TRUE(a.conf.log.waitFor("onParticipantJoined bob"));

    ASSERT_TRUE(say(a, "hello bob"));
    ASSERT_TRUE(say(a, "", PageMessage::TYPING_SUBTYPE));
    // Both of alice's messages must be in before bob speaks, which fixes the order the exact
    // comparisons below depend on.
    ASSERT_TRUE(b.text.log.waitFor("onReceiveTextMessage*", 2));
    // Bob answers only now, so anything echoed to alice would already be in her log.
    ASSERT_TRUE(say(b, "", PageMessage::TYPING_SUBTYPE));
    ASSERT_TRUE(say(b, "hi alice"));
    ASSERT_TRUE(a.text.log.waitFor("onReceiveTextMessage*", 2));
    // Compares the whole log, so an extra, missing or reordered message fails, not just a wrong
    // one.
    EXPECT_EQ((std::vector<std::string>{textEvent("alice", "hello bob"),
                                        textEvent("alice", "", "session_typing")}),
              b.text.log.events());
    EXPECT_EQ((std::vector<std::string>{textEvent("bob", "", "session_typing"),
                                        textEvent("bob", "hi alice")}),
              a.text.log.events());
    const std::vector<Sptr<PageMessage>> got = a.text.messages();
    ASSERT_EQ(2u, got.size());
    // Index 1 is the greeting; the typing notice came before it.
    EXPECT_EQ("bob", got[1]->getSender());
    // say() never sets a content type, so this is the default as it reaches the other side.
    EXPECT_EQ("text/plain", got[1]->getContentType());

    // Leaves with a logout, which is what lets the server tell bob that alice has gone.
    end(a, true);
    EXPECT_TRUE(b.conf.log.waitFor("onParticipantLeft alice"))
        << ::testing::PrintToString(b.conf.log.events());
}

TEST_F(KtServerE2e, ThreeUsersRelayTextToTheOthersThenAFile) {
    Client& a = alice();
    Client& b = client("bob");
    Client& c = client("carol");
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(add(a, "bob"));
    ASSERT_TRUE(add(a, "carol"));
    const std::string confId = a.conference->getConfId();
    ASSERT_TRUE(join(b, confId));
    ASSERT_TRUE(join(c, confId));
    // Everybody's stream is open before the first message, since the checks below expect each log
    // to hold every message from the others.
    for (Client* each : {&a, &b, &c}) {
        ASSERT_NE(nullptr, openText(*each)) << each->name;
    }
    EXPECT_TRUE(a.conf.log.waitFor("onParticipantJoined carol"));
    EXPECT_TRUE(b.conf.log.waitFor("onParticipantJoined carol"));

    // A chain: each message is sent once the previous one has reached everybody, so an
    // echo of a message to its sender would arrive before the next message does.
    struct Step {
        Client* from;
        std::string body;
        std::vector<Client*> to;
    };
    const std::vector<Step> chain = {{&a, "one from alice", {&b, &c}},
                                     {&b, "one from bob", {&a, &c}},
                                     {&c, "one from carol", {&a, &b}},
                                     {&a, "two from alice", {&b, &c}}};
    for (const Step& step : chain) {
        ASSERT_TRUE(say(*step.from, step.body));
        for (Client* to : step.to) {
            ASSERT_TRUE(to->text.log.waitFor(textEvent(step.from->name, step.body)))
                << to->name << " missed " << step.body;
        }
    }
    // Each log holds the other users' messages in chain order and none of its owner's.
    EXPECT_EQ((std::vector<std::string>{textEvent("bob", "one from bob"),
                                        textEvent("carol", "one from carol")}),
              a.text.log.events());
    EXPECT_EQ((std::vector<std::string>{textEvent("alice", "one from alice"),
                                        textEvent("carol", "one from carol"),
                                        textEvent("alice", "two from alice")}),
              b.text.log.events());
    EXPECT_EQ((std::vector<std::string>{textEvent("alice", "one from alice"),
                                        textEvent("bob", "one from bob"),
                                        textEvent("alice", "two from alice")}),
              c.text.log.events());

    // One data connection per conference: file streams take it over to the file port.
    for (Client* each : {&a, &b, &c}) {
        ASSERT_NE(nullptr, openFile(*each)) << each->name;
    }
    const std::string file = testFile();
    // Up to 16 blocks are in flight, so the server has to relay a steady stream and not one block
    // at a time.
    ASSERT_TRUE(sendFile(a, file, 16));
    EXPECT_TRUE(received(b, file, blockCount(file)));
    EXPECT_TRUE(received(c, file, blockCount(file)));
    // A block from bob after the file: had alice's blocks come back to her, they would
    // be ahead of it.
    const std::string reply = "got it";
    ASSERT_TRUE(b.conf.fileStream()->sendFileBlock(reply.data(), reply.size()));
    EXPECT_TRUE(received(a, reply, 1));
    // Carol's recorder still holds the file, so the reply is expected behind it and counted as one
    // block more.
    EXPECT_TRUE(received(c, file + reply, blockCount(file) + 1));
}

TEST_F(KtServerE2e, OnlyTheOrganiserManagesTheConference) {
    Client& a = alice();
    Client& b = client("bob");
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(add(a, "bob"));
    ASSERT_TRUE(join(b, a.conference->getConfId()));

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"add carol", [&] { EXPECT_TRUE(b.conference->addParticipant("carol", "participator")); }},
        {"remove alice", [&] { EXPECT_TRUE(b.conference->removeParticipant("alice")); }},
        {"terminate", [&] { b.factory->terminateConference(b.conference); }},
    };
    // All three refusals log the same text, so each case waits for one more than before it.
    for (const Case& c : cases) {
        const std::size_t before = b.conf.log.count("onCommandFailed 4");
        c.call();
        EXPECT_TRUE(b.conf.log.waitFor("onCommandFailed 4", before + 1))
            << c.what << ": " << ::testing::PrintToString(b.conf.log.events());
    }
    // Three events for three cases: bob heard his refusals and nothing else, so none of the
    // commands had a side effect that reached him.
    EXPECT_EQ(cases.size(), b.conf.log.events().size())
        << ::testing::PrintToString(b.conf.log.events());

    // Nothing changed, and the organiser still may.
    a.conference->listParticipants();
    ASSERT_TRUE(a.conf.log.waitFor("onListParticipants*"));
    // The exact list shows at once that carol was not added, alice was not removed and the
    // conference was not terminated.
    EXPECT_EQ(1u, a.conf.log.count("onListParticipants alice:organiger;bob:participator"))
        << ::testing::PrintToString(a.conf.log.events());
    // The same command that was refused to bob works for alice.
    EXPECT_TRUE(add(a, "carol"));
    EXPECT_EQ(0u, a.conf.log.count("onCommandFailed*"));
}

TEST_F(KtServerE2e, AClientKilledMidTransferLeavesTheOthersWorking) {
    Client& a = alice();
    Client& b = client("bob");
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(add(a, "bob"));
    ASSERT_TRUE(add(a, "dave"));
    const std::string confId = a.conference->getConfId();
    ASSERT_TRUE(join(b, confId));
    ASSERT_NE(nullptr, openFile(a));
    ASSERT_NE(nullptr, openFile(b));

    // Dave: this program again, as one library client in a process of its own.
    int report[2];
    // Close-on-exec keeps both ends out of any process started from here; the child gets the write
    // end only through passFd.
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    ChildProcess dave;
    ChildProcess::Options options;
    // Any test will do: the environment's set-up, which runs before the first, takes over.
    options.args = {"--gtest_filter=KtServerE2e.*"};
    options.extraEnv = {std::string(kChildEnv) + "=" + std::to_string(server_.port()) + " " +
                        confId + " dave " + kPassword};
    options.passFd = report[1];
    std::string why;
    // The result is checked only further down, so that both ends of the pipe are dealt with even
    // when the start failed.
    const bool started = dave.start(selfPath(), options, &why);
    ::close(report[1]);
    // A failed ASSERT returns from the middle of the test, and this destructor closes the read end
    // on every such path.
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } reportReader{report[0]};
    ASSERT_TRUE(started) << why;
    // Alice must not start sending until dave's stream is open, or he might miss the bytes he has
    // to report.
    ASSERT_EQ('J', readByte(report[0], Clock::now() + kWait)) << "dave did not join";

    // Dave dies once his first bytes are in, while alice goes on sending.
    const std::string file = testFile();
    bool killed = false;
    // Called before each block and acts on one: 129 / 4 is block 32. With a window of 8, 25 blocks
    // are confirmed by then, and 97 are still to be queued after the kill.
    const auto killDave = [&](std::size_t block) {
        if (block == blockCount(file) / 4) {
            // Blocks the sender until dave has really received data, so he dies as an active
            // receiver and not while still idle.
            EXPECT_EQ('R', readByte(report[0], Clock::now() + kWait)) << "dave received nothing";
            killed = dave.signal(SIGKILL);
        }
    };
    ASSERT_TRUE(sendFile(a, file, 8, killDave));
    // Guards against a transfer that passes without the kill having taken place.
    ASSERT_TRUE(killed);
    int status = 0;
    ASSERT_TRUE(dave.wait(status));
    // An ordinary exit would mean that the child gave up at one of its own steps before the signal
    // reached it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describeStatus(status);
    // Bob needs every block, those relayed after dave's death included.
    EXPECT_TRUE(received(b, file, blockCount(file)));
    EXPECT_TRUE(server_.running());

    // Text still flows between the two who are left.
    ASSERT_NE(nullptr, openText(a));
    ASSERT_NE(nullptr, openText(b));
    ASSERT_TRUE(say(a, "still there?"));
    EXPECT_TRUE(b.text.log.waitFor(textEvent("alice", "still there?")));
    ASSERT_TRUE(say(b, "yes"));
    EXPECT_TRUE(a.text.log.waitFor(textEvent("bob", "yes")));

    // And a new client logs in and joins them.
    Client& c = client("carol");
    // Adding a user takes the organiser's control connection, so this checks that it outlived the
    // kill as well.
    ASSERT_TRUE(add(a, "carol"));
    ASSERT_TRUE(join(c, confId));
    ASSERT_NE(nullptr, openText(c));
    EXPECT_TRUE(a.conf.log.waitFor("onParticipantJoined carol"));
    ASSERT_TRUE(say(c, "hello both"));
    // Waiting for the exact line matters here, because the logs already hold the messages
    // exchanged before carol came.
    EXPECT_TRUE(a.text.log.waitFor(textEvent("carol", "hello both")));
    EXPECT_TRUE(b.text.log.waitFor(textEvent("carol", "hello both")));
}

}  // namespace
