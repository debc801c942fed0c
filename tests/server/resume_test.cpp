// Resumable data connections on the reference server, driven by raw clients: the offer,
// sessions taken up where the counts say, what is kept and replayed, acknowledgements,
// heartbeats and silence, and every way a session ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConferenceLogic.h"
#include "KtServer.h"
#include "REDO_Message.h"
#include "RawClient.h"
#include "ReferenceServer.h"
#include "support/MetricsScrape.h"
#include "Wire.h"

using namespace ktserver;
using namespace std::chrono_literals;
using kttest::RawClient;
using kttest::RawFrame;
using Json = nlohmann::json;

namespace {

const std::string kNul(1, '\0');

// The next frame that counts, past no-ops and acknowledgements.
std::optional<RawFrame> next(RawClient& c, std::chrono::milliseconds timeout = 10s) {
    for (;;) {
        std::optional<RawFrame> f = c.recvFrame(timeout);
        if (!f || (f->type != MT_NOOP && f->type != frame::kAckType)) {
            return f;
        }
    }
}

std::string bodyOf(const std::optional<RawFrame>& f) {
    if (!f || (f->type != MT_TEXT && f->type != MT_TYPING)) {
        return f ? "<frame of type " + std::to_string(f->type) + ">" : "<nothing>";
    }
    return Json::parse(f->content, nullptr, false).value("body", "<no body>");
}

Json note(int code, const std::string& param) {
    return {{"code", code}, {"param", param}};
}

std::string ackOf(std::uint64_t n) {
    return frame::encode(frame::kAckType, "{\"received\":" + std::to_string(n) + "}");
}

// A resumable data connection as a client keeps it: its token and the server frames it
// has taken.
struct Peer {
    std::unique_ptr<RawClient> conn;
    std::string user;
    std::string confId;
    int offset = 1;
    std::string token;
    std::uint64_t taken = 0;

    std::optional<RawFrame> take() {
        std::optional<RawFrame> f = next(*conn);
        if (f) {
            ++taken;
        }
        return f;
    }
};

class Resume : public kttest::ReferenceServerTest {
  public:  // for the cases' actions, which take the fixture
    void SetUp() override { start(options()); }

    // Windows and silences long enough that nothing expires unless a test waits for it.
    static KtServerOptions options() {
        KtServerOptions o;
        o.resumeWindow = 20s;
        o.silence = 30s;
        return o;
    }
    void start(const KtServerOptions& o) {
        ReferenceServerTest::start(o, {"alice", "bob", "carol", "dave", "eve"});
    }
    // The verdict of a join asking `ask` of the extension, all of it ("" when none came).
    std::string join(RawClient& c, const std::string& user, const std::string& confId,
                     const std::string& ask, int offset = 1) {
        return c.joinWith(port(offset), user, password(user), confId + kNul + ask).value_or("");
    }
    Peer open(const std::string& user, const std::string& confId, int offset = 1) {
        Peer p;
        p.conn = std::make_unique<RawClient>();
        p.user = user;
        p.confId = confId;
        p.offset = offset;
        const std::string verdict = join(*p.conn, user, confId, "resume/1 new", offset);
        const std::string head = "200 OK" + kNul + "resume/1 token=";
        EXPECT_EQ(verdict.compare(0, head.size(), head), 0) << verdict;
        EXPECT_EQ(verdict.substr(verdict.size() - 11), " received=0") << verdict;
        p.token = verdict.substr(head.size(), 32);
        return p;
    }
    // A new connection resuming the session, having taken `taken` of its frames: the
    // verdict; the peer goes on on the new connection when it is admitted.
    std::string resume(Peer& p, std::uint64_t taken) {
        auto c = std::make_unique<RawClient>();
        const std::string verdict =
            join(*c, p.user, p.confId,
                 "resume/1 token=" + p.token + " received=" + std::to_string(taken), p.offset);
        if (admits(verdict)) {
            p.conn = std::move(c);
            p.taken = taken;
        }
        return verdict;
    }
    std::string resumed(const Peer& p, std::uint64_t received) const {
        return "200 OK" + kNul + "resume/1 token=" + p.token +
               " received=" + std::to_string(received);
    }

