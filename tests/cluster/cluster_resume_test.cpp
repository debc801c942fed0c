// Resumable sessions on the nodes of a cluster: a session hears the members of every
// node and keeps what they say while its connection is gone; its client may take it up
// on any node, which gets it from the node that holds it with nothing lost, doubled or
// reordered either way, while members of both nodes keep talking. A token is good only
// for its own user, conference and port there too; a holder that does not answer, or a
// session too large for one message between nodes, is answered 410 and nothing waits
// for it.
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ClusterFixture.h"
#include "FaultProxy.h"
#include "KtSdk/KtResume.h"
#include "support/LibraryFixture.h"
#include "REDO_Message.h"
#include "Wire.h"

using namespace kttest;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string kNul(1, '\0');

// The next frame that counts, past no-ops and acknowledgements.
std::optional<RawFrame> next(RawClient& c, std::chrono::milliseconds timeout = kWait) {
    for (;;) {
        std::optional<RawFrame> f = c.recvFrame(timeout);
        if (!f || (f->type != MT_NOOP && f->type != ktserver::frame::kAckType)) {
            return f;
        }
    }
}

// What a member says, numbered: "alice:7" as a page message's body or a block's bytes.
std::string said(ktserver::PortKind kind, const std::string& who, int n) {
    const std::string words = who + ":" + std::to_string(n);
    return kind == ktserver::PortKind::Text ? ktserver::frame::text(who, words)
                                            : ktserver::frame::fileBlock(words);
}

// The words of a frame said() made; "" for anything else.
std::string wordsOf(const RawFrame& f) {
    if (f.type == MT_FILE_BLOCK) {
        return f.content;
    }
    if (f.type == MT_TEXT) {
        return Json::parse(f.content, nullptr, false).value("body", "");
    }
    return "";
}

// What a reader took, per speaker, in the order it came.
using Heard = std::map<std::string, std::vector<int>>;

// Reads until each speaker said its last (or *heard ends with it already); false when
// anything else came (a notice, a frame of no speaker's) or nothing within the wait.
// Counts the frames in *taken.
bool hearUntil(RawClient& c, const std::map<std::string, int>& last, Heard* heard,
               std::uint64_t* taken = nullptr) {
    std::set<std::string> open;
    for (const auto& entry : last) {
        const auto had = heard->find(entry.first);
        if (had == heard->end() || had->second.empty() || had->second.back() != entry.second) {
            open.insert(entry.first);  // not heard already, in an earlier read
        }
    }
    while (!open.empty()) {
        const auto f = next(c);
        if (!f) {
            ADD_FAILURE() << "nothing more came";
            return false;
        }
        const std::string words = wordsOf(*f);
        const std::size_t colon = words.find(':');
        if (colon == std::string::npos || last.count(words.substr(0, colon)) == 0) {
            ADD_FAILURE() << "a frame of type " << f->type << ": " << f->content;
            return false;
        }
        if (taken != nullptr) {
            ++*taken;
        }
        const std::string who = words.substr(0, colon);
        const int n = std::atoi(words.c_str() + colon + 1);
        (*heard)[who].push_back(n);
        if (n == last.at(who)) {
            open.erase(who);
        }
    }
    return true;
}

std::vector<int> upTo(int last) {
    std::vector<int> all;
    for (int n = 0; n <= last; ++n) {
        all.push_back(n);
    }
    return all;
}

// A resumable data connection as a client keeps it: its token and the frames it took.
struct Session {
    std::unique_ptr<RawClient> conn;
    std::string user;
    std::string confId;
    int offset = 1;
    std::string token;
    std::uint64_t taken = 0;
};

