// This node's place in a cluster of ktserver processes on one NATS system: conference
// records in a JetStream key-value bucket, per-conference subjects for what the members
// say, and a presence subject on which every node beats with its address and load.
//
// Threads: NATS calls back on its own threads (message delivery, connection events) and
// Cluster runs one heartbeat thread; each of them only posts work to the engine's loop
// (ServerEngine::post), where the ClusterListener runs. The ClusterLink methods are for
// the loop thread; the key-value ones wait for the server's answer, at most
// ClusterOptions::requestTimeout, and fail at once while the connection is down.
#ifndef KTSERVER_CLUSTER_H
#define KTSERVER_CLUSTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ClusterLink.h"
#include "ClusterPresence.h"

namespace ktserver {

class ClusterListener;
class ClusterStats;
class ServerEngine;

struct ClusterOptions {
    std::string url;             // nats://host:port
    std::size_t maxClients = 0;  // this node's room; 0: no limit
    std::chrono::milliseconds requestTimeout{1000};
    std::chrono::milliseconds heartbeat{500};
    // A node not heard this long is gone and its members have left.
    std::chrono::milliseconds presenceTimeout{3000};
    // Told of the connection's state and of relayed envelopes (may be null).
    ClusterStats* stats = nullptr;
};

class Cluster : public ClusterLink {
  public:
    Cluster(ServerEngine& engine, ClusterListener& listener);
    ~Cluster() override;  // leaves: the other nodes hear it at once
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Connects and opens (or makes) the bucket. False, with the reason, when the NATS
    // server cannot be reached or has no JetStream.
    bool connect(const ClusterOptions& options, std::string* error);
    // Starts beating, once the engine listens: `advertise` is the "host:port" other
    // nodes send clients to.
    void begin(const std::string& advertise);

    const std::string& node() const override { return node_; }
    Outcome fetch(const std::string& confId, std::string* record, std::uint64_t* revision) override;
    Outcome create(const std::string& confId, const std::string& record) override;
    Outcome update(const std::string& confId, const std::string& record,
                   std::uint64_t revision) override;
    Outcome remove(const std::string& confId, std::uint64_t revision) override;
    void publish(const std::string& confId, const std::string& envelope, bool settle) override;
    void watch(const std::string& confId) override;
    void unwatch(const std::string& confId) override;
    void setLoad(std::size_t clients) override;
    std::string roomElsewhere() override;

    // A conference id that is safe as a subject token and a key.
    static bool usableId(const std::string& confId);

    struct Nats;

  private:
    struct Peer {
        std::string address;
        std::size_t load = 0;
        std::size_t limit = 0;
    };

    void beat(bool leaving);
    void heartbeatLoop();
    void heard(const std::string& payload);
    void delivered(const std::string& subject, std::string data);
    void reconnected();
    bool up() const;

    ServerEngine& engine_;
    ClusterListener& listener_;
    ClusterOptions options_;
    std::string node_;
    std::string advertise_;  // written before the heartbeat thread starts
    std::unique_ptr<Nats> nats_;

    std::mutex peersMutex_;  // peers_, presence_, load_; taken by NATS threads and the loop
    std::map<std::string, Peer> peers_;
    ClusterPresence presence_;
    std::size_t load_ = 0;

    std::mutex beatMutex_;  // stopping_
    std::condition_variable beatWake_;
    bool stopping_ = false;
    std::thread beater_;
};

}  // namespace ktserver

#endif
