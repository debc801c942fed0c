// This node's place in a cluster of ktserver processes on one NATS system: conference
// records in a JetStream key-value bucket, per-conference subjects for what the members
// say (kept for a while in a stream, from which a node fills what it missed), and a
// presence subject on which every node beats with its address and load. Everything a node
// writes is sealed with the cluster key (ClusterSeal); what does not open under it is
// ignored, counted and logged once per claimed origin.
//
// Threads: the loop thread calls the ClusterLink methods, which never wait: they hand the
// work to the courier (one thread: publishing and subscribing, in order) or the store
// (a few threads: key-value calls, reading a conference's backlog), whose results are
// posted back to the loop (ServerEngine::post), where the ClusterListener runs. NATS calls
// back on its own threads (deliveries, connection events) and Cluster runs one heartbeat
// thread; they only verify, order and post. See docs/architecture.md for the locks.
#ifndef KTSERVER_CLUSTER_H
#define KTSERVER_CLUSTER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClusterInbox.h"
#include "ClusterLink.h"
#include "ClusterPresence.h"
#include "ClusterSeal.h"
#include "ClusterWorkers.h"

namespace ktserver {

class ClusterListener;
class ClusterStats;
class ServerEngine;

struct ClusterOptions {
    std::string url;  // nats://host:port or tls://host:port (several, comma-separated)
    // The secret the nodes share (at least ClusterSeal::kMinKeyBytes). Empty: nothing is
    // authenticated, which only a measurement of what authentication costs may want.
    std::string key;
    std::string credentials;     // for NATS: "USER:PASSWORD" or a token; empty: none
    std::string caFile;          // tls://: the authorities that sign the NATS server; "": system's
    std::size_t maxClients = 0;  // this node's room; 0: no limit
    std::chrono::milliseconds requestTimeout{1000};
    std::chrono::milliseconds heartbeat{500};
    // A node not heard this long is gone and its members have left.
    std::chrono::milliseconds presenceTimeout{3000};
    // The bucket made by the first node: how long a record not written again lives
    // (0: for ever), and how many bytes it may hold.
    std::chrono::milliseconds recordLifetime{0};
    std::int64_t bucketBytes = 256ll << 20;
    std::int32_t maxRecordBytes = 1 << 20;  // a record, sealed
    // The stream of conference traffic: how long and how much of it is kept, which bounds
    // how long a silence a node can make up for. Also the window a seal must fall in.
    std::chrono::milliseconds backlogAge{120000};
    std::int64_t backlogBytes = 512ll << 20;
    // How long an envelope missing from an origin's sequence is waited for.
    std::chrono::milliseconds gapTimeout{10000};
    // Told of the connection's state, the bucket's answers and relayed envelopes (may be
    // null).
    ClusterStats* stats = nullptr;
};

class Cluster : public ClusterLink {
  public:
    // What did not verify, by kind, and what was given up as lost; for tests and metrics.
    struct Counters {
        std::uint64_t forgedEnvelopes = 0;
        std::uint64_t forgedRecords = 0;
        std::uint64_t forgedHeartbeats = 0;
        std::uint64_t forgedNodeMessages = 0;
        std::uint64_t replays = 0;  // verified, but heard before or too old
        std::uint64_t lost = 0;     // envelopes of other nodes never filled in
    };

    Cluster(ServerEngine& engine, ClusterListener& listener);
    ~Cluster() override;  // leaves: the other nodes hear it at once
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Connects and opens (or makes) the bucket and the stream. False, with the reason,
    // when the NATS server cannot be reached, refuses the credentials or has no JetStream.
    bool connect(const ClusterOptions& options, std::string* error);
    // Starts beating, once the engine listens: `advertise` is the "host:port" other
    // nodes send clients to.
    void begin(const std::string& advertise);

    const std::string& node() const override { return node_; }
    void fetch(const std::string& key, Reply done) override;
    void create(const std::string& key, const std::string& value, Reply done) override;
    void update(const std::string& key, const std::string& value, std::uint64_t revision,
                std::uint64_t generation, Reply done) override;
    void remove(const std::string& key, std::uint64_t revision, Reply done) override;
    std::uint64_t recordLifetimeMs() const override { return recordLifetimeMs_; }
    std::size_t maxRecordBytes() const override;
    std::uint64_t publish(const std::string& confId, const ClusterEnvelope& envelope) override;
    std::uint64_t published(const std::string& confId) const override;
    void watch(const std::string& confId, std::function<void()> ready) override;
    void unwatch(const std::string& confId) override;
    void setLoad(std::size_t clients) override;
    void findRoom(const std::string& user, bool keep,
                  std::function<void(const std::string& address)> done) override;
    void answerRoom(const std::string& node, const std::string& request, bool granted) override;
    std::size_t askSession(const std::string& body) override;
    void answerSession(const std::string& node, const ClusterEnvelope& answer) override;
    std::size_t maxMessageBytes() const override;

    Counters counters() const;

    // A conference id that is safe as a subject token and a key.
    static bool usableId(const std::string& confId);
    // The NATS URL without credentials in it (they go in a file); false with the reason.
    static bool checkUrl(const std::string& url, std::string* error);