class ClusterResume : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        startNodes(2, [](int, ktserver::KtServerOptions& options) { tweak(options); });
    }
    static void tweak(ktserver::KtServerOptions& options) {
        options.resumeWindow = 20s;
        options.silence = 30s;
    }
    static std::string password(const std::string& user) { return user.substr(0, 1) + "-pw"; }
    std::string join(RawClient& c, int node, const std::string& user, const std::string& confId,
                     const std::string& ask, int offset) {
        return c.joinWith(port(node, offset), user, password(user), confId + kNul + ask)
            .value_or("");
    }
    Session open(int node, const std::string& user, const std::string& confId, int offset) {
        Session s;
        s.conn = std::make_unique<RawClient>();
        s.user = user;
        s.confId = confId;
        s.offset = offset;
        const std::string verdict = join(*s.conn, node, user, confId, "resume/1 new", offset);
        const std::string head = "200 OK" + kNul + "resume/1 token=";
        EXPECT_EQ(verdict.compare(0, head.size(), head), 0) << verdict;
        s.token = verdict.substr(head.size(), 32);
        return s;
    }
    std::string ask(const Session& s, std::uint64_t taken) const {
        return "resume/1 token=" + s.token + " received=" + std::to_string(taken);
    }
    // A new connection to `node` resuming the session; it goes on there when admitted.
    std::string resume(Session& s, int node) {
        auto c = std::make_unique<RawClient>();
        const std::string verdict = join(*c, node, s.user, s.confId, ask(s, s.taken), s.offset);
        if (ktserver::admits(verdict)) {
            s.conn = std::move(c);
        }
        return verdict;
    }
    // resume(), admitted: what the server says it took of the client's frames (the
    // client sends again what follows); -1, with a failure, when not admitted.
    long long resumeCounting(Session& s, int node) {
        const std::string verdict = resume(s, node);
        const std::string head = "200 OK" + kNul + "resume/1 token=" + s.token + " received=";
        EXPECT_EQ(verdict.compare(0, head.size(), head), 0)
            << "at node " << node << ": " << verdict;
        return verdict.compare(0, head.size(), head) == 0
                   ? std::atoll(verdict.c_str() + head.size())
                   : -1;
    }
    std::string resumed(const Session& s, std::uint64_t received) const {
        return "200 OK" + kNul + "resume/1 token=" + s.token +
               " received=" + std::to_string(received);
    }
    // A frame of the session, counted as its client counts.
    std::optional<RawFrame> take(Session& s) {
        std::optional<RawFrame> f = next(*s.conn);
        if (f) {
            ++s.taken;
        }
        return f;
    }

    // alice's conference with bob and carol: alice on node 0 and bob on node 1 on plain
    // connections of the port, carol in a session on node 0; the notices of the joins read.
    struct Room {
        std::unique_ptr<RawClient> control;
        std::string confId;
        std::unique_ptr<RawClient> alice;
        std::unique_ptr<RawClient> bob;
        Session carol;
    };
    Room room(int offset) {
        Room r;
        r.control = control(0, "alice");
        r.confId = conferenceWith(*r.control, {"bob", "carol", "dave"});
        r.alice = data(0, "alice", r.confId, offset);
        r.bob = data(1, "bob", r.confId, offset);
        if (offset == 1) {
            EXPECT_EQ(notice(r.alice->recvFrame()), note(5, "bob"));
        }
        r.carol = open(0, "carol", r.confId, offset);
        if (offset == 1) {
            EXPECT_EQ(notice(r.alice->recvFrame()), note(5, "carol"));
            EXPECT_EQ(notice(r.bob->recvFrame()), note(5, "carol"));
        }
        return r;
    }
};

// alice (node 0) and bob (node 1) keep talking on their own threads while carol's
// connection to node 0 is cut and she resumes at node 1, and after. Everyone hears
// everyone else exactly once and in order, and nobody hears carol leave or join.
class ClusterHandOver : public ClusterResume,
                        public ::testing::WithParamInterface<ktserver::PortKind> {};

