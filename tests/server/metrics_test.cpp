// The server's figures for operators: what ServerMetrics counts, the text format a
// Prometheus scrape reads, and the HTTP endpoint that serves it.
#include <gtest/gtest.h>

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

// The length of the run of [a-z_] at `at`.
size_t nameLength(const std::string& text, size_t at) {
    // The scan stops at the first other character, so digits, capitals and punctuation end a name.
    // An `at` equal to the text's size gives 0, which lets the callers below probe just past the
    // end. In "a_b 1" the length at 0 is 3.
    size_t end = at;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) {
        ++end;
    }
    return end - at;
}

// A sample line: NAME, optionally {KEY="VALUE",...} (no quote or backslash in a VALUE),
// a space and a number. Its name and its series (all before the space) go out.
bool sampleLine(const std::string& line, std::string* name, std::string* series) {
    // `at` is a cursor that moves past what has been accepted. For `a_b{x="1"} 2.5` the name ends
    // at 3, the label's closing quote is at 8 and the brace at 9, so the series is the first 10
    // characters and the number is "2.5". A line refused late may already have set *name, so the
    // outputs count only when the result is true.
    size_t at = nameLength(line, 0);
    if (at == 0) {
        return false;
    }
    *name = line.substr(0, at);
    if (at < line.size() && line[at] == '{') {
        // The body runs before its condition is tested, so an opening brace demands at least one
        // pair. `a_b{}` fails on an empty key, and so does a comma followed directly by the
        // closing brace.
        do {
            ++at;
            const size_t key = nameLength(line, at);
            at += key;
            // Here `at` is at most the line's size, where compare sees an empty rest and reports a
            // difference instead of throwing. A line cut off after its key is therefore refused.
            if (key == 0 || line.compare(at, 2, "=\"") != 0) {
                return false;
            }
            // Searching for a backslash along with the quote finds whichever comes first. A
            // backslash inside the value is met before the closing quote and the line is refused,
            // so escapes need no decoding here.
            const size_t close = line.find_first_of("\"\\", at + 2);
            if (close == std::string::npos || line[close] != '"') {
                return false;
            }
            at = close + 1;
        } while (at < line.size() && line[at] == ',');
        if (at >= line.size() || line[at] != '}') {
            return false;
        }
        ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
        return false;
    }
    *series = line.substr(0, at);
    const std::string number = line.substr(at + 1);
    // The search starts after a leading minus. With "2.5" it stops at index 1, the point, and the
    // rest must be digits; with "-3" it finds nothing and the number is whole. "1." fails because
    // nothing follows the point, and an exponent fails because its letter is not a point. An empty
    // number can be indexed at 0, which yields the terminating null, and is refused below.
    const size_t digits = number.find_first_not_of("0123456789", number[0] == '-' ? 1 : 0);
    return !number.empty() && number != "-" &&
           (digits == std::string::npos ||
            (number[digits] == '.' && digits + 1 < number.size() &&
             number.find_first_not_of("0123456789", digits + 1) == std::string::npos));
}

