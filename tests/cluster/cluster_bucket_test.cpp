// The bucket stays bounded: a conference that ends leaves no trace in it, one nobody is in
// ages out while one in use does not, a record past its limit is refused with 3 and said
// so, and a user's conferences are counted across the cluster.
#include <gtest/gtest.h>

#include "ClusterBus.h"
#include "ClusterFixture.h"
#include <mutex>

#include "REDO_Message.h"
#include "ServerLog.h"

using namespace kttest;

namespace {

class ClusterBucket : public ClusterTest {
  protected:
    void connectIntruder() {
        std::string why;
        ASSERT_TRUE(intruder_.connect(nats_.url(), nats_.intruderCredentials(), &why)) << why;
    }
    int createdValue(RawClient& c) {
        return call(c, MT_CREATE_CONF, {{"confType", "text"}, {"confSubject", "s"}})
            .value("returnValue", -1);
    }
    Intruder intruder_;
};

TEST_F(ClusterBucket, AUsersConferencesAreCountedAcrossTheCluster) {
    startNodes(2, [](int, ktserver::KtServerOptions& o) { o.maxConferencesPerUser = 3; });
    auto aliceA = control(0, "alice");
    auto aliceB = control(1, "alice");
    const std::string first = create(*aliceA);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(create(*aliceA).empty());
    ASSERT_FALSE(create(*aliceB).empty());
    // Three in the cluster: neither node takes a fourth, though each made fewer.
    EXPECT_EQ(createdValue(*aliceB), 3);
    EXPECT_EQ(createdValue(*aliceA), 3);
    // Bob's count is his own.
    auto bob = control(1, "bob");
    EXPECT_EQ(createdValue(*bob), 0);
    // One ended on the other node makes room again.
    ASSERT_EQ(call(*aliceB, MT_TERM_CONF, {{"confId", first}}).value("returnValue", -1), 0);
    EXPECT_EQ(createdValue(*aliceA), 0);
    EXPECT_EQ(createdValue(*aliceB), 3);
}

TEST_F(ClusterBucket, EndedConferencesLeaveNoTraceAndUnusedOnesAgeOut) {
    startNodes(2, [](int, ktserver::KtServerOptions& o) {
        o.conferenceGrace = std::chrono::milliseconds(1500);
    });
    connectIntruder();
    auto aliceCtl = control(0, "alice");
    const std::string inUse = create(*aliceCtl);
    const std::string ended = create(*aliceCtl);
    const std::string unused = create(*aliceCtl);
    ASSERT_EQ(add(*aliceCtl, inUse, "bob").value("returnValue", -1), 0);
    auto bob = data(1, "bob", inUse);
    for (const std::string& id : {inUse, ended, unused}) {
        EXPECT_TRUE(intruder_.anyTrace(id)) << id;
    }
    // Terminated: gone at once, and no delete marker stays behind.
    ASSERT_EQ(call(*aliceCtl, MT_TERM_CONF, {{"confId", ended}}).value("returnValue", -1), 0);
    EXPECT_FALSE(intruder_.anyTrace(ended));
    auto bobCtl = control(1, "bob");
    // Nobody in it: gone a little after the grace period. The one bob is in stays.
    EXPECT_TRUE(eventually([&] { return !intruder_.anyTrace(unused); }));
    EXPECT_TRUE(intruder_.anyTrace(inUse));
    // Made at the same time, it outlived that one: the nodes write it again while in use.
    const std::string leftRecord = intruder_.get(inUse);
    EXPECT_TRUE(eventually([&] { return intruder_.get(inUse) != leftRecord; }))
        << "written again while in use";
    EXPECT_EQ(participants(*bobCtl, inUse), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(call(*aliceCtl, MT_LIST_PARTICIPANT, {{"confId", unused}}).value("returnValue", -1),
              4);
}

TEST_F(ClusterBucket, ARecordPastItsLimitIsRefusedWithThreeAndSaidSo) {
    std::mutex mutex;
    std::vector<std::string> lines;
    ktserver::setLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    struct Unsink {
        ~Unsink() { ktserver::setLogSink(nullptr); }
    } unsink;
    const auto nameOf = [](int i) { return std::string(90, 'p') + std::to_string(i); };
    startNodes(2, [&](int, ktserver::KtServerOptions& o) {
        o.clusterMaxRecordBytes = 8192;
        for (int i = 0; i < 500; ++i) {
            o.temporaryUsers.insert(nameOf(i));  // only users the nodes know are added
        }
    });
    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    int added = 0;
    int refusedWith = 0;
    for (int round = 0; round < 100 && refusedWith == 0; ++round) {
        Json people = Json::array();
        for (int i = 0; i < 5; ++i) {
            people.push_back({{"partId", nameOf(round * 5 + i)}});
        }
        const int rv =
            call(*aliceCtl, MT_ADD_PARTICIPANT, {{"confId", confId}, {"participants", people}})
                .value("returnValue", -1);
        if (rv == 0) {
            added += 5;
        } else {
            refusedWith = rv;
        }
    }
    EXPECT_EQ(refusedWith, 3);
    EXPECT_GT(added, 20);
    {
        // Refused for its size, not as if the cluster had not answered.
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t said = 0;
        for (const std::string& line : lines) {
            said += line.find("more than the 8064 the cluster keeps") != std::string::npos;
            EXPECT_EQ(line.find("did not answer"), std::string::npos) << line;
        }
        EXPECT_EQ(said, 1u);
    }
    // What was stored stands, on every node, and the conference goes on.
    auto aliceB = control(1, "alice");
    EXPECT_EQ(participants(*aliceB, confId).size(), 1u + static_cast<std::size_t>(added));
    EXPECT_EQ(remove(*aliceB, confId, nameOf(0)).value("returnValue", -1), 0);
}

}  // namespace
