/*
 * Keeps the server's running totals and gauges in atomics and prints them as Prometheus text on
 * demand. Event methods each touch a few counters and return, while render() reads the counters
 * from whichever thread scrapes. Families of samples are written through a small helper that puts
 * the help and type lines ahead of the values. Cluster figures appear once clusterJoined() has
 * been called, and part of them comes from its callback at scrape time. The name tables are
 * indexed by enum value, so tables, enums and array sizes have to change together.
 */
#include "Metrics.h"

#include <cinttypes>
#include <cstdio>

namespace ktserver {

namespace {

// Enough for a figure that stands alone: no reader infers anything about other memory from it. The
// flag clustered_ does publish other data, so it uses the stronger default order instead.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Indexed by index(port), so the order must be that of PortKind and the length kPorts.
const char* const kPortNames[] = {"control", "text", "file"};
const char* const kPhaseNames[] = {"handshake", "established"};
// Indexed by the value of BucketOp; the length matches the first dimension of bucket_.
const char* const kBucketOps[] = {"fetch", "create", "update", "remove"};
// In the order of ClusterLink::Outcome.
const char* const kOutcomeNames[] = {"done", "absent", "conflict", "forged", "too_large", "failed"};

// The result is used unchecked as an array index, so it must stay within 0 to kPorts - 1.
int index(PortKind port) {
    return static_cast<int>(port);
}

// Takes the array by reference so that N is deduced and no length can be passed wrongly. The
// counter arrays have no initializers in the class, and before C++20 a default-constructed atomic
// holds no defined value, so the constructor must run this over each of them.
template <std::size_t N>
void zero(std::atomic<std::uint64_t> (&counters)[N]) {
    for (auto& c : counters) {
        c.store(0, kRelaxed);
    }
}

// Appends the lines of one metric family: its help, its type, then its samples.
class Family {
  public:
    // Writes the header at once, so the samples of one family must follow before the next Family
    // is created on the same string. Holds a reference to `out`, which has to outlive it.
    Family(std::string& out, const char* name, const char* type, const char* help)
        : out_(out), name_(name) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // labels: "" or `key="value",...` (the values here are our own words, never escaped).
    Family& sample(std::uint64_t value, const std::string& labels = std::string(),
                   const char* suffix = "") {
        // The largest 64-bit value has 20 digits, so it fits with its terminator.
        char number[32];
        std::snprintf(number, sizeof number, "%" PRIu64, value);
        return line(labels, suffix, number);
    }
    Family& seconds(double value, const std::string& labels = std::string(),
                    const char* suffix = "") {
        char number[32];
        // Six decimals keep whole microseconds: 1500000 of them, divided by 1e6, print as
        // 1.500000.
        std::snprintf(number, sizeof number, "%.6f", value);
        return line(labels, suffix, number);
    }

  private:
    // Builds name, suffix, braces only if there are labels, then the value, as in
    // ktserver_connections{port="text",phase="handshake"} 3. Returns the family so that samples
    // can be chained on a temporary.
    Family& line(const std::string& labels, const char* suffix, const char* value) {
        out_ += name_ + suffix + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
        return *this;
    }
    std::string& out_;
    const std::string name_;
};

// Does no escaping: a quote, backslash or newline in `value` would break the line it ends up in.
std::string label(const char* key, const char* value) {
    return std::string(key) + "=\"" + value + "\"";
}

}  // namespace

// Must ascend: relayed() stops at the first bound that is not exceeded, and render() sums the
// buckets in this order.
const double ServerMetrics::kLagBounds[kLagBuckets] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,   0.25,   0.5,   1,    5};