// Every line is a comment or a sample of the family its HELP and TYPE lines announced,
// each series appears once, and each family's samples come together.
::testing::AssertionResult wellFormed(const std::string& page) {
    // One pass keeps the family and kind now open, and the first offending line ends it with its
    // number in the message. A blank line is neither comment nor sample and fails. A page with no
    // lines passes, so the tests that call this also compare the figures themselves.
    std::istringstream in(page);
    std::string line;
    std::string family;
    std::string kind;
    std::set<std::string> families;
    std::set<std::string> series;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string name;
        std::string one;
        if (line.compare(0, 7, "# HELP ") == 0) {
            name = line.substr(7, nameLength(line, 7));
            // The prefix takes 7 characters and the separator one more, so the line must be longer
            // than 8 plus the name: for a_b, longer than 11, which leaves at least one character
            // of description. The failed insert on a second HELP is what keeps a family together,
            // since going back to an earlier family would need its HELP again.
            if (name.empty() || line.size() <= 8 + name.size() || !families.insert(name).second) {
                return ::testing::AssertionFailure() << "line " << number << ": " << line;
            }
            family = name;
            // Without this the previous family's kind would stay in force, and a sample between
            // HELP and TYPE would pass.
            kind.clear();
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            const std::string rest = line.substr(7);
            // The TYPE line has to name the family of the latest HELP, and what follows the name
            // must be exactly one of the three kinds. Any mismatch leaves kind empty, which the
            // next check refuses. A TYPE before the first HELP ends the same way.
            kind = rest.compare(0, family.size() + 1, family + " ") == 0
                       ? rest.substr(family.size() + 1)
                       : std::string();
            if (kind != "counter" && kind != "gauge" && kind != "histogram") {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << line << " without its HELP";
            }
        } else if (sampleLine(line, &name, &one)) {
            // Only a histogram may add suffixes to its family name. A counter ending in _total
            // must therefore carry that ending in its HELP and TYPE lines too.
            const bool ownName =
                name == family ||
                (kind == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                         name == family + "_count"));
            if (kind.empty() || !ownName) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << line << " outside its family";
            }
            // The key is the text before the space, labels included. The same name with other
            // label values is a new series, while "a_b 1" and "a_b 2" collide.
            if (!series.insert(one).second) {
                return ::testing::AssertionFailure()
                       << "line " << number << ": " << line << " repeats a series";
            }
        } else {
            return ::testing::AssertionFailure() << "line " << number << ": \"" << line << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

// The checker itself, on lines it must take and lines it must not.
TEST(MetricsTest, TheFormatCheckTellsGoodPagesFromBad) {
    const std::string head = "# HELP a_b A figure.\n# TYPE a_b gauge\n";
    const struct {
        std::string page;
        bool good;
    } cases[] = {
        {head + "a_b 1\n", true},
        {head + "a_b{x=\"1\",y_z=\"w v\"} 2.5\n", true},
        {head + "a_b -3\n", true},
        {head + "a_b 1\na_b 2\n", false},
        {head + "a_c 1\n", false},
        {head + "a_b{x=1} 1\n", false},
        {head + "a_b{x=\"1\"}1\n", false},
        {head + "a_b 1.\n", false},
        {head + "a_b one\n", false},
        {"# TYPE a_b gauge\na_b 1\n", false},
        {head + head, false},
        {"# HELP h_g A histogram.\n# TYPE h_g histogram\nh_g_bucket{le=\"+Inf\"} 1\nh_g_sum "
         "0.5\nh_g_count 1\n",
         true},
    };
    // The page goes into the message because the cases have no names. The refused pages differ
    // from a good one in a single respect, so a failure points to the rule that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(wellFormed(c.page)), c.good) << c.page;
    }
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
    // The flag says that the connection had been established. Three opened less two established
    // leaves 1 in handshake, and two established less this one leaves 1; the accepted total stays
    // at 3. Logged-in clients are reported apart, so clientOut below is needed to bring that
    // figure from 2 to 1.
    m.closed(PortKind::Control, true);
    m.clientOut();
    m.opened(PortKind::Text);
    m.established(PortKind::Text);
    // A delivery is counted per reader and its bytes are multiplied accordingly: 3 deliveries and
    // 3 * 40 = 120 bytes. The received and sent bytes further down are separate figures with calls
    // of their own.
    m.delivered(PortKind::Text, 3, 40);  // one frame of 40 bytes to three readers
    m.delivered(PortKind::File, 1, 8208);
    // Reasons are counted separately: two here, one for NotTls. The memory_budget reason is
    // expected at 0 without having been reported, so a counter is on the page before its first
    // event.
    m.refused(ServerMetrics::Refusal::LoginRefused);
    m.refused(ServerMetrics::Refusal::LoginRefused);
    m.refused(ServerMetrics::Refusal::NotTls);
    m.received(PortKind::Text, 100);
    m.sent(PortKind::Text, 120);
    m.setMemory(4096, 1 << 20);
    m.setConferences(2);
    m.redirected();
    m.setSessions(5);
    m.resumed();
    m.resumed();
    m.sessionExpired();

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
        {"ktserver_resume_sessions", 5},
        {"ktserver_resumptions_total", 2},
        {"ktserver_resume_expired_total", 1},
        {"ktserver_resume_dropped_total", 0},
    };
    EXPECT_EQ(kttest::mismatches(kttest::parseSamples(page), expected), "");
    // Without a cluster, no cluster figures.
    EXPECT_EQ(page.find("ktserver_cluster_"), std::string::npos);
}