    // alice's conference with bob, carol, dave and eve's friend list: alice and bob on
    // plain text connections, carol in a session, the notices of their joins read.
    struct Room {
        std::unique_ptr<RawClient> control;
        std::string confId;
        std::unique_ptr<RawClient> alice;
        std::unique_ptr<RawClient> bob;
        Peer carol;
    };
    Room room() {
        Room r;
        r.control = control("alice");
        r.confId = create(*r.control);
        for (const char* who : {"bob", "carol", "dave"}) {
            EXPECT_EQ(add(*r.control, r.confId, who).value("returnValue", -1), 0);
        }
        r.alice = data("alice", r.confId);
        r.bob = data("bob", r.confId);
        EXPECT_EQ(notice(r.alice->recvFrame()), note(5, "bob"));
        r.carol = open("carol", r.confId);
        EXPECT_EQ(notice(r.alice->recvFrame()), note(5, "carol"));
        EXPECT_EQ(notice(r.bob->recvFrame()), note(5, "carol"));
        return r;
    }
    static void say(Room& r, const std::string& body) {
        ASSERT_TRUE(r.alice->send(frame::text("alice", body)));
    }
    // The next notice to `c`, past the page messages before it.
    static std::optional<RawFrame> nextNotice(RawClient& c) {
        for (;;) {
            std::optional<RawFrame> f = next(c);
            if (!f || f->type != MT_TEXT) {
                return f;
            }
        }
    }
    // alice says "marker"; the notices `c` is sent before it.
    static std::vector<Json> noticesUntilMarker(Room& r, RawClient& c) {
        say(r, "marker");
        std::vector<Json> notices;
        for (;;) {
            const std::optional<RawFrame> f = next(c);
            if (!f || bodyOf(f) == "marker") {
                EXPECT_TRUE(f);
                return notices;
            }
            if (f->type == MT_NOTIFY) {
                notices.push_back(Json::parse(f->content, nullptr, false));
            }
        }
    }
};

TEST_F(Resume, EveryVerdictCarriesTheOfferItsOptionsMake) {
    struct Case {
        std::chrono::milliseconds window;
        std::chrono::milliseconds silence;
        std::string offer;  // empty: none
    } cases[] = {
        {30s, 10s, "resume/1 window=30 heartbeat=3 silence=10"},
        {45s, 20s, "resume/1 window=45 heartbeat=6 silence=20"},
        {1500ms, 900ms, "resume/1 window=1.5 heartbeat=0.3 silence=0.9"},
        {250ms, 125ms, "resume/1 window=0.25 heartbeat=0.041 silence=0.125"},
        {0ms, 10s, ""},
    };
    for (const Case& c : cases) {
        KtServerOptions o;
        o.resumeWindow = c.window;
        o.silence = c.silence;
        start(o);
        const std::string admitted = c.offer.empty() ? "200 OK" : "200 OK" + kNul + c.offer;
        auto alice = control("alice");
        EXPECT_EQ(alice->loginVerdict(), admitted);
        const std::string confId = create(*alice);
        for (int offset : {1, 2}) {
            RawClient data;
            // Without an offer a join is the base protocol's, whatever follows its NUL.
            const std::string verdict = join(data, "alice", confId, "resume/1 new", offset);
            EXPECT_EQ(data.loginVerdict(), admitted) << offset;
            if (c.offer.empty()) {
                EXPECT_EQ(verdict, "200 OK");
            } else {
                EXPECT_EQ(verdict.compare(0, 10, "200 OK" + kNul + "res"), 0) << verdict;
            }
        }
    }
}

TEST_F(Resume, APlainJoinStaysThePlainProtocol) {
    KtServerOptions o = options();
    o.silence = 300ms;  // a heartbeat every 100 ms, for the session in the room
    start(o);
    Room r = room();
    RawClient dave;
    EXPECT_EQ(join(dave, "dave", r.confId, ""), "200 OK");  // nothing after the verdict
    dave.close();
    EXPECT_EQ(notice(r.alice->recvFrame()), note(5, "dave"));
    EXPECT_EQ(notice(r.alice->recvFrame()), note(6, "dave"));
    EXPECT_EQ(notice(r.bob->recvFrame()), note(5, "dave"));
    EXPECT_EQ(notice(r.bob->recvFrame()), note(6, "dave"));

    // carol's session, as silent as bob, is heard dead after its silence; bob is not.
    EXPECT_TRUE(r.carol.conn->waitClosed());
    // bob's frames are never acknowledged, and he is sent neither no-ops nor NOTIFY 2.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(r.bob->send(frame::text("bob", "b" + std::to_string(i))));
    }
    say(r, "marker");
    const auto f = r.bob->recvFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, MT_TEXT);
    EXPECT_EQ(bodyOf(f), "marker");
    // Its close is a leave at once (and carol's silence none).
    r.bob->close();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(bodyOf(next(*r.alice)), "b" + std::to_string(i));
    }
    EXPECT_EQ(notice(next(*r.alice)), note(6, "bob"));
}