TEST_P(ClusterHandOver, ASessionMovesToTheOtherNodeLosingNothing) {
    const ktserver::PortKind kind = GetParam();
    const int offset = kind == ktserver::PortKind::Text ? 1 : 2;
    Room r = room(offset);
    std::atomic<bool> stop{false};
    std::atomic<int> aliceSaid{0};
    std::atomic<int> bobSaid{0};
    auto talk = [&stop, kind](RawClient& c, const std::string& who, std::atomic<int>& count) {
        // A steady trickle with bursts, so that some of it crosses the hand-over in
        // flight, and some of it waits in the holder's way out to the other node.
        while (!stop || count < 20) {
            std::string burst;
            for (int i = 0; i < 50; ++i) {
                burst += said(kind, who, count + i);
            }
            if (!c.send(burst)) {
                return;
            }
            count += 50;
            std::this_thread::sleep_for(20ms);
        }
    };
    std::thread alice(talk, std::ref(*r.alice), "alice", std::ref(aliceSaid));
    std::thread bob(talk, std::ref(*r.bob), "bob", std::ref(bobSaid));
    Heard carolHeard;
    ASSERT_TRUE(hearUntil(*r.carol.conn, {{"alice", 4}, {"bob", 4}}, &carolHeard, &r.carol.taken));
    // Just before the cut she says 0..9, which node 0 hands on behind alice's bursts.
    int carolSaid = 0;
    std::string words;
    for (; carolSaid < 10; ++carolSaid) {
        words += said(kind, "carol", carolSaid);
    }
    ASSERT_TRUE(r.carol.conn->send(words));
    r.carol.conn->close();

    // At node 1: an ordinary resumption, counting what node 0 took of what she said; she
    // says the rest again.
    const long long took = resumeCounting(r.carol, 1);
    ASSERT_GE(took, 0);
    ASSERT_LE(took, 10);
    for (int n = static_cast<int>(took); n < carolSaid; ++n) {
        ASSERT_TRUE(r.carol.conn->send(said(kind, "carol", n)));
    }
    for (; carolSaid < 20; ++carolSaid) {
        ASSERT_TRUE(r.carol.conn->send(said(kind, "carol", carolSaid)));
    }
    stop = true;
    alice.join();
    bob.join();
    const int aliceLast = aliceSaid - 1;
    const int bobLast = bobSaid - 1;
    ASSERT_TRUE(hearUntil(*r.carol.conn, {{"alice", aliceLast}, {"bob", bobLast}}, &carolHeard,
                          &r.carol.taken));
    EXPECT_EQ(carolHeard["alice"], upTo(aliceLast));
    EXPECT_EQ(carolHeard["bob"], upTo(bobLast));
    Heard aliceHeard;
    ASSERT_TRUE(hearUntil(*r.alice, {{"bob", bobLast}, {"carol", 19}}, &aliceHeard));
    EXPECT_EQ(aliceHeard["carol"], upTo(19));
    EXPECT_EQ(aliceHeard["bob"], upTo(bobLast));
    Heard bobHeard;
    ASSERT_TRUE(hearUntil(*r.bob, {{"alice", aliceLast}, {"carol", 19}}, &bobHeard));
    EXPECT_EQ(bobHeard["carol"], upTo(19));
    EXPECT_EQ(bobHeard["alice"], upTo(aliceLast));

    // Her session lives at node 1 now: cut again, it is taken up there, and node 0,
    // which forgot it, gets it back from node 1.
    r.carol.conn->close();
    ASSERT_TRUE(r.alice->send(said(kind, "alice", aliceLast + 1)));
    EXPECT_EQ(resume(r.carol, 0), resumed(r.carol, 20));
    Heard again;
    ASSERT_TRUE(hearUntil(*r.carol.conn, {{"alice", aliceLast + 1}}, &again));
    EXPECT_EQ(again["alice"], std::vector<int>{aliceLast + 1});
    // Nobody heard her leave: what each hears next is what the others say.
    ASSERT_TRUE(r.carol.conn->send(said(kind, "carol", 20)));
    Heard last;
    ASSERT_TRUE(hearUntil(*r.bob, {{"alice", aliceLast + 1}, {"carol", 20}}, &last));
    ASSERT_TRUE(hearUntil(*r.alice, {{"carol", 20}}, &last));
}

