// The bus seen from below the servers: a Cluster of its own on a running engine (a node
// without conferences, whose calls and deliveries the test waits for), and an intruder,
// a client of the same NATS account the nodes do not trust, who may publish, listen and
// write the bucket as it likes.
#ifndef KTSDK_TESTS_CLUSTERBUS_H
#define KTSDK_TESTS_CLUSTERBUS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "Cluster.h"
#include "ClusterListener.h"
#include "ServerEngine.h"
#include "support/EventLog.h"

namespace kttest {

class BareNode : private ktserver::ClusterListener, private ktserver::ServerHooks {
  public:
    // Connects at once; ok() tells whether it did (why() why not).
    explicit BareNode(const ktserver::ClusterOptions& options);
    ~BareNode() override;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    ktserver::Cluster& cluster() { return *cluster_; }

    // Runs one call on the loop and waits for its answer.
    ktserver::ClusterLink::Entry call(
        const std::function<void(ktserver::Cluster&, ktserver::ClusterLink::Reply)>& start);
    // Hears a conference's subject, from when this returns.
    void watch(const std::string& confId);
    // Runs fn on the loop and waits until it ran.
    void onLoop(const std::function<void()>& fn);
    // The envelopes delivered so far, and a wait for some more.
    std::vector<ktserver::ClusterEnvelope> delivered();
    bool waitDelivered(std::size_t count, std::chrono::milliseconds timeout = kWait);
    std::vector<std::string> lostNodes();

  private:
    void onClusterMessage(ktserver::ServerEngine&, const std::string&,
                          const ktserver::ClusterEnvelope& envelope) override;
    void onNodeLost(ktserver::ServerEngine&, const std::string& node) override;
    void onNodeBack(ktserver::ServerEngine&, const std::string&) override {}
    void onReconnected(ktserver::ServerEngine&) override {}
    void onRoomWanted(ktserver::ServerEngine&, const std::string& node, const std::string& request,
                      const std::string&) override {
        cluster_->answerRoom(node, request, true);
    }
    void onTick(ktserver::ServerEngine&) override {}
    ktserver::HandshakeStep onLogin(ktserver::ServerEngine&,
                                    const ktserver::ConnectionInfo&) override {
        return {};
    }
    ktserver::HandshakeStep onAnswer(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                                     const std::string&) override {
        return {};
    }
    ktserver::HandshakeStep onJoin(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                                   const std::string&) override {
        return {};
    }
    void onFrame(ktserver::ServerEngine&, const ktserver::ConnectionInfo&,
                 const ktserver::Frame&) override {}

    ktserver::ServerEngine engine_;
    std::unique_ptr<ktserver::Cluster> cluster_;
    bool ok_ = false;
    std::string why_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ktserver::ClusterEnvelope> delivered_;
    std::vector<std::string> lost_;
};

class Intruder {
  public:
    Intruder() = default;
    ~Intruder();
    Intruder(const Intruder&) = delete;
    Intruder& operator=(const Intruder&) = delete;

    bool connect(const std::string& url, const std::string& credentials, std::string* why);
    // Publishes and waits until the server has it.
    void publish(const std::string& subject, const std::string& bytes);
    // Records what is published on subjects matching `subject` from now on.
    void listen(const std::string& subject);
    // The payloads recorded so far on subjects that begin with prefix; waits until there are
    // at least `count` of them.
    std::vector<std::string> heard(const std::string& prefix, std::size_t count = 0,
                                   std::chrono::milliseconds timeout = kWait);
    // The raw value of a key in the nodes' bucket ("" when none), and a write of one; the
    // bucket is the one the first node made.
    std::string get(const std::string& key);
    bool put(const std::string& key, const std::string& bytes);
    // Whether the bucket's stream holds any message for a key: a value, or a delete or
    // purge marker.
    bool anyTrace(const std::string& key);

  private:
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

    natsConnection* connection_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* bucket_ = nullptr;
    std::vector<natsSubscription*> subs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> heard_;
};

}  // namespace kttest

#endif