TEST(MetricsTest, TheClusterFiguresComeOnceJoined) {
    ServerMetrics m;
    // These counts reach the page through a callback, not through events reported to m. The
    // callback leaves the record count alone, and the page is expected to show it as 0.
    m.clusterJoined([] {
        ClusterCounts c;
        c.forgedEnvelopes = 3;
        c.forgedHeartbeats = 1;
        c.replays = 5;
        c.lost = 2;
        return c;
    });
    // A loss is the step from connected to disconnected. Four reports hold one such step, so the
    // total is 1, while the gauge follows the last report and ends at 1.
    m.natsConnected(true);
    m.natsConnected(false);
    m.natsConnected(false);  // still down: one loss
    m.natsConnected(true);
    // Operation and outcome together select a counter: the two update conflicts add up to 2, and a
    // fetch that failed, which did not happen, is expected at 0.
    m.bucketAnswered(ClusterStats::BucketOp::Create, ClusterLink::Outcome::Done);
    m.bucketAnswered(ClusterStats::BucketOp::Update, ClusterLink::Outcome::Conflict);
    m.bucketAnswered(ClusterStats::BucketOp::Update, ClusterLink::Outcome::Conflict);
    m.bucketAnswered(ClusterStats::BucketOp::Fetch, ClusterLink::Outcome::Forged);
    m.bucketAnswered(ClusterStats::BucketOp::Create, ClusterLink::Outcome::TooLarge);
    // The buckets are cumulative, each holding the lags up to its bound. 0.0003 s counts from
    // 0.0005 on, so 0.001 still shows 1; 0.002 s makes it 2 from 0.0025 on; 9 s is past the bound
    // of 5 and appears only in +Inf, which equals the count of 3. The sum is 300 + 2000 + 9000000
    // microseconds, or 9.0023 s.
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
        {R"(ktserver_cluster_bucket_operations_total{op="fetch",outcome="forged"})", 1},
        {R"(ktserver_cluster_bucket_operations_total{op="create",outcome="too_large"})", 1},
        {R"(ktserver_cluster_unverified_total{kind="envelope"})", 3},
        {R"(ktserver_cluster_unverified_total{kind="heartbeat"})", 1},
        {R"(ktserver_cluster_unverified_total{kind="record"})", 0},
        {"ktserver_cluster_replays_total", 5},
        {"ktserver_cluster_lost_envelopes_total", 2},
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
    // A bare port gets the loopback host. An IPv6 host needs brackets, which are not part of the
    // host handed back, because without them the colon before the port looks like the others. Port
    // 0 is accepted and 65536 is past the range; an empty host or an empty port is refused.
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
        // Starting at -1 keeps the case with port 0 honest, since a port left unset would not
        // equal 0.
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
    // Port 0 lets the system pick a free port, so runs side by side do not collide. address() then
    // gives the port really bound, and the requests below go there.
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

    // An unknown path gives 404, and a path with dots in it is treated as just that. The right
    // path with another method gives 405. The root answers 200, but its body must hold no figures,
    // which the search for the common prefix checks.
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
    // The address is copied before stop() because it is empty afterwards. Without the copy the
    // last request would have no target and would fail whether or not the port had been closed.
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
    // The first endpoint still holds the port it was given, so the second start must fail. The
    // message is compared up to the colon, leaving the cause after it open, and the failed
    // endpoint must not report an address.
    EXPECT_FALSE(second.start(first.address(), &why));
    EXPECT_EQ(why.rfind("cannot serve metrics on " + first.address() + ": ", 0), 0u) << why;
    EXPECT_TRUE(second.address().empty());
}

}  // namespace
