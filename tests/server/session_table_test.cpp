// What the table of resumable sessions keeps and counts: shared frames once, what an
// acknowledgement frees, which session goes past the bound or the budget, and a session's
// image for another node.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryBudget.h"
#include "SessionTable.h"

using namespace ktserver;

namespace {

class SessionTableTest : public ::testing::Test {
  protected:
    // Makes a new table that reports to this fixture and joins its budget. The bound is per
    // conference; with the default of 0 the tests below pile up frames without a drop until the
    // budget is enforced.
    SessionTable& table(std::size_t bound = 0) {
        // Notes the token by value, in the order of the drops, so a test can look at it without
        // touching the session again.
        sessions.reset(new SessionTable(bound, [this](Session& s) { dropped.push_back(s.token); }));
        sessions->joinBudget(budget);
        return *sessions;
    }
    static KeptRef frame(std::size_t bytes, char fill = 'x') {
        return std::make_shared<KeptFrame>(std::string(bytes, fill));
    }
    // Keeps `frame` for each session and marks it as gone out to each.
    static void send(SessionTable& t, const std::vector<Session*>& to, const KeptRef& f) {
        for (Session* s : to) {
            t.keep(*s, f);
            s->queued = s->sent;
        }
    }

    // Declared first and so destroyed last: the table goes before the budget it has joined and
    // before the vector its callback writes to.
    MemoryBudget budget;
    std::vector<std::string> dropped;
    std::unique_ptr<SessionTable> sessions;
};

TEST_F(SessionTableTest, AFrameSentToManyIsCountedOnceUntilTheLastHasIt) {
    SessionTable& t = table();
    std::vector<Session*> members;
    for (const char* token : {"a", "b", "c"}) {
        members.push_back(&t.open(token, token, "conf", PortKind::Text));
    }
    Session& other = t.open("d", "d", "elsewhere", PortKind::Text);
    // Taken before any frame is kept, so that later differences are the cost of frames alone.
    const std::size_t records = t.keptBytes("conf");  // the sessions themselves
    EXPECT_GT(records, 0u);
    const KeptRef big = frame(10000);
    send(t, members, big);
    const std::size_t shared = t.keptBytes("conf") - records;
    EXPECT_GE(shared, 10000u);
    // Three separate copies would come to 30000 bytes; the margin of 1000 leaves room for
    // bookkeeping.
    EXPECT_LT(shared, 11000u);  // not three times
    EXPECT_EQ(budget.held(), shared + records + t.keptBytes("elsewhere"));
    send(t, {&other}, frame(100));
    EXPECT_EQ(budget.held(), shared + records + t.keptBytes("elsewhere"));

    // Each acknowledgement frees that session's reference; the last frees the frame.
    ASSERT_TRUE(t.acknowledge(*members[0], 1));
    ASSERT_TRUE(t.acknowledge(*members[1], 1));
    // Two of three members have acknowledged, and the frame still counts in full because the third
    // may need it again.
    EXPECT_GE(t.keptBytes("conf"), records + 10000u);
    ASSERT_TRUE(t.acknowledge(*members[2], 1));
    EXPECT_EQ(t.keptBytes("conf"), records);
    t.erase(other);
    for (Session* s : members) {
        t.erase(*s);
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(SessionTableTest, FramesAreNumberedAndAnAcknowledgementCannotPassWhatWentOut) {
    SessionTable& t = table();
    Session& s = t.open("a", "alice", "conf", PortKind::File);
    for (char c : {'1', '2', '3'}) {
        t.keep(s, frame(10, c));
    }
    // The frames have the numbers 1 to 3, so sent is 3 and queued 2. An acknowledgement of 3 is
    // refused, while one of 2 frees the first two and leaves a single kept frame.
    s.queued = 2;  // the third is still waiting for the connection
    EXPECT_EQ(t.frame(s, 3), std::string(10, '3'));
    EXPECT_FALSE(t.acknowledge(s, 3));
    EXPECT_TRUE(t.acknowledge(s, 2));
    EXPECT_EQ(s.acked, 2u);
    EXPECT_EQ(s.kept.size(), 1u);
    EXPECT_EQ(t.frame(s, 3), std::string(10, '3'));
    EXPECT_TRUE(t.acknowledge(s, 1));  // an old one changes nothing
    EXPECT_EQ(s.acked, 2u);
}

TEST_F(SessionTableTest, PastTheBoundTheSessionHoldingTheMostIsDropped) {
    SessionTable& t = table(64 * 1024);
    Session& reader = t.open("r", "reader", "conf", PortKind::Text);
    Session& away = t.open("w", "away", "conf", PortKind::Text);
    Session& apart = t.open("p", "apart", "other", PortKind::Text);
    // After 20 rounds away holds 40000 bytes of frames and apart as many, both below the bound of
    // 65536. Counted together they would pass it, so the empty list below shows that conferences
    // are counted apart.
    for (int i = 0; i < 20; ++i) {
        send(t, {&reader, &away}, frame(2000));
        t.acknowledge(reader, reader.sent);  // the reader keeps up
        send(t, {&apart}, frame(2000));
    }
    EXPECT_TRUE(dropped.empty());
    // At 2000 bytes a round, 33 frames make 66000, so the bound is passed in the 13th further
    // round at the latest.
    for (int i = 0; i < 20 && dropped.empty(); ++i) {
        send(t, {&reader, &away}, frame(2000));
        t.acknowledge(reader, reader.sent);
    }
    ASSERT_EQ(dropped, std::vector<std::string>{"w"});
    EXPECT_EQ(away.state, Session::State::Dropped);
    EXPECT_TRUE(away.kept.empty());
    EXPECT_EQ(reader.state, Session::State::Live);
    EXPECT_EQ(apart.state, Session::State::Live);  // other conferences have bounds of their own
    EXPECT_LE(t.keptBytes("conf"), 64u * 1024);
}

TEST_F(SessionTableTest, TheBudgetShedsAConferenceByItsLargestSession) {
    SessionTable& t = table();
    budget.setLimit(100 * 1000);
    Session& small = t.open("s", "small", "conf", PortKind::Text);
    Session& large = t.open("l", "large", "conf", PortKind::Text);
    Session& elsewhere = t.open("e", "elsewhere", "other", PortKind::Text);
    // Large ends up with 90000 bytes of frames and the others with 15000 each. That is 120000
    // against a limit of 100000, and dropping large alone is enough.
    for (int i = 0; i < 30; ++i) {
        send(t, {&large}, frame(3000));
        if (i < 5) {
            send(t, {&small}, frame(3000));
            send(t, {&elsewhere}, frame(3000));
        }
    }
    ASSERT_TRUE(budget.exceeded());
    budget.enforce();
    EXPECT_EQ(dropped, std::vector<std::string>{"l"});
    EXPECT_FALSE(budget.exceeded());
    EXPECT_EQ(small.state, Session::State::Live);
    EXPECT_EQ(elsewhere.state, Session::State::Live);
}

TEST_F(SessionTableTest, ACrowdOfSessionsHoldingNothingCountsToo) {
    SessionTable& t = table();
    std::vector<Session*> crowd;
    for (int i = 0; i < 1000; ++i) {
        crowd.push_back(&t.open("t" + std::to_string(i), "u", "conf", PortKind::Text));
    }
    const std::size_t each = budget.held() / crowd.size();
    EXPECT_GE(each, sizeof(Session));
    // Sets the limit at about 900 sessions. An eighth below that is about 787, so some 213 of the
    // 1000 have to go, which fits the range checked below.
    budget.setLimit(budget.held() - 100 * each);
    budget.enforce();  // down to an eighth below the limit: the earliest opened go first
    ASSERT_GE(dropped.size(), 100u);
    EXPECT_LT(dropped.size(), 300u);
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        EXPECT_EQ(dropped[i], "t" + std::to_string(i));
    }
    EXPECT_FALSE(budget.exceeded());
}

TEST_F(SessionTableTest, AnImageTakesASessionUpElsewhereFromItsFirstKeptFrame) {
    SessionTable& t = table();
    Session& s = t.open("tok", "alice", "conf", PortKind::File);
    for (char c : {'1', '2', '3', '4'}) {
        t.keep(s, frame(5, c));
    }
    s.queued = 4;
    ASSERT_TRUE(t.acknowledge(s, 1));
    s.received = 7;
    const SessionTable::Image image = t.image(s);

    MemoryBudget otherBudget;
    // The second table needs no callback, since nothing is dropped from it here.
    SessionTable other(0, nullptr);
    other.joinBudget(otherBudget);
    Session* taken = other.adopt(image);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->user, "alice");
    EXPECT_EQ(taken->kind, PortKind::File);
    EXPECT_EQ(taken->acked, 1u);
    EXPECT_EQ(taken->sent, 4u);
    EXPECT_EQ(taken->queued, 4u);  // the client may have had any of them
    EXPECT_EQ(taken->received, 7u);
    // The frames keep their numbers in the new table: 1 was acknowledged before the image was
    // taken, so 2 is the first one there.
    EXPECT_EQ(other.frame(*taken, 2), std::string(5, '2'));
    EXPECT_EQ(other.frame(*taken, 4), std::string(5, '4'));
    EXPECT_EQ(otherBudget.held(), other.keptBytes("conf"));
    EXPECT_EQ(other.adopt(image), nullptr);  // a token is one session
}

}  // namespace
