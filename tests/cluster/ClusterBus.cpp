/*
 * Gives tests two ways onto the bus beneath the servers: a node that takes part in the cluster,
 * and a plain NATS client. For the node, the test's thread posts work to the engine's loop and
 * blocks on a promise until the answer comes or kWait is over. Both classes gather what arrives in
 * vectors under a mutex and signal a condition variable, on which the waiting methods sleep. The
 * client must connect first, and listen before the traffic it is to record.
 */
#include "ClusterBus.h"

#include <future>

#include "support/NatsServerProcess.h"

namespace kttest {

// The cluster is made before the engine starts, because hooks such as onRoomWanted use cluster_.
// Each try takes a fresh port, as another process may grab one before the bind.
BareNode::BareNode(const ktserver::ClusterOptions& options) : engine_(*this) {
    cluster_.reset(new ktserver::Cluster(engine_, *this));
    ktserver::EngineOptions engine;
    engine.name = "bare node";
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        engine.port = static_cast<std::uint16_t>(freeLoopbackPorts(3));
        ok_ = engine_.start(engine, &why_);
    }
    // Without a started engine connect is skipped, so why_ keeps the engine's reason.
    ok_ = ok_ && cluster_->connect(options, &why_);
    if (ok_) {
        cluster_->begin("127.0.0.1:1");
    }
}

BareNode::~BareNode() {
    engine_.stop();  // nothing posted runs once the cluster is gone
    cluster_.reset();
}

// Not for use on the loop itself, which would wait for work it has yet to run. The promise is
// shared with the reply, so an answer after kWait still has one to set; a second answer would
// throw.
ktserver::ClusterLink::Entry BareNode::call(
    const std::function<void(ktserver::Cluster&, ktserver::ClusterLink::Reply)>& start) {
    auto answer = std::make_shared<std::promise<ktserver::ClusterLink::Entry>>();
    std::future<ktserver::ClusterLink::Entry> result = answer->get_future();
    engine_.post([this, start, answer] {
        start(*cluster_, [answer](const ktserver::ClusterLink::Entry& e) { answer->set_value(e); });
    });
    if (result.wait_for(kWait) != std::future_status::ready) {
        return ktserver::ClusterLink::Entry();  // Failed
    }
    return result.get();
}

void BareNode::onLoop(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    engine_.post([fn, done] {
        fn();
        done->set_value();
    });
    ran.wait_for(kWait);
}

// Waits for the callback of Cluster::watch, not merely for the posted work to run.
void BareNode::watch(const std::string& confId) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ready = done->get_future();
    engine_.post([this, confId, done] { cluster_->watch(confId, [done] { done->set_value(); }); });
    ready.wait_for(kWait);
}

void BareNode::onClusterMessage(ktserver::ServerEngine&, const std::string&,
                                const ktserver::ClusterEnvelope& envelope) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back(envelope);
    changed_.notify_all();
}

void BareNode::onNodeLost(ktserver::ServerEngine&, const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_.push_back(node);
    changed_.notify_all();
}

std::vector<ktserver::ClusterEnvelope> BareNode::delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

std::vector<std::string> BareNode::lostNodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

// Counts from construction, not from the call: after waitDelivered(1), the next envelope is
// awaited with waitDelivered(2).
bool BareNode::waitDelivered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

Intruder::~Intruder() {
    for (natsSubscription* sub : subs_) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    kvStore_Destroy(bucket_);
    jsCtx_Destroy(js_);
    if (connection_ != nullptr) {
        natsConnection_Close(connection_);
        natsConnection_Destroy(connection_);
    }
}

bool Intruder::connect(const std::string& url, const std::string& credentials, std::string* why) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    // Splits at the first colon: "u:p:q" gives user "u" and password "p:q". Without a colon, npos
    // + 1 wraps to 0 and the whole string serves as both.
    const std::size_t colon = credentials.find(':');
    natsOptions_SetUserInfo(opts, credentials.substr(0, colon).c_str(),
                            credentials.substr(colon + 1).c_str());
    natsStatus s = natsConnection_Connect(&connection_, opts);
    natsOptions_Destroy(opts);
    if (s == NATS_OK) {
        s = natsConnection_JetStream(&js_, connection_, nullptr);
    }
    if (s != NATS_OK) {
        *why = natsStatus_GetText(s);
    }
    return s == NATS_OK;
}

void Intruder::publish(const std::string& subject, const std::string& bytes) {
    natsConnection_Publish(connection_, subject.c_str(), bytes.data(),
                           static_cast<int>(bytes.size()));
    natsConnection_FlushTimeout(connection_, 10000);
}

// Runs on a thread of the NATS library; closure is the Intruder that listen passed. The payload is
// copied before the message, which the callback owns, is destroyed.
void Intruder::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    Intruder* self = static_cast<Intruder*>(closure);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->heard_.emplace_back(
            natsMsg_GetSubject(msg),
            std::string(natsMsg_GetData(msg),
                        static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    }
    self->changed_.notify_all();
    natsMsg_Destroy(msg);
}

void Intruder::listen(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, connection_, subject.c_str(), &Intruder::onMessage, this) ==
        NATS_OK) {
        subs_.push_back(sub);
        // Lets the server register the subscription first, or a message published right away
        // elsewhere could be missed.
        natsConnection_FlushTimeout(connection_, 10000);
    }
}

std::vector<std::string> Intruder::heard(const std::string& prefix, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    changed_.wait_for(lock, timeout, [&] {
        // Rebuilt at each check, so nothing is listed twice and a timeout still returns what
        // matched. The prefix is plain text: "kt.node" also takes "kt.node.x".
        out.clear();
        for (const auto& entry : heard_) {
            if (entry.first.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(entry.second);
            }
        }
        return out.size() >= count;
    });
    return out;
}

std::string Intruder::get(const std::string& key) {
    kvEntry* entry = nullptr;
    // Opened at first use and kept; js_KeyValue binds to an existing bucket and makes none.
    if ((bucket_ == nullptr && js_KeyValue(&bucket_, js_, "ktconf") != NATS_OK) ||
        kvStore_Get(&entry, bucket_, key.c_str()) != NATS_OK) {
        return std::string();
    }
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    std::string value(data != nullptr ? data : "",
                      static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return value;
}

bool Intruder::put(const std::string& key, const std::string& bytes) {
    std::uint64_t revision = 0;
    if (bucket_ == nullptr && js_KeyValue(&bucket_, js_, "ktconf") != NATS_OK) {
        return false;
    }
    return kvStore_Put(&revision, bucket_, key.c_str(), bytes.data(),
                       static_cast<int>(bytes.size())) == NATS_OK;
}

// Asks the stream, since a bucket read reports a deleted key as not found even while its marker
// remains. Statuses other than NATS_NOT_FOUND count as a trace, so a failed query does not pass
// for absence.
bool Intruder::anyTrace(const std::string& key) {
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s =
        js_GetLastMsg(&msg, js_, "KV_ktconf", ("$KV.ktconf." + key).c_str(), nullptr, &code);
    natsMsg_Destroy(msg);
    return s != NATS_NOT_FOUND;
}

}  // namespace kttest
