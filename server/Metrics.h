// What ktserver counts for its operators, and the Prometheus text format it is scraped in
// (see MetricsEndpoint.h). The engine's parts and the conference logic count on the loop
// thread, the cluster on NATS's threads too, and a scrape reads on yet another: every
// figure is an atomic of its own, so counting never waits and a scrape never waits for
// the loop. Figures read in one scrape may be a moment apart from each other.
#ifndef KTSERVER_METRICS_H
#define KTSERVER_METRICS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ClusterStats.h"
#include "ServerEngine.h"

namespace ktserver {

class ServerMetrics : public ClusterStats {
  public:
    // Why a connection, a login or a join was turned away.
    enum class Refusal {
        AddressLimit = 0,  // its client address is at --max-per-address or its handshake cap
        ConnectionLimit,   // at --max-connections with nothing to shed
        ShedForNewcomer,   // an unfinished handshake closed to make room
        HandshakeTimeout,
        NotTls,            // a plain client of a TLS-only server
        TlsHandshakeRate,  // its address began TLS handshakes too fast
        TlsFailed,
        CorruptFrame,
        BadHandshakeText,
        FrameTooLarge,
        SlowReader,       // its output queue overflowed
        MemoryBudget,     // shed past the memory budget
        LoginTurnedAway,  // at the login text: malformed, or redirected elsewhere
        LoginRefused,     // wrong password or unknown user
        JoinRefused,      // not a participant of the conference it named
        kCount
    };
    static const char* refusalName(Refusal reason);

    ServerMetrics();

    // The engine, on its loop.
    void opened(PortKind port);
    void established(PortKind port);  // its handshake is over
    void closed(PortKind port, bool wasEstablished);
    void refused(Refusal reason);
    void loginDelayed();
    void received(PortKind port, std::size_t bytes);
    void sent(PortKind port, std::size_t bytes);
    void setMemory(std::size_t held, std::size_t limit);
    // A client logged in on a control connection, or that connection is gone.
    void clientIn() { clients_.fetch_add(1, std::memory_order_relaxed); }
    void clientOut() { clients_.fetch_sub(1, std::memory_order_relaxed); }
    // A login answered with a redirection to another server or node.
    void redirected();

    // The conference logic, on the loop.
    void delivered(PortKind port, std::size_t receivers, std::size_t bytes);
    void setConferences(std::size_t conferences);
    // Resumable sessions: how many are kept, connected or not; a session taken up on a
    // new connection; one ended as its window passed, or for its backlog.
    void setSessions(std::size_t sessions) { sessions_.store(sessions, std::memory_order_relaxed); }
    void resumed() { resumptions_.fetch_add(1, std::memory_order_relaxed); }
    void sessionExpired() { expired_.fetch_add(1, std::memory_order_relaxed); }
    void sessionDropped() { droppedSessions_.fetch_add(1, std::memory_order_relaxed); }
    // From now on the scrape shows the cluster's figures, its own counts read from
    // `counts` at each scrape (on the scrape's thread). Before the first scrape.
    void clusterJoined(std::function<ClusterCounts()> counts = {});

    // ClusterStats, from any thread.
    void natsConnected(bool up) override;
    void bucketAnswered(BucketOp op, ClusterLink::Outcome outcome) override;
    void relayed(std::chrono::microseconds lag) override;

    // Every figure, in the Prometheus text exposition format (version 0.0.4).
    std::string render() const;

    // Upper bounds of the relay lag histogram's buckets, in seconds.
    static constexpr int kLagBuckets = 12;
    static const double kLagBounds[kLagBuckets];

  private:
    using Counter = std::atomic<std::uint64_t>;
    static constexpr int kPorts = 3;
    static constexpr int kOutcomes = 6;  // ClusterLink::Outcome

    Counter connections_[kPorts][2];  // open, by port and phase (0 handshake, 1 established)
    Counter opened_[kPorts];
    Counter received_[kPorts];
    Counter sent_[kPorts];
    Counter deliveries_[kPorts];
    Counter deliveredBytes_[kPorts];
    Counter refusals_[static_cast<int>(Refusal::kCount)];
    Counter loginDelays_{0};
    Counter redirects_{0};
    Counter clients_{0};
    Counter conferences_{0};
    Counter sessions_{0};
    Counter resumptions_{0};
    Counter expired_{0};
    Counter droppedSessions_{0};
    Counter memoryHeld_{0};
    Counter memoryLimit_{0};
    const std::int64_t started_;  // seconds since the epoch

    std::atomic<bool> clustered_{false};
    std::function<ClusterCounts()> counts_;
    Counter natsUp_{0};
    Counter natsLosses_{0};
    Counter bucket_[4][kOutcomes];
    Counter lag_[kLagBuckets + 1];  // the last one: above every bound
    Counter lagMicros_{0};
};

}  // namespace ktserver

#endif
