// The server's figures for operators: what ServerMetrics counts, the text format a
// Prometheus scrape reads, and the HTTP endpoint that serves it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Metrics.h"
#include "MetricsEndpoint.h"
#include "support/MetricsScrape.h"

using namespace ktserver;
using kttest::Samples;

namespace {

// Every line is a comment or a sample of the family its HELP and TYPE lines announced,
// each series appears once, and each family's samples come together.
::testing::AssertionResult wellFormed(const std::string& page) {
    static const std::regex sample(
        R"(([a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? -?[0-9]+(\.[0-9]+)?)");
    static const std::regex help(R"(# HELP ([a-z_]+) .+)");
    static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    std::istringstream in(page);
    std::string line;
    std::string family;
    std::string kind;
    std::set<std::string> families;
    std::set<std::string> series;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            if (!families.insert(m[1]).second) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << m[1] << " announced twice";
            }
            family = m[1];
            kind.clear();
        } else if (std::regex_match(line, m, type)) {
            if (m[1] != family) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": TYPE of " << m[1] << " without its HELP";
            }
            kind = m[2];
        } else if (std::regex_match(line, m, sample)) {
            const std::string name = m[1];
            const bool ownName =
                name == family ||
                (kind == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                         name == family + "_count"));
            if (kind.empty() || !ownName) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << line << " outside its family";
            }
            if (!series.insert(line.substr(0, line.rfind(' '))).second) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << line << " repeats a series";
            }
        } else {
            return ::testing::AssertionFailure() << "line " << number << ": \"" << line << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(MetricsTest, TheCountsAreWhatTheLoopSaw) {
    ServerMetrics m;
    // Three control connections, two of them logged in, one of those gone again.
    for (int i = 0; i < 3; ++i) {
        m.opened(PortKind::Control);
    }
    m.established(PortKind::Control);
    m.established(PortKind::Control);
    m.clientIn();
    m.clientIn();
    m.closed(PortKind::Control, true);
    m.clientOut();
    m.opened(PortKind::Text);
    m.established(PortKind::Text);
    m.delivered(PortKind::Text, 3, 40);  // one frame of 40 bytes to three readers
    m.delivered(PortKind::File, 1, 8208);
    m.refused(ServerMetrics::Refusal::LoginRefused);
    m.refused(ServerMetrics::Refusal::LoginRefused);
    m.refused(ServerMetrics::Refusal::NotTls);
    m.received(PortKind::Text, 100);
    m.sent(PortKind::Text, 120);
    m.setMemory(4096, 1 << 20);
    m.setConferences(2);
    m.redirected();

    const std::string page = m.render();
    EXPECT_TRUE(wellFormed(page)) << page;
    const kttest::Expected expected = {
        {R"(ktserver_connections{port="control",phase="handshake"})", 1},
        {R"(ktserver_connections{port="control",phase="established"})", 1},
        {R"(ktserver_connections{port="text",phase="established"})", 1},
        {R"(ktserver_connections{port="file",phase="handshake"})", 0},
        {R"(ktserver_connections_accepted_total{port="control"})", 3},
        {"ktserver_logged_in_clients", 1},
        {"ktserver_conferences", 2},
        {R"(ktserver_deliveries_total{port="text"})", 3},
        {R"(ktserver_delivered_bytes_total{port="text"})", 120},
        {R"(ktserver_deliveries_total{port="file"})", 1},
        {R"(ktserver_refusals_total{reason="login_refused"})", 2},
        {R"(ktserver_refusals_total{reason="not_tls"})", 1},
        {R"(ktserver_refusals_total{reason="memory_budget"})", 0},
        {R"(ktserver_received_bytes_total{port="text"})", 100},
        {R"(ktserver_sent_bytes_total{port="text"})", 120},
        {"ktserver_memory_held_bytes", 4096},
        {"ktserver_memory_budget_bytes", 1 << 20},
        {"ktserver_redirects_total", 1},
    };
    EXPECT_EQ(kttest::mismatches(kttest::parseSamples(page), expected), "");
    // Without a cluster, no cluster figures.
    EXPECT_EQ(page.find("ktserver_cluster_"), std::string::npos);
}

TEST(MetricsTest, TheClusterFiguresComeOnceJoined) {
    ServerMetrics m;
    m.clusterJoined();
    m.natsConnected(true);
    m.natsConnected(false);
    m.natsConnected(false);  // still down: one loss
    m.natsConnected(true);
    m.bucketAnswered(ClusterStats::BucketOp::Create, ClusterLink::Outcome::Done);
    m.bucketAnswered(ClusterStats::BucketOp::Update, ClusterLink::Outcome::Conflict);
    m.bucketAnswered(ClusterStats::BucketOp::Update, ClusterLink::Outcome::Conflict);
    m.relayed(std::chrono::microseconds(300));      // within 0.5 ms
    m.relayed(std::chrono::microseconds(2000));     // within 2.5 ms
    m.relayed(std::chrono::microseconds(9000000));  // above every bound
    const std::string page = m.render();
    EXPECT_TRUE(wellFormed(page)) << page;
    const kttest::Expected expected = {
        {"ktserver_cluster_nats_connected", 1},
        {"ktserver_cluster_nats_losses_total", 1},
        {R"(ktserver_cluster_bucket_operations_total{op="create",outcome="done"})", 1},
        {R"(ktserver_cluster_bucket_operations_total{op="update",outcome="conflict"})", 2},
        {R"(ktserver_cluster_bucket_operations_total{op="fetch",outcome="failed"})", 0},
        {R"(ktserver_cluster_relay_lag_seconds_bucket{le="0.0005"})", 1},
        {R"(ktserver_cluster_relay_lag_seconds_bucket{le="0.001"})", 1},
        {R"(ktserver_cluster_relay_lag_seconds_bucket{le="0.0025"})", 2},
        {R"(ktserver_cluster_relay_lag_seconds_bucket{le="5"})", 2},
        {R"(ktserver_cluster_relay_lag_seconds_bucket{le="+Inf"})", 3},
        {"ktserver_cluster_relay_lag_seconds_count", 3},
        // Microseconds, written to the microsecond.
        {"ktserver_cluster_relay_lag_seconds_sum", 9.0023},
    };
    EXPECT_EQ(kttest::mismatches(kttest::parseSamples(page), expected), "");
}

TEST(MetricsEndpointTest, AddressesTakeAPortAndStayOnTheMachineByDefault) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"9464", true, "127.0.0.1", 9464}, {"0.0.0.0:9464", true, "0.0.0.0", 9464},
        {"[::1]:9464", true, "::1", 9464}, {"localhost:0", true, "localhost", 0},
        {"::1:9464", false, "", 0},        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0}, {":9464", false, "", 0},
        {"metrics", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = -1;
        std::string error;
        EXPECT_EQ(parseMetricsAddress(c.text, &host, &port, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(error, "--metrics must be ADDR:PORT, [ADDR6]:PORT or PORT");
        }
    }
}