INSTANTIATE_TEST_SUITE_P(Ports, ClusterHandOver,
                         ::testing::Values(ktserver::PortKind::Text, ktserver::PortKind::File),
                         [](const ::testing::TestParamInfo<ktserver::PortKind>& info) {
                             return info.param == ktserver::PortKind::Text ? "Text" : "File";
                         });

TEST_F(ClusterResume, ATokenIsGoodOnlyForItsUserConferenceAndPortAtAnyNode) {
    Room r = room(1);
    const std::string other = create(*r.control);
    ASSERT_EQ(add(*r.control, other, "carol").value("returnValue", -1), 0);
    r.carol.conn->close();
    struct Case {
        const char* what;
        const char* user;
        std::string confId;
        int offset;
        std::string asked;
        const char* verdict;
    } cases[] = {
        {"another user's", "bob", r.confId, 1, ask(r.carol, 1), "410 Gone"},
        {"another participant's", "dave", r.confId, 1, ask(r.carol, 1), "410 Gone"},
        {"another conference's", "carol", other, 1, ask(r.carol, 1), "410 Gone"},
        {"another port's", "carol", r.confId, 2, ask(r.carol, 1), "410 Gone"},
        {"an outsider's", "carol", "conf-none", 1, ask(r.carol, 1), "403 Forbidden"},
        {"a made-up token", "carol", r.confId, 1,
         "resume/1 token=0123456789abcdef0123456789abcdef received=1", "410 Gone"},
    };
    for (const Case& c : cases) {
        RawClient client;
        EXPECT_EQ(join(client, 1, c.user, c.confId, c.asked, c.offset), c.verdict) << c.what;
        EXPECT_TRUE(client.waitClosed()) << c.what;
    }
    // None of them took it, or ended it: it is where it was, with what it was sent.
    ASSERT_TRUE(r.alice->send(said(ktserver::PortKind::Text, "alice", 0)));
    EXPECT_EQ(resume(r.carol, 0), resumed(r.carol, 0));
    Heard heard;
    ASSERT_TRUE(hearUntil(*r.carol.conn, {{"alice", 0}}, &heard));
    ASSERT_TRUE(r.carol.conn->send(said(ktserver::PortKind::Text, "carol", 0)));
    ASSERT_TRUE(hearUntil(*r.bob, {{"alice", 0}, {"carol", 0}}, &heard));
}

// A session whose frames would not fit in one message between nodes stays where it is
// and ends there, once; the resumption elsewhere is told it is gone.
TEST_F(ClusterResume, ASessionTooLargeToHandOverIsGone) {
    Room r = room(2);
    r.carol.conn->close();
    const std::string block(8000, 'x');
    for (int i = 0; i < 200; ++i) {  // 1.6 MB kept, past NATS's 1 MiB
        ASSERT_TRUE(r.alice->send(ktserver::frame::fileBlock(block)));
    }
    ASSERT_TRUE(r.alice->send(said(ktserver::PortKind::File, "alice", 0)));
    // Once bob has the last, node 0 kept it all for carol, as it relayed it.
    auto f = next(*r.bob);
    while (f && wordsOf(*f) != "alice:0") {
        f = next(*r.bob);
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(resume(r.carol, 1), "410 Gone");
    EXPECT_EQ(resume(r.carol, 0), "410 Gone");  // ended, not kept at node 0
}

// The holder's link to NATS is stalled: the resumption at the other node is told 410
// after its wait, and that node's own traffic goes on meanwhile.
class ClusterResumeStalled : public ClusterResume {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        std::string why;
        ASSERT_TRUE(natsPath_.start("127.0.0.1", natsPort(), &why)) << why;
        startNodes(2, [this](int i, ktserver::KtServerOptions& options) {
            tweak(options);
            if (i == 0) {
                options.cluster = "nats://" + natsPath_.address();
            }
        });
    }
    void TearDown() override {
        natsPath_.heal();
        nodes_.clear();  // while their path to NATS is there
        ClusterTest::TearDown();
    }
    std::uint16_t natsPort() const {
        const std::string url = nats_.url();
        return static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    }
    ktserver::FaultProxy natsPath_;
};