TEST_F(Resume, AResumptionGetsExactlyWhatItMissedThenLiveTraffic) {
    Room r = room();
    for (const char* body : {"m1", "m2", "m3"}) {
        say(r, body);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const auto f = r.carol.take();
        ASSERT_TRUE(f);
        seen.push_back(f->raw);
    }
    // It acknowledges one, and counts only two as taken: the third was in its hands
    // when the connection went, and must come again.
    ASSERT_TRUE(r.carol.conn->send(ackOf(1)));
    r.carol.conn->close();
    say(r, "m4");
    say(r, "m5");
    for (const char* body : {"m1", "m2", "m3", "m4", "m5"}) {
        EXPECT_EQ(bodyOf(next(*r.bob)), body);  // and no NOTIFY 6 among them
    }
    EXPECT_EQ(resume(r.carol, 2), resumed(r.carol, 0));
    auto f = r.carol.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->raw, seen[2]);  // byte for byte
    EXPECT_EQ(bodyOf(r.carol.take()), "m4");
    EXPECT_EQ(bodyOf(r.carol.take()), "m5");
    say(r, "m6");
    EXPECT_EQ(bodyOf(r.carol.take()), "m6");
    // carol speaks on the new connection; nobody heard her leave or join again.
    ASSERT_TRUE(r.carol.conn->send(frame::text("carol", "back")));
    EXPECT_EQ(bodyOf(next(*r.bob)), "m6");
    EXPECT_EQ(bodyOf(next(*r.bob)), "back");
    EXPECT_EQ(bodyOf(next(*r.alice)), "back");
}

TEST_F(Resume, FramesTheClientSendsAgainAreRelayedOnce) {
    Room r = room();
    for (const char* body : {"c1", "c2", "c3"}) {
        ASSERT_TRUE(r.carol.conn->send(frame::text("carol", body)));
    }
    // The fourth is cut in the middle: the server has three.
    const std::string fourth = frame::text("carol", "c4");
    ASSERT_TRUE(r.carol.conn->send(fourth.substr(0, 20)));
    for (const char* body : {"c1", "c2", "c3"}) {
        EXPECT_EQ(bodyOf(next(*r.bob)), body);  // the three are in
    }
    r.carol.conn->close();
    EXPECT_EQ(resume(r.carol, 0), resumed(r.carol, 3));
    ASSERT_TRUE(r.carol.conn->send(fourth));
    ASSERT_TRUE(r.carol.conn->send(frame::text("carol", "c5")));
    for (RawClient* c : {r.bob.get(), r.alice.get()}) {
        if (c == r.alice.get()) {
            for (const char* body : {"c1", "c2", "c3"}) {
                EXPECT_EQ(bodyOf(next(*c)), body);
            }
        }
        EXPECT_EQ(bodyOf(next(*c)), "c4");  // nothing twice before it
        EXPECT_EQ(bodyOf(next(*c)), "c5");
    }
}

TEST_F(Resume, TheServerAcknowledgesAfterThirtyTwoFramesOrSoonAfterOne) {
    Room r = room();
    // One frame: an ACK of 1 follows within a moment.
    ASSERT_TRUE(r.carol.conn->send(frame::text("carol", "one")));
    auto f = r.carol.conn->recvFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, frame::kAckType);
    EXPECT_EQ(Json::parse(f->content), Json::parse(R"({"received":1})"));
    // Thirty-two more in one write are acknowledged all together, and no more.
    std::string burst;
    for (int i = 0; i < 32; ++i) {
        burst += frame::text("carol", "x" + std::to_string(i));
    }
    ASSERT_TRUE(r.carol.conn->send(burst));
    for (std::uint64_t acked = 1; acked < 33;) {
        f = r.carol.conn->recvFrame();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->type, frame::kAckType);
        const std::uint64_t n = Json::parse(f->content).value("received", std::uint64_t(0));
        EXPECT_GT(n, acked);
        acked = n;
    }
    say(r, "marker");
    EXPECT_EQ(bodyOf(r.carol.conn->recvFrame()), "marker");
}