// These words become the values of the `reason` label, so changing one starts a new time series
// for whoever scrapes. With no default case, a compiler can warn when a new enumerator lacks a
// name.
const char* ServerMetrics::refusalName(Refusal reason) {
    switch (reason) {
        case Refusal::AddressLimit:
            return "address_limit";
        case Refusal::ConnectionLimit:
            return "connection_limit";
        case Refusal::ShedForNewcomer:
            return "shed_for_newcomer";
        case Refusal::HandshakeTimeout:
            return "handshake_timeout";
        case Refusal::NotTls:
            return "not_tls";
        case Refusal::TlsHandshakeRate:
            return "tls_handshake_rate";
        case Refusal::TlsFailed:
            return "tls_failed";
        case Refusal::CorruptFrame:
            return "corrupt_frame";
        case Refusal::BadHandshakeText:
            return "bad_handshake_text";
        case Refusal::FrameTooLarge:
            return "frame_too_large";
        case Refusal::SlowReader:
            return "slow_reader";
        case Refusal::MemoryBudget:
            return "memory_budget";
        case Refusal::LoginTurnedAway:
            return "login_turned_away";
        case Refusal::LoginRefused:
            return "login_refused";
        case Refusal::JoinRefused:
            return "join_refused";
        case Refusal::kCount:
            break;
    }
    return "other";
}

// The start time comes from the system clock, not a steady one, because it is exported as seconds
// since the epoch. The loops below peel the two-dimensional arrays into rows that zero() accepts;
// counters initialized in the class are not repeated here.
ServerMetrics::ServerMetrics()
    : started_(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) {
    for (auto& port : connections_) {
        zero(port);
    }
    zero(opened_);
    zero(received_);
    zero(sent_);
    zero(deliveries_);
    zero(deliveredBytes_);
    zero(refusals_);
    for (auto& op : bucket_) {
        zero(op);
    }
    zero(lag_);
}

// A connection begins in phase 0; established() moves it to phase 1 and closed() takes it out.
// opened_ only grows, while connections_ goes up and down.
void ServerMetrics::opened(PortKind port) {
    opened_[index(port)].fetch_add(1, kRelaxed);
    connections_[index(port)][0].fetch_add(1, kRelaxed);
}

// Two separate steps, so a scrape between them may find the connection in neither phase.
void ServerMetrics::established(PortKind port) {
    connections_[index(port)][0].fetch_sub(1, kRelaxed);
    connections_[index(port)][1].fetch_add(1, kRelaxed);
}

// `wasEstablished` must say whether established() was called for this connection. Otherwise one
// phase stays too high and the other, being unsigned, can wrap below zero to a huge number.
void ServerMetrics::closed(PortKind port, bool wasEstablished) {
    connections_[index(port)][wasEstablished ? 1 : 0].fetch_sub(1, kRelaxed);
}

void ServerMetrics::refused(Refusal reason) {
    refusals_[static_cast<int>(reason)].fetch_add(1, kRelaxed);
}

void ServerMetrics::loginDelayed() {
    loginDelays_.fetch_add(1, kRelaxed);
}

void ServerMetrics::received(PortKind port, std::size_t bytes) {
    received_[index(port)].fetch_add(bytes, kRelaxed);
}

void ServerMetrics::sent(PortKind port, std::size_t bytes) {
    sent_[index(port)].fetch_add(bytes, kRelaxed);
}

void ServerMetrics::setMemory(std::size_t held, std::size_t limit) {
    memoryHeld_.store(held, kRelaxed);
    memoryLimit_.store(limit, kRelaxed);
}

// Counts one frame sent to several receivers: 3 receivers of 1000 bytes add 3 deliveries and 3000
// bytes.
void ServerMetrics::delivered(PortKind port, std::size_t receivers, std::size_t bytes) {
    deliveries_[index(port)].fetch_add(receivers, kRelaxed);
    deliveredBytes_[index(port)].fetch_add(receivers * bytes, kRelaxed);
}

void ServerMetrics::redirected() {
    redirects_.fetch_add(1, kRelaxed);
}

void ServerMetrics::setConferences(std::size_t conferences) {
    conferences_.store(conferences, kRelaxed);
}

// The callback is stored before the flag is raised. render() reads the flag first, so a scrape
// that sees it set also sees the complete callback, which is itself no atomic.
void ServerMetrics::clusterJoined(std::function<ClusterCounts()> counts) {
    counts_ = std::move(counts);
    clustered_.store(true);
}

void ServerMetrics::natsConnected(bool up) {
    // The exchange tells whether the link was up until now, so a loss counts once: down, up, down,
    // down gives 1, and a report of down before the first up gives none.
    if (!up && natsUp_.exchange(0) == 1) {
        natsLosses_.fetch_add(1, kRelaxed);
    } else if (up) {
        natsUp_.store(1);
    }
}