TEST_F(ClusterResumeStalled, AHolderThatDoesNotAnswerIsGivenUpOn) {
    Room r = room(1);
    r.carol.conn->close();
    natsPath_.blackhole(60s);
    std::string verdict;
    std::thread resuming([&] { verdict = resume(r.carol, 1); });
    // Node 1 goes on with its own work while the resumption waits.
    auto dave = data(1, "dave", r.confId);
    ASSERT_TRUE(dave->send(said(ktserver::PortKind::Text, "dave", 0)));
    auto f = next(*r.bob);
    while (f && wordsOf(*f) != "dave:0") {
        f = next(*r.bob);  // past the notice of dave's join
    }
    EXPECT_TRUE(f);
    resuming.join();
    EXPECT_EQ(verdict, "410 Gone");
}

// Seeded: carol's connection is cut again and again, and she resumes at a node chosen
// at random each time, while alice and bob talk; everyone hears everyone exactly once
// and in order. Prints its seed; KTSDK_TORTURE_SEED=N replays a run.
TEST_F(ClusterResume, SeededCutsAndResumptionsAtRandomNodesLoseNothing) {
    const char* env = std::getenv("KTSDK_TORTURE_SEED");
    const std::uint64_t seed =
        env != nullptr && *env != '\0'
            ? std::strtoull(env, nullptr, 10)
            : static_cast<std::uint64_t>(
                  std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("cluster resume torture seed: %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    Room r = room(1);
    const ktserver::PortKind text = ktserver::PortKind::Text;
    std::atomic<bool> stop{false};
    std::atomic<int> aliceSaid{0};
    std::atomic<int> bobSaid{0};
    auto talk = [&stop](RawClient& c, const std::string& who, std::atomic<int>& count) {
        while (!stop) {
            if (!c.send(said(ktserver::PortKind::Text, who, count))) {
                return;
            }
            ++count;
            std::this_thread::sleep_for(2ms);
        }
    };
    std::thread alice(talk, std::ref(*r.alice), "alice", std::ref(aliceSaid));
    std::thread bob(talk, std::ref(*r.bob), "bob", std::ref(bobSaid));
    Heard carolHeard;
    int carolSaid = 0;
    std::uint64_t carolSent = 0;  // what the servers took, by their verdicts
    for (int round = 0; round < 12; ++round) {
        // She says a few, hears a few (the frames she does not read are lost with the
        // connection), and is cut; then resumes anywhere and says what was not taken.
        const int says = static_cast<int>(random() % 5);
        for (int i = 0; i < says; ++i, ++carolSaid) {
            ASSERT_TRUE(r.carol.conn->send(said(text, "carol", carolSaid)));
        }
        const int reads = static_cast<int>(random() % 6);
        for (int i = 0; i < reads; ++i) {
            const auto f = take(r.carol);
            ASSERT_TRUE(f) << "round " << round;
            const std::string words = wordsOf(*f);
            const std::size_t colon = words.find(':');
            ASSERT_NE(colon, std::string::npos) << f->content;
            carolHeard[words.substr(0, colon)].push_back(std::atoi(words.c_str() + colon + 1));
        }
        r.carol.conn->close();
        const int node = static_cast<int>(random() % 2);
        const long long took = resumeCounting(r.carol, node);
        ASSERT_GE(took, 0) << "round " << round;
        carolSent = static_cast<std::uint64_t>(took);
        ASSERT_LE(carolSent, static_cast<std::uint64_t>(carolSaid));
        for (int n = static_cast<int>(carolSent); n < carolSaid; ++n) {
            ASSERT_TRUE(r.carol.conn->send(said(text, "carol", n)));
        }
    }
    ASSERT_TRUE(r.carol.conn->send(said(text, "carol", carolSaid)));
    stop = true;
    alice.join();
    bob.join();
    const int aliceLast = aliceSaid - 1;
    const int bobLast = bobSaid - 1;
    ASSERT_TRUE(hearUntil(*r.carol.conn, {{"alice", aliceLast}, {"bob", bobLast}}, &carolHeard));
    EXPECT_EQ(carolHeard["alice"], upTo(aliceLast)) << "seed " << seed;
    EXPECT_EQ(carolHeard["bob"], upTo(bobLast)) << "seed " << seed;
    Heard aliceHeard;
    ASSERT_TRUE(hearUntil(*r.alice, {{"bob", bobLast}, {"carol", carolSaid}}, &aliceHeard));
    EXPECT_EQ(aliceHeard["carol"], upTo(carolSaid)) << "seed " << seed;
    Heard bobHeard;
    ASSERT_TRUE(hearUntil(*r.bob, {{"alice", aliceLast}, {"carol", carolSaid}}, &bobHeard));
    EXPECT_EQ(bobHeard["carol"], upTo(carolSaid)) << "seed " << seed;
}

// The library, which reconnects to the address it was given: alice's connections go
// through a proxy to node 0, which leads to node 1 once the path is back, as a load
// balancer in front of the nodes would after losing node 0's link. Her session is
// handed over there: nothing she and bob (at node 1) said meanwhile is lost, doubled or
// reordered, and neither application hears a failure or a leave.
class ClusterResumeLibrary : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::string why;
        ASSERT_TRUE(nats_.start(&why)) << why;
        for (int i = 0; i < 2; ++i) {
            ktserver::KtServerOptions options;
            options.accounts = {{"alice", "secret"}, {"bob", "bobs-secret"}};
            options.cluster = nats_.url();
            options.clusterKey = nats_.clusterKey();
            options.clusterCredentials = nats_.nodeCredentials();
            options.resumeWindow = 10s;
            options.silence = 900ms;
            options.loginDelay = 0ms;
            options.port = static_cast<std::uint16_t>(freeLoopbackPorts(3));
            nodes_.emplace_back(new ktserver::KtServer(options));
            ASSERT_TRUE(nodes_.back()->start(&why)) << why;
        }
        ASSERT_TRUE(proxy_.start("127.0.0.1", nodes_[0]->port(), &why)) << why;
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(factory_, 10));
        bob_ = creator_->createConferenceFactory("bob", "bobs-secret");
        ASSERT_NE(nullptr, bob_);
        ASSERT_EQ(KTSDK_OK, KtSdk_SetResume(bob_, 10));
        bob_->registerSubscriber(&bobFactory_);
        ASSERT_EQ(KTSDK_OK, KtSdk_SetConnectionSubscriber(factory_, &aliceConnection_));
    }
    void TearDown() override {
        for (const auto& side : {std::make_pair(factory_, alice_), std::make_pair(bob_, bob)}) {
            if (side.second != nullptr) {
                side.first->endConference(side.second, true);
            }
        }
        EXPECT_TRUE(waitAllFreed());
        KtSdk_SetConnectionSubscriber(factory_, nullptr);
        bob_->unregisterSubscriber(&bobFactory_);
        creator_->closeConferenceFactory(bob_);
        LibraryTest::TearDown();
        delete bob_;
        proxy_.stop();
        nodes_.clear();
    }
    static bool say(ConferenceSubscriber& sub, const std::string& body) {
        Sptr<PageMessage> page = PageMessage::create();
        page->setBody(body);
        return sub.textStream()->sendTextMessage(page);
    }
    static std::vector<std::string> bodies(const TextSubscriber& sub) {
        std::vector<std::string> out;
        for (const Sptr<PageMessage>& m : sub.messages()) {
            out.push_back(m->getBody());
        }
        return out;
    }
    static std::vector<std::string> numbered(const std::string& prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(prefix + std::to_string(i));
        }
        return out;
    }

    NatsServerProcess nats_;
    std::vector<std::unique_ptr<ktserver::KtServer>> nodes_;
    ktserver::FaultProxy proxy_;
    IConference* alice_ = nullptr;
    ConferenceSubscriber aliceSub_;
    TextSubscriber aliceText_;
    ConnectionSubscriber aliceConnection_;
    IConferenceFactory* bob_ = nullptr;
    FactorySubscriber bobFactory_{8};
    IConference* bob = nullptr;
    ConferenceSubscriber bobSub_;
    TextSubscriber bobText_;
};