// Each of these ends carol's session: bob hears her leave once, and she cannot resume.
TEST_F(Resume, EachEndOfASessionIsOneLeave) {
    struct Case {
        const char* what;
        std::chrono::milliseconds window;
        std::size_t buffer;
        std::function<void(Resume&, Room&)> act;
        const char* counted = nullptr;  // the figure that counts this end
        std::size_t budget = 32u << 20;
    } cases[] = {
        {"its LOGOUT", 20s, 16u << 20,
         [](Resume&, Room& r) { ASSERT_TRUE(r.carol.conn->send(frame::logout(r.confId))); }},
        {"an ACK for frames it was never sent", 20s, 16u << 20,
         [](Resume&, Room& r) {
             say(r, "m1");
             EXPECT_EQ(bodyOf(r.carol.take()), "m1");
             ASSERT_TRUE(r.carol.conn->send(ackOf(2)));
             EXPECT_TRUE(r.carol.conn->waitClosed());
         }},
        {"a resumption counting more than it was sent", 20s, 16u << 20,
         [](Resume& t, Room& r) {
             say(r, "m1");
             EXPECT_EQ(bodyOf(r.carol.take()), "m1");
             r.carol.conn->close();
             EXPECT_EQ(t.resume(r.carol, 2), "410 Gone");
         }},
        {"a resumption counting fewer than it acknowledged", 20s, 16u << 20,
         [](Resume& t, Room& r) {
             say(r, "m1");
             say(r, "m2");
             EXPECT_EQ(bodyOf(r.carol.take()), "m1");
             EXPECT_EQ(bodyOf(r.carol.take()), "m2");
             // The server has the ACK once it relays what follows it.
             ASSERT_TRUE(r.carol.conn->send(ackOf(2) + frame::text("carol", "acked")));
             EXPECT_EQ(bodyOf(next(*r.bob)), "m1");
             EXPECT_EQ(bodyOf(next(*r.bob)), "m2");
             EXPECT_EQ(bodyOf(next(*r.bob)), "acked");
             r.carol.conn->close();
             EXPECT_EQ(t.resume(r.carol, 1), "410 Gone");
         }},
        {"its window passing", 300ms, 16u << 20, [](Resume&, Room& r) { r.carol.conn->close(); },
         "ktserver_resume_expired_total"},
        {"its backlog passing the conference's bound", 20s, 4096,
         [](Resume&, Room& r) {
             r.carol.conn->close();
             for (int i = 0; i < 10; ++i) {
                 say(r, std::string(600, 'x'));
             }
         },
         "ktserver_resume_dropped_total"},
        {"its backlog passing the memory budget", 20s, 16u << 20,
         [](Resume&, Room& r) {
             r.carol.conn->close();
             for (int i = 0; i < 500; ++i) {
                 say(r, std::string(600, 'x'));
             }
         },
         "ktserver_resume_dropped_total", 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KtServerOptions o = options();
        o.resumeWindow = c.window;
        o.resumeBuffer = c.buffer;
        o.metricsAddress = "127.0.0.1:0";
        o.memoryBudget = c.budget;
        start(o);
        Room r = room();
        c.act(*this, r);
        EXPECT_EQ(notice(nextNotice(*r.bob)), note(6, "carol"));
        EXPECT_EQ(noticesUntilMarker(r, *r.bob), std::vector<Json>());  // once
        EXPECT_EQ(resume(r.carol, r.carol.taken), "410 Gone");
        kttest::Samples figures;
        EXPECT_TRUE(kttest::scrapeUntil(
            server->metricsAddress(),
            [](const kttest::Samples& s) { return s.at("ktserver_resume_sessions") == 0; },
            &figures));
        for (const char* figure :
             {"ktserver_resume_expired_total", "ktserver_resume_dropped_total"}) {
            EXPECT_EQ(figures[figure], c.counted != nullptr && std::string(figure) == c.counted)
                << figure;
        }
    }
}

TEST_F(Resume, AUserKeepsOnlySoManySessionsAwayInAConference) {
    Room r = room();
    r.carol.conn->close();  // away longest
    std::vector<Peer> later;
    for (std::size_t i = 0; i < ConferenceLogic::kMaxSessionsAway; ++i) {
        later.push_back(open("carol", r.confId));
        later.back().conn->close();
    }
    // One more away than a user may have: the one away longest leaves, once.
    int joins = 0;
    std::optional<RawFrame> f;
    while ((f = nextNotice(*r.bob)) && notice(f) == note(5, "carol")) {
        ++joins;
    }
    EXPECT_EQ(notice(f), note(6, "carol"));
    EXPECT_EQ(joins, static_cast<int>(ConferenceLogic::kMaxSessionsAway));
    EXPECT_EQ(noticesUntilMarker(r, *r.bob), std::vector<Json>());
    EXPECT_EQ(resume(r.carol, 0), "410 Gone");
    for (Peer& p : later) {
        EXPECT_EQ(resume(p, 0), resumed(p, 0));
    }
}

TEST_F(Resume, ASilentClientIsNoticedAndKeepsItsPlace) {
    KtServerOptions o = options();
    o.silence = 300ms;
    start(o);
    Room r = room();
    // carol sends nothing: no-ops come every heartbeat, then the server hangs up,
    // without NOTIFY 2.
    int noops = 0;
    for (;;) {
        const auto f = r.carol.conn->recvFrame();
        if (!f) {
            break;
        }
        EXPECT_EQ(f->type, MT_NOOP);
        noops += f->type == MT_NOOP;
    }
    EXPECT_GE(noops, 1);
    say(r, "while away");
    EXPECT_EQ(bodyOf(next(*r.bob)), "while away");  // no NOTIFY 6 first
    EXPECT_EQ(resume(r.carol, 0), resumed(r.carol, 0));
    EXPECT_EQ(bodyOf(r.carol.take()), "while away");
}

TEST_F(Resume, AResumptionClosesAnOldConnectionThatLooksOpen) {
    Room r = room();
    say(r, "m1");
    EXPECT_EQ(bodyOf(r.carol.take()), "m1");
    std::unique_ptr<RawClient> old = std::move(r.carol.conn);
    EXPECT_EQ(resume(r.carol, 1), resumed(r.carol, 0));
    EXPECT_FALSE(next(*old));  // closed, without a notice
    say(r, "m2");
    EXPECT_EQ(bodyOf(r.carol.take()), "m2");
    EXPECT_EQ(bodyOf(next(*r.bob)), "m1");
    EXPECT_EQ(bodyOf(next(*r.bob)), "m2");  // nobody left, nobody joined
}

TEST_F(Resume, ATokenIsGoodOnlyForItsUserConferenceAndPort) {
    Room r = room();
    const std::string other = create(*r.control);
    ASSERT_EQ(add(*r.control, other, "carol").value("returnValue", -1), 0);
    ASSERT_EQ(add(*r.control, r.confId, "eve").value("returnValue", -1), 0);
    EXPECT_EQ(notice(r.bob->recvFrame()), note(3, "eve"));
    EXPECT_EQ(notice(r.carol.take()), note(3, "eve"));
    r.carol.conn->close();
    const std::string ask = "resume/1 token=" + r.carol.token + " received=1";
    struct Case {
        const char* what;
        const char* user;
        std::string confId;
        int offset;
        const char* verdict;
    } cases[] = {
        {"another user's", "bob", r.confId, 1, "410 Gone"},
        {"another participant's", "eve", r.confId, 1, "410 Gone"},
        {"another conference's", "carol", other, 1, "410 Gone"},
        {"another port's", "carol", r.confId, 2, "410 Gone"},
        {"an outsider's", "carol", "conf-none", 1, "403 Forbidden"},
        {"a made-up token", "carol", r.confId, 1, "410 Gone"},
        {"no count", "carol", r.confId, 1, "410 Gone"},
    };
    for (const Case& c : cases) {
        RawClient client;
        const std::string asked = std::string(c.what) == "a made-up token"
                                      ? "resume/1 token=0123456789abcdef0123456789abcdef received=1"
                                  : std::string(c.what) == "no count"
                                      ? "resume/1 token=" + r.carol.token
                                      : ask;
        EXPECT_EQ(join(client, c.user, c.confId, asked, c.offset), c.verdict) << c.what;
        EXPECT_TRUE(client.waitClosed()) << c.what;
    }
    // None of them took it, or ended it.
    EXPECT_EQ(resume(r.carol, 1), resumed(r.carol, 0));
    say(r, "still here");
    EXPECT_EQ(bodyOf(r.carol.take()), "still here");
    EXPECT_EQ(bodyOf(next(*r.bob)), "still here");
}

TEST_F(Resume, ARemovedOrTerminatedSessionStillGetsItsNotice) {
    struct Case {
        const char* what;
        bool terminate;
        Json notice;
    } cases[] = {
        {"terminated", true, note(1, "conference terminated")},
        {"removed", false, note(4, "carol")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Room r = room();
        r.carol.conn->close();
        if (c.terminate) {
            EXPECT_EQ(
                call(*r.control, MT_TERM_CONF, {{"confId", r.confId}}).value("returnValue", -1), 0);
        } else {
            EXPECT_EQ(remove(*r.control, r.confId, "carol").value("returnValue", -1), 0);
        }
        EXPECT_EQ(notice(next(*r.bob)), c.notice);
        // Its place is gone, whatever the conference's state: what it missed comes, the
        // notice last, then the close.
        EXPECT_EQ(resume(r.carol, 0), resumed(r.carol, 0));
        EXPECT_EQ(notice(r.carol.take()), c.notice);
        EXPECT_TRUE(r.carol.conn->waitClosed());
        // Taken up again having it all, it is only closed.
        EXPECT_EQ(resume(r.carol, 1), resumed(r.carol, 0));
        EXPECT_FALSE(next(*r.carol.conn));
        if (!c.terminate) {
            EXPECT_EQ(noticesUntilMarker(r, *r.bob), std::vector<Json>());  // no NOTIFY 6
        }
    }
}

TEST_F(Resume, AnEndedConferenceEndsItsSessionsAsTheyLoseTheirConnections) {
    Room r = room();
    Peer dave = open("dave", r.confId);
    EXPECT_EQ(notice(next(*r.bob)), note(5, "dave"));
    EXPECT_EQ(notice(r.carol.take()), note(5, "dave"));
    r.carol.conn->close();
    // alice's End Conference: carol, without a connection, leaves at once.
    ASSERT_TRUE(r.control->send(frame::logout(r.confId)));
    EXPECT_EQ(notice(next(*r.bob)), note(6, "carol"));
    // dave goes on with the others until his connection goes, which is a leave at once.
    ASSERT_TRUE(dave.conn->send(frame::text("dave", "still talking")));
    EXPECT_EQ(bodyOf(next(*r.bob)), "still talking");
    dave.conn->close();
    EXPECT_EQ(notice(next(*r.bob)), note(6, "dave"));
    EXPECT_EQ(resume(r.carol, r.carol.taken), "403 Forbidden");
    EXPECT_EQ(resume(dave, 0), "403 Forbidden");
}

TEST_F(Resume, ShutdownTellsEverySessionAndEndsIt) {
    Room r = room();
    Peer dave = open("dave", r.confId);
    dave.conn->close();  // without a connection: nothing to tell
    server->stop();
    EXPECT_EQ(notice(next(*r.carol.conn)), note(5, "dave"));
    EXPECT_EQ(notice(next(*r.carol.conn)), note(1, "server shutdown"));
    EXPECT_TRUE(r.carol.conn->waitClosed());
    EXPECT_EQ(notice(next(*r.bob)), note(5, "dave"));
    EXPECT_EQ(notice(next(*r.bob)), note(1, "server shutdown"));
}

TEST_F(Resume, ABacklogLargerThanAQueueIsReplayedAsTheClientReads) {
    KtServerOptions o = options();
    o.maxQueuedBytes = 64 * 1024;  // the replay goes out 32 KiB at a time
    start(o);
    auto ctl = control("alice");
    const std::string confId = create(*ctl);
    ASSERT_EQ(add(*ctl, confId, "carol").value("returnValue", -1), 0);
    auto alice = data("alice", confId, 2);
    Peer carol = open("carol", confId, 2);
    carol.conn->close();
    const int blocks = 300;  // 2.4 MB
    auto block = [](int i) { return frame::fileBlock(std::to_string(i) + std::string(8000, 'b')); };
    for (int i = 0; i < blocks; ++i) {
        ASSERT_TRUE(alice->send(block(i)));
    }
    EXPECT_EQ(resume(carol, 0), resumed(carol, 0));
    ASSERT_TRUE(alice->send(block(blocks)));
    for (int i = 0; i <= blocks; ++i) {
        const auto f = carol.take();
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->raw, block(i)) << i;
        if (i % 50 == 0) {
            ASSERT_TRUE(carol.conn->send(ackOf(carol.taken)));
        }
    }
}

}  // namespace