TEST(MetricsEndpointTest, ServesTheFiguresAtMetricsAndNothingElse) {
    ServerMetrics metrics;
    metrics.setConferences(7);
    MetricsEndpoint endpoint(metrics);
    std::string why;
    ASSERT_TRUE(endpoint.start("127.0.0.1:0", &why)) << why;
    ASSERT_EQ(endpoint.address().rfind("127.0.0.1:", 0), 0u) << endpoint.address();

    kttest::HttpReply reply;
    ASSERT_TRUE(kttest::httpGet(endpoint.address(), "/metrics", &reply, &why)) << why;
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("text/plain; version=0.0.4"), std::string::npos) << reply.headers;
    EXPECT_EQ(kttest::parseSamples(reply.body).at("ktserver_conferences"), 7);
    // What a scrape reads is the figures of the moment.
    metrics.setConferences(8);
    ASSERT_TRUE(kttest::httpGet(endpoint.address(), "/metrics", &reply, &why)) << why;
    EXPECT_EQ(kttest::parseSamples(reply.body).at("ktserver_conferences"), 8);

    const struct {
        const char* request;
        int status;
    } others[] = {
        {"GET /", 200},           {"GET /metrics/../etc/passwd", 404},
        {"GET /varz", 404},       {"POST /metrics", 405},
        {"DELETE /metrics", 405},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.request);
        ASSERT_TRUE(kttest::httpRequest(endpoint.address(), o.request, &reply, &why)) << why;
        EXPECT_EQ(reply.status, o.status);
        EXPECT_EQ(reply.body.find("ktserver_"), std::string::npos);
    }
    const std::string was = endpoint.address();
    endpoint.stop();
    EXPECT_TRUE(endpoint.address().empty());
    EXPECT_FALSE(kttest::httpGet(was, "/metrics", &reply, &why));
}

TEST(MetricsEndpointTest, APortInUseIsTold) {
    ServerMetrics metrics;
    MetricsEndpoint first(metrics);
    std::string why;
    ASSERT_TRUE(first.start("127.0.0.1:0", &why)) << why;
    MetricsEndpoint second(metrics);
    EXPECT_FALSE(second.start(first.address(), &why));
    EXPECT_EQ(why.rfind("cannot serve metrics on " + first.address() + ": ", 0), 0u) << why;
    EXPECT_TRUE(second.address().empty());
}

}  // namespace
