// A cluster node's metrics: the state of its NATS connection through an outage, what the
// conference bucket answered, and envelopes from the other node counted with their lag.
#include <gtest/gtest.h>

#include <string>

#include "ClusterFixture.h"
#include "REDO_Message.h"
#include "Wire.h"
#include "support/MetricsScrape.h"

namespace {

using kttest::Samples;

class ClusterMetrics : public kttest::ClusterTest {
  protected:
    void SetUp() override {
        ClusterTest::SetUp();
        startNodes(2, [](int, ktserver::KtServerOptions& options) {
            options.metricsAddress = "127.0.0.1:0";
        });
    }
    // Scrapes node until the series reaches at least `least`.
    ::testing::AssertionResult reaches(int node, const std::string& series, double least,
                                       double most = 1e300) {
        Samples seen;
        if (kttest::scrapeUntil(
                nodes_[static_cast<size_t>(node)]->metricsAddress(),
                [&](const Samples& s) {
                    const auto it = s.find(series);
                    return it != s.end() && it->second >= least && it->second <= most;
                },
                &seen)) {
            return ::testing::AssertionSuccess();
        }
        const auto it = seen.find(series);
        return ::testing::AssertionFailure()
               << "node " << node << ": " << series << " is "
               << (it == seen.end() ? std::string("missing") : std::to_string(it->second))
               << ", not from " << least << " to " << most;
    }
};

TEST_F(ClusterMetrics, CountTheBusTheBucketAndTheRelay) {
    EXPECT_TRUE(reaches(0, "ktserver_cluster_nats_connected", 1, 1));
    EXPECT_TRUE(reaches(0, "ktserver_cluster_nats_losses_total", 0, 0));

    auto aliceCtl = control(0, "alice");
    const std::string confId = create(*aliceCtl);
    ASSERT_FALSE(confId.empty());
    ASSERT_EQ(add(*aliceCtl, confId, "bob").value("returnValue", -1), 0);
    // However many records a conference takes, its making and the add were written.
    EXPECT_TRUE(
        reaches(0, R"(ktserver_cluster_bucket_operations_total{op="create",outcome="done"})", 1));
    EXPECT_TRUE(
        reaches(0, R"(ktserver_cluster_bucket_operations_total{op="update",outcome="done"})", 1));

    // alice on node 0 speaks, bob hears her on node 1: node 1 counts the envelope.
    auto bob = data(1, "bob", confId);
    auto alice = data(0, "alice", confId);
    ASSERT_TRUE(bob && alice);
    const std::string text = ktserver::frame::encode(
        MT_TEXT, Json({{"sender", "alice"}, {"body", "over the bus"}}).dump());
    ASSERT_TRUE(alice->send(text));
    bool heard = false;
    for (int i = 0; i < 4 && !heard; ++i) {
        const auto f = bob->recvFrame();
        ASSERT_TRUE(f);
        heard = f->type == MT_TEXT;
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(reaches(1, "ktserver_cluster_relay_lag_seconds_count", 1));
    EXPECT_TRUE(reaches(1, R"(ktserver_deliveries_total{port="text"})", 1, 1));
    EXPECT_TRUE(
        reaches(1, R"(ktserver_cluster_bucket_operations_total{op="fetch",outcome="done"})", 1));

    // An outage and its end.
    nats_.stop();
    EXPECT_TRUE(reaches(0, "ktserver_cluster_nats_connected", 0, 0));
    EXPECT_TRUE(reaches(0, "ktserver_cluster_nats_losses_total", 1, 1));
    std::string why;
    ASSERT_TRUE(nats_.restart(&why)) << why;
    EXPECT_TRUE(reaches(0, "ktserver_cluster_nats_connected", 1, 1));
}

}  // namespace