TEST_F(ClusterResumeLibrary, AClientLedToAnotherNodeResumesThereLosingNothing) {
    ASSERT_TRUE(
        factory_->createConference(proxy_.address(), "text", "resume", "", "", false, 1, ""));
    ASSERT_TRUE(factorySubscriber_.log.waitFor("onCreateConference*"));
    alice_ = factorySubscriber_.conference();
    alice_->registerSubscriber(&aliceSub_);
    ASSERT_TRUE(alice_->addParticipant("bob", "participator"));
    ASSERT_TRUE(aliceSub_.log.waitFor("onAddParticipant*"));
    const std::string node1 = "127.0.0.1:" + std::to_string(nodes_[1]->port());
    ASSERT_TRUE(bob_->joinConference(node1, alice_->getConfId(), 8, ""));
    ASSERT_TRUE(bobFactory_.log.waitFor("onJoinConference"));
    bob = bobFactory_.conference();
    bob->registerSubscriber(&bobSub_);
    for (const auto& side : {std::make_pair(alice_, &aliceSub_), std::make_pair(bob, &bobSub_)}) {
        ASSERT_TRUE(side.first->createTextStream("both"));
        ASSERT_TRUE(side.second->log.waitFor("onCreateTextStream*"));
    }
    aliceSub_.textStream()->registerSubscriber(&aliceText_);
    bobSub_.textStream()->registerSubscriber(&bobText_);
    ASSERT_TRUE(aliceSub_.log.waitFor("onParticipantJoined bob"));

    int sent = 0;
    for (; sent < 10; ++sent) {
        ASSERT_TRUE(say(aliceSub_, "a" + std::to_string(sent)));
        ASSERT_TRUE(say(bobSub_, "b" + std::to_string(sent)));
    }
    // The path to node 0 goes; when it is back it leads to node 1.
    proxy_.refuse(30s);
    proxy_.aim(nodes_[1]->port());
    ASSERT_TRUE(aliceConnection_.log.waitFor("onInterrupted*"));
    for (; sent < 20; ++sent) {
        ASSERT_TRUE(say(aliceSub_, "a" + std::to_string(sent)));
        ASSERT_TRUE(say(bobSub_, "b" + std::to_string(sent)));
    }
    proxy_.heal();
    ASSERT_TRUE(aliceConnection_.log.waitFor("onResumed"));
    ASSERT_TRUE(bobText_.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(sent)));
    ASSERT_TRUE(aliceText_.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(sent)));
    EXPECT_EQ(numbered("a", sent), bodies(bobText_));
    EXPECT_EQ(numbered("b", sent), bodies(aliceText_));
    EXPECT_EQ(0u, aliceSub_.log.count("onCommandFailed*"));
    EXPECT_EQ(0u, bobSub_.log.count("onParticipantLeft*"));
    EXPECT_EQ(1u, aliceConnection_.log.count("onInterrupted*"));
    // She is at node 1 now: what she says goes on from there.
    ASSERT_TRUE(say(aliceSub_, "a" + std::to_string(sent++)));
    ASSERT_TRUE(bobText_.log.waitFor("onReceiveTextMessage*", static_cast<size_t>(sent)));
    EXPECT_EQ(numbered("a", sent), bodies(bobText_));
}

}  // namespace