void ServerMetrics::bucketAnswered(BucketOp op, ClusterLink::Outcome outcome) {
    bucket_[static_cast<int>(op)][static_cast<int>(outcome)].fetch_add(1, kRelaxed);
}

// Puts the lag in the first bucket whose bound it does not exceed: 3000 microseconds is 0.003 s,
// past 0.0025 but not 0.005, hence bucket 3. A lag equal to a bound belongs to that bound, as `le`
// demands, and one above 5 s lands in the extra last bucket.
void ServerMetrics::relayed(std::chrono::microseconds lag) {
    const double seconds = static_cast<double>(lag.count()) / 1e6;
    int bucket = 0;
    while (bucket < kLagBuckets && seconds > kLagBounds[bucket]) {
        ++bucket;
    }
    lag_[bucket].fetch_add(1, kRelaxed);
    // A negative lag, possible when clocks disagree, falls in the first bucket and adds 0 here;
    // cast to unsigned it would ruin the sum.
    lagMicros_.fetch_add(static_cast<std::uint64_t>(lag.count() > 0 ? lag.count() : 0), kRelaxed);
}

// Appends family after family to one string. Safe to call while counting goes on, since it only
// loads.
std::string ServerMetrics::render() const {
    std::string out;
    out.reserve(8192);
    {
        Family f(out, "ktserver_connections", "gauge",
                 "Connections open, by port and by phase (in their handshake or past it).");
        for (int port = 0; port < kPorts; ++port) {
            for (int phase = 0; phase < 2; ++phase) {
                f.sample(
                    connections_[port][phase].load(kRelaxed),
                    label("port", kPortNames[port]) + "," + label("phase", kPhaseNames[phase]));
            }
        }
    }
    // One sample per port, from the first port that has such figures.
    const auto byPort = [&out](const char* name, const char* help, const Counter(&counters)[kPorts],
                               int first) {
        Family f(out, name, "counter", help);
        for (int port = first; port < kPorts; ++port) {
            f.sample(counters[port].load(kRelaxed), label("port", kPortNames[port]));
        }
    };
    byPort("ktserver_connections_accepted_total", "Connections accepted since the start, by port.",
           opened_, 0);
    Family(out, "ktserver_logged_in_clients", "gauge",
           "Clients logged in: control connections past their login.")
        .sample(clients_.load(kRelaxed));
    Family(out, "ktserver_conferences", "gauge",
           "Conferences this server holds (in a cluster: those it has seen in use).")
        .sample(conferences_.load(kRelaxed));
    Family(out, "ktserver_resume_sessions", "gauge",
           "Resumable sessions kept, with a connection or waiting for their client's return.")
        .sample(sessions_.load(kRelaxed));
    Family(out, "ktserver_resumptions_total", "counter",
           "Sessions taken up by a client on a new connection.")
        .sample(resumptions_.load(kRelaxed));
    Family(out, "ktserver_resume_expired_total", "counter",
           "Sessions ended because their client did not come back within the window.")
        .sample(expired_.load(kRelaxed));
    Family(out, "ktserver_resume_dropped_total", "counter",
           "Sessions ended because what was kept for them passed --resume-buffer or the memory "
           "budget.")
        .sample(droppedSessions_.load(kRelaxed));
    // Starting from port 1 leaves out the control port for the relayed frames.
    byPort("ktserver_deliveries_total",
           "Frames relayed to participants (one per receiving connection), by port; its rate "
           "is deliveries per second.",
           deliveries_, 1);
    byPort("ktserver_delivered_bytes_total",
           "Bytes of the frames relayed to participants, by port.", deliveredBytes_, 1);
    byPort("ktserver_received_bytes_total", "Bytes received from clients (after TLS), by port.",
           received_, 0);
    byPort("ktserver_sent_bytes_total", "Bytes written to clients (before TLS), by port.", sent_,
           0);
    {
        Family f(out, "ktserver_refusals_total", "counter",
                 "Connections, logins and joins turned away, by reason.");
        // Stops before kCount, and needs the reasons to be numbered from 0 without gaps.
        for (int r = 0; r < static_cast<int>(Refusal::kCount); ++r) {
            f.sample(refusals_[r].load(kRelaxed),
                     label("reason", refusalName(static_cast<Refusal>(r))));
        }
    }
    Family(out, "ktserver_login_delays_total", "counter",
           "Verdicts of refused logins held back after repeated refusals.")
        .sample(loginDelays_.load(kRelaxed));
    Family(out, "ktserver_redirects_total", "counter", "Logins sent to another server or node.")
        .sample(redirects_.load(kRelaxed));
    Family(out, "ktserver_memory_budget_bytes", "gauge",
           "The budget of all connections' buffers (0: none).")
        .sample(memoryLimit_.load(kRelaxed));
    Family(out, "ktserver_memory_held_bytes", "gauge",
           "What the connections' buffers and the server's accounts hold now.")
        .sample(memoryHeld_.load(kRelaxed));
    Family(out, "ktserver_start_time_seconds", "gauge",
           "When the server started, in seconds since the epoch.")
        .sample(static_cast<std::uint64_t>(started_));
    // Outside a cluster these families are absent altogether rather than shown as zeros.
    if (!clustered_.load()) {
        return out;
    }
    Family(out, "ktserver_cluster_nats_connected", "gauge",
           "Whether the connection to NATS is up (1) or lost (0).")
        .sample(natsUp_.load(kRelaxed));
    Family(out, "ktserver_cluster_nats_losses_total", "counter",
           "Times the connection to NATS was lost.")
        .sample(natsLosses_.load(kRelaxed));
    {
        Family f(out, "ktserver_cluster_bucket_operations_total", "counter",
                 "Answers of the conference bucket, by operation and outcome.");
        for (int op = 0; op < 4; ++op) {
            for (int o = 0; o < kOutcomes; ++o) {
                f.sample(bucket_[op][o].load(kRelaxed),
                         label("op", kBucketOps[op]) + "," + label("outcome", kOutcomeNames[o]));
            }
        }
    }
    // clusterJoined() may have been given no callback, and calling an empty std::function throws.
    // One call serves the three families below, so they come from the same reading.
    if (counts_) {
        const ClusterCounts c = counts_();
        Family(out, "ktserver_cluster_unverified_total", "counter",
               "Messages on the bus that did not verify with the cluster's key, by kind.")
            .sample(c.forgedEnvelopes, label("kind", "envelope"))
            .sample(c.forgedRecords, label("kind", "record"))
            .sample(c.forgedHeartbeats, label("kind", "heartbeat"))
            .sample(c.forgedNodeMessages, label("kind", "node_message"));
        Family(out, "ktserver_cluster_replays_total", "counter",
               "Messages that verified but were heard before or are too old.")
            .sample(c.replays);
        Family(out, "ktserver_cluster_lost_envelopes_total", "counter",
               "Envelopes of other nodes that never came, even from the backlog.")
            .sample(c.lost);
    }
    {
        Family f(out, "ktserver_cluster_relay_lag_seconds", "histogram",
                 "How long envelopes from other nodes took from NATS to this node's loop.");
        std::uint64_t cumulative = 0;
        for (int b = 0; b <= kLagBuckets; ++b) {
            // Prometheus buckets are cumulative, whereas lag_ counts each envelope in one bucket:
            // 2, 0, 1 is printed as 2, 2, 3.
            cumulative += lag_[b].load(kRelaxed);
            // Stands for the last bucket, which has no bound of its own; the others overwrite it.
            char bound[32] = "+Inf";
            if (b < kLagBuckets) {
                std::snprintf(bound, sizeof bound, "%g", kLagBounds[b]);
            }
            f.sample(cumulative, label("le", bound), "_bucket");
        }
        f.seconds(static_cast<double>(lagMicros_.load(kRelaxed)) / 1e6, std::string(), "_sum");
        // Reuses the running total instead of loading again, so the count equals the +Inf bucket
        // even if envelopes arrive during the scrape.
        f.sample(cumulative, std::string(), "_count");
    }
    return out;
}

}  // namespace ktserver
