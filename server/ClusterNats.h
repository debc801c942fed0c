// Cluster's NATS handles and the names on the bus; private to the Cluster sources.
#ifndef KTSERVER_CLUSTERNATS_H
#define KTSERVER_CLUSTERNATS_H

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "Cluster.h"

namespace ktserver {

// The names every node uses; docs/cluster.md gives the nodes' NATS user exactly these.
namespace bus {
const char kBucket[] = "ktconf";
const char kBucketStream[] = "KV_ktconf";
const char kBucketSubjects[] = "$KV.ktconf.";
const char kStream[] = "KT_CONF";
const char kConferencePrefix[] = "kt.conf.";  // kt.conf.<confId>.<node>
const char kPresenceSubject[] = "kt.node";    // heartbeats
const char kNodePrefix[] = "kt.node.";        // kt.node.<node>: messages to one node
}  // namespace bus

// What the courier may hold while NATS does not take it: past it, envelopes are dropped
// (and reported) rather than the process's memory taken.
const std::size_t kCourierBudget = 64u << 20;

struct Cluster::Nats {
    natsConnection* connection = nullptr;
    jsCtx* jetStream = nullptr;  // key-value calls, streams, backlog reads
    jsCtx* publisher = nullptr;  // conference traffic, acknowledged asynchronously
    kvStore* bucket = nullptr;
    natsSubscription* presence = nullptr;
    natsSubscription* mailbox = nullptr;  // kt.node.<this node>
    // The courier's: conference -> subscription.
    std::map<std::string, natsSubscription*> conferences;

    // Subscriptions whose handler may still run, and whether the connection has closed:
    // the destructor waits for both so that no callback outlives the Cluster.
    std::mutex mutex;
    std::condition_variable settled;
    int live = 0;
    bool closed = false;
    std::atomic<bool> closing{false};  // our own close is no outage

    ~Nats() {
        kvStore_Destroy(bucket);
        jsCtx_Destroy(publisher);
        jsCtx_Destroy(jetStream);
        natsConnection_Destroy(connection);
    }

    natsSubscription* subscribe(const std::string& subject, natsMsgHandler handler, void* closure) {
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, connection, subject.c_str(), handler, closure) !=
            NATS_OK) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (natsSubscription_SetOnCompleteCB(sub, &Nats::onComplete, this) == NATS_OK) {
            ++live;
        }
        return sub;
    }
    static void unsubscribe(natsSubscription* sub) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    static void onComplete(void* closure) {
        Nats* nats = static_cast<Nats*>(closure);
        std::lock_guard<std::mutex> lock(nats->mutex);
        --nats->live;
        nats->settled.notify_all();
    }
    static void onClosed(natsConnection*, void* closure) {
        Nats* nats = static_cast<Nats*>(closure);
        std::lock_guard<std::mutex> lock(nats->mutex);
        nats->closed = true;
        nats->settled.notify_all();
    }
    // Closes the connection and waits until NATS has called the last handler.
    void close() {
        closing = true;
        natsConnection_Close(connection);
        std::unique_lock<std::mutex> lock(mutex);
        settled.wait_for(lock, std::chrono::seconds(10), [this] { return closed && live == 0; });
    }
};

}  // namespace ktserver

#endif
