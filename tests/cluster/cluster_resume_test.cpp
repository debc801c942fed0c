// Resumable sessions on the nodes of a cluster: a session hears the members of every
// node and keeps what they say while its connection is gone; it is taken up on the node
// that keeps it, and another node answers that it does not know it.
#include <string>

#include "ClusterFixture.h"
#include "REDO_Message.h"
#include "Wire.h"

using namespace kttest;
using namespace std::chrono_literals;

namespace {

class ClusterResume : public ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        startNodes(2, [](int, ktserver::KtServerOptions& options) {
            options.resumeWindow = 20s;
            options.silence = 30s;
        });
    }
    static std::string bodyOf(const std::optional<RawFrame>& f) {
        return f ? Json::parse(f->content, nullptr, false).value("body", "<none>") : "<nothing>";
    }
};

TEST_F(ClusterResume, ASessionIsTakenUpOnItsOwnNodeOnly) {
    Pair p = aliceAndBob(1);
    ASSERT_EQ(add(*p.aliceCtl, p.confId, "carol").value("returnValue", -1), 0);
    EXPECT_EQ(notice(p.bob->recvFrame()), note(3, "carol"));
    const std::string nul(1, '\0');
    auto carol = std::make_unique<RawClient>();
    const std::string verdict =
        carol->joinWith(port(0, 1), "carol", "c-pw", p.confId + nul + "resume/1 new").value_or("");
    const std::string head = "200 OK" + nul + "resume/1 token=";
    ASSERT_EQ(verdict.compare(0, head.size(), head), 0) << verdict;
    const std::string token = verdict.substr(head.size(), 32);
    EXPECT_EQ(notice(p.alice->recvFrame()), note(5, "carol"));
    EXPECT_EQ(notice(p.bob->recvFrame()), note(5, "carol"));

    // bob, on the other node, speaks while carol is away.
    carol->close();
    ASSERT_TRUE(p.bob->send(ktserver::frame::text("bob", "while away")));
    EXPECT_EQ(bodyOf(p.alice->recvFrame()), "while away");
    const std::string ask = p.confId + nul + "resume/1 token=" + token + " received=0";
    RawClient elsewhere;
    EXPECT_EQ(elsewhere.joinWith(port(1, 1), "carol", "c-pw", ask), std::string("410 Gone"));
    // That refusal ended nothing: her own node takes her back, with what she missed.
    carol = std::make_unique<RawClient>();
    EXPECT_EQ(carol->joinWith(port(0, 1), "carol", "c-pw", ask),
              "200 OK" + nul + "resume/1 token=" + token + " received=0");
    EXPECT_EQ(bodyOf(carol->recvFrame()), "while away");
    ASSERT_TRUE(p.alice->send(ktserver::frame::text("alice", "marker")));
    EXPECT_EQ(bodyOf(p.bob->recvFrame()), "marker");  // nobody left
}

}  // namespace