    struct Nats;

  private:
    friend struct ClusterCallbacks;
    friend struct ClusterTrafficCallbacks;

    struct Peer {
        std::string address;
        std::size_t load = 0;
        std::size_t limit = 0;
    };
    // A login this node would send elsewhere, waiting for a node to keep it a place.
    struct RoomSearch {
        std::string user;
        std::vector<std::string> candidates;  // nodes, emptiest first
        std::size_t next = 0;
        std::string asked;  // the node asked now
        std::chrono::steady_clock::time_point deadline;
        std::function<void(const std::string&)> done;
    };

    // Cluster.cpp: connection, presence, placement.
    void beat(bool leaving);
    void heartbeatLoop();
    void heard(const std::string& payload);
    void nodeMessage(const std::string& payload);
    void askNextRoom(const std::string& request);
    void roomAnswered(const std::string& request, const std::string& from, bool granted);
    void expireRoomSearches();
    void reconnected();
    void disconnected();
    // After an outage or a stall: the others learn again who is here, and this node
    // reads the backlog of every conference it hears.
    void afterSilence();
    bool up() const { return connected_.load(); }
    // Counts what did not open and logs it once per claimed origin.
    void refused(std::uint64_t Counters::*counter, const char* what, const std::string& bytes);
    // Whether a verified message's time falls outside the window; a node whose clock is
    // that far off is named once, since all it says is refused.
    bool outOfTime(const Sealed& message);
    void sendNode(const std::string& node, const std::string& body);

    // ClusterRecords.cpp: the bucket.
    bool openBucket(std::string* error);
    void store(std::function<void()> task, Reply done);
    Entry fetchNow(const std::string& key);
    Entry writeNow(const std::string& key, const std::string& value, std::uint64_t revision,
                   std::uint64_t generation, bool creating);
    Entry removeNow(const std::string& key, std::uint64_t revision);
    void reply(Reply done, Entry entry);

    // ClusterTraffic.cpp: conference subjects, their stream and the inbox.
    bool openStream(std::string* error);
    int openPublisher();  // a natsStatus
    void delivered(const std::string& subject, std::string data);
    // True when the inbox took it (now or for later).
    bool takeEnvelope(const std::string& confId, const std::string& data, ClusterInbox::From from);
    void publishNow(const std::string& confId, std::uint64_t seq, std::uint64_t timeMs,
                    const std::string& body);
    void acknowledged(void* message, bool failed);
    void park(void* message);
    void retryParked();
    void sendParked();
    void dropParked();
    void readBacklog(const std::string& confId);
    void wantBacklogs(const std::vector<std::string>& confIds);
    void expireInbox();
    // Posts what the inbox made due, in its order.
    void postDue();

    ServerEngine& engine_;
    ClusterListener& listener_;
    ClusterOptions options_;
    std::string node_;
    std::string advertise_;  // written before the heartbeat thread starts
    std::unique_ptr<ClusterSeal> seal_;
    std::unique_ptr<Nats> nats_;
    std::uint64_t recordLifetimeMs_ = 0;
    std::atomic<bool> connected_{false};

    ClusterWorkers courier_;  // publishing and subscribing, in order
    ClusterWorkers store_;    // key-value calls and backlog reads

    // Loop thread only.
    std::map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>
        sent_;  // conference -> this node's last sequence number on it, and when it was used
    std::size_t sentPruneAt_ = 1024;
    std::map<std::string, RoomSearch> searches_;
    std::uint64_t nextSearch_ = 0;
    std::uint64_t mailSeq_ = 0;

    // The courier's: what waits for NATS to take it (a connection down, a server that does
    // not acknowledge), in the order published, bounded by parkedBytes_.
    std::deque<void*> parked_;
    std::size_t parkedBytes_ = 0;
    std::atomic<bool> anyParked_{false};

    // peers_, lost_, presence_, freshness_, mailFreshness_, load_, beatSeq_
    std::mutex peersMutex_;
    std::map<std::string, Peer> peers_;
    std::map<std::string, std::chrono::steady_clock::time_point> lost_;  // counted gone, when
    ClusterPresence presence_;
    ClusterFreshness freshness_;      // heartbeats
    ClusterFreshness mailFreshness_;  // messages to this node
    std::size_t load_ = 0;
    std::uint64_t beatSeq_ = 0;

    std::mutex inboxMutex_;  // inbox_, due_, backlogsRunning_
    ClusterInbox inbox_;
    std::vector<ClusterInbox::Delivery> due_;  // made due, not yet posted
    std::set<std::string> backlogsRunning_;
    // Held while posting what is due, so that two threads taking envelopes post them in
    // the order the inbox gave them; the loop never takes it.
    std::mutex deliverMutex_;

    // counters_, refusedOrigins_, skewedOrigins_, courierFullLogged_
    mutable std::mutex countersMutex_;
    Counters counters_;
    std::set<std::string> refusedOrigins_;
    std::set<std::string> skewedOrigins_;
    bool courierFullLogged_ = false;

    std::mutex beatMutex_;  // stopping_
    std::condition_variable beatWake_;
    bool stopping_ = false;
    std::thread beater_;
};

}  // namespace ktserver

#endif
