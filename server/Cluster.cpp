#include "Cluster.h"

#include <nats/nats.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "ClusterListener.h"
#include "ClusterStats.h"
#include "ServerEngine.h"
#include "ServerLog.h"
#include "Wire.h"

namespace ktserver {

namespace {

const char kBucket[] = "ktconf";
const char kPresenceSubject[] = "kt.node";
const char kConferencePrefix[] = "kt.conf.";
// A record never holds more than a thousand participants and streams.
const std::int32_t kMaxRecordBytes = 1 << 20;
// A lost connection to NATS is tried again this often, give or take the jitter.
constexpr std::chrono::milliseconds kReconnectWait{250};
constexpr std::chrono::milliseconds kReconnectJitter{100};

std::string subjectOf(const std::string& confId) {
    return kConferencePrefix + confId;
}

}  // namespace

struct Cluster::Nats {
    natsConnection* connection = nullptr;
    jsCtx* jetStream = nullptr;
    kvStore* bucket = nullptr;
    natsSubscription* presence = nullptr;
    std::map<std::string, natsSubscription*> conferences;

    // Subscriptions whose handler may still run, and whether the connection has closed:
    // the destructor waits for both so that no callback outlives the Cluster.
    std::mutex mutex;
    std::condition_variable settled;
    int live = 0;
    bool closed = false;
    std::atomic<bool> closing{false};  // our own close is no outage
    ClusterStats* stats = nullptr;

    ~Nats() {
        kvStore_Destroy(bucket);
        jsCtx_Destroy(jetStream);
        natsConnection_Destroy(connection);
    }

    static void onConference(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        std::string subject = natsMsg_GetSubject(msg);
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        static_cast<Cluster*>(closure)->delivered(subject, std::move(data));
    }
    static void onPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        static_cast<Cluster*>(closure)->heard(data);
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
    static void onDisconnected(natsConnection*, void* closure) {
        Nats* nats = static_cast<Nats*>(closure);
        if (nats->closing) {
            return;
        }
        if (nats->stats != nullptr) {
            nats->stats->natsConnected(false);
        }
        KTS_LOG(LogLevel::Warning, "cluster: connection to NATS lost; reconnecting");
    }
    static void onReconnected(natsConnection*, void* closure) {
        KTS_LOG(LogLevel::Info, "cluster: reconnected to NATS");
        Cluster* cluster = static_cast<Cluster*>(closure);
        if (cluster->options_.stats != nullptr) {
            cluster->options_.stats->natsConnected(true);
        }
        cluster->reconnected();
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
};

Cluster::Cluster(ServerEngine& engine, ClusterListener& listener)
    : engine_(engine),
      listener_(listener),
      node_("node-" + randomNonce().substr(0, 12)),
      presence_(kReconnectWait + kReconnectJitter) {}

Cluster::~Cluster() {
    {
        std::lock_guard<std::mutex> lock(beatMutex_);
        stopping_ = true;
    }
    beatWake_.notify_all();
    if (beater_.joinable()) {
        beater_.join();
    }
    if (!nats_) {
        return;
    }
    beat(true);
    natsConnection_Flush(nats_->connection);
    for (const auto& entry : nats_->conferences) {
        Nats::unsubscribe(entry.second);
    }
    if (nats_->presence != nullptr) {
        Nats::unsubscribe(nats_->presence);
    }
    nats_->closing = true;
    natsConnection_Close(nats_->connection);
    std::unique_lock<std::mutex> lock(nats_->mutex);
    nats_->settled.wait_for(lock, std::chrono::seconds(10),
                            [this] { return nats_->closed && nats_->live == 0; });
    lock.unlock();
    nats_.reset();
}

bool Cluster::connect(const ClusterOptions& options, std::string* error) {
    options_ = options;
    auto fail = [&](const std::string& what, natsStatus status) {
        *error = what + " " + options.url + ": " + natsStatus_GetText(status);
        nats_.reset();
        return false;
    };
    nats_.reset(new Nats);
    nats_->stats = options.stats;
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK)
        s = natsOptions_SetURL(opts, options.url.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts, 2000);
    // Connection lost later: try again for ever, keeping what is published meanwhile in
    // the reconnect buffer.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(opts, kReconnectWait.count());
    if (s == NATS_OK)
        s = natsOptions_SetReconnectJitter(opts, kReconnectJitter.count(),
                                           kReconnectJitter.count());
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(opts, 32 << 20);
    // A node delivers to its own connections directly; its messages are for the others.
    if (s == NATS_OK)
        s = natsOptions_SetNoEcho(opts, true);
    // Relayed frames go out at once rather than waiting for the flusher's next pass.
    if (s == NATS_OK)
        s = natsOptions_SetSendAsap(opts, true);
    // One pool of delivery threads rather than one thread per conference subscribed.
    if (s == NATS_OK)
        s = natsOptions_UseGlobalMessageDelivery(opts, true);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(opts, &Nats::onClosed, nats_.get());
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(opts, &Nats::onDisconnected, nats_.get());
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(opts, &Nats::onReconnected, this);
    if (s == NATS_OK)
        s = natsConnection_Connect(&nats_->connection, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        nats_->closed = true;  // nothing to wait for
        return fail("cannot reach the cluster at", s);
    }
    jsOptions js;
    jsOptions_Init(&js);
    js.Wait = options.requestTimeout.count();
    s = natsConnection_JetStream(&nats_->jetStream, nats_->connection, &js);
    if (s == NATS_OK) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = kBucket;
        config.History = 1;
        config.MaxValueSize = kMaxRecordBytes;
        config.StorageType = js_FileStorage;
        // Every node asks for the same bucket; the second request finds it made.
        s = js_CreateKeyValue(&nats_->bucket, nats_->jetStream, &config);
        if (s != NATS_OK) {
            s = js_KeyValue(&nats_->bucket, nats_->jetStream, kBucket);
        }
    }
    if (s != NATS_OK) {
        nats_->closing = true;
        natsConnection_Close(nats_->connection);
        std::unique_lock<std::mutex> lock(nats_->mutex);
        nats_->settled.wait_for(lock, std::chrono::seconds(10), [this] { return nats_->closed; });
        lock.unlock();
        return fail("no JetStream key-value bucket at", s);
    }
    nats_->presence = nats_->subscribe(kPresenceSubject, &Nats::onPresence, this);
    if (nats_->presence == nullptr) {
        return fail("cannot subscribe at", NATS_ERR);
    }
    KTS_LOG(LogLevel::Info, "cluster: node %s joined %s", node_.c_str(), options.url.c_str());
    if (options.stats != nullptr) {
        options.stats->natsConnected(true);
    }
    return true;
}

void Cluster::begin(const std::string& advertise) {
    advertise_ = advertise;
    beater_ = std::thread([this] { heartbeatLoop(); });
}

bool Cluster::up() const {
    return nats_ && natsConnection_Status(nats_->connection) == NATS_CONN_STATUS_CONNECTED;
}

bool Cluster::usableId(const std::string& confId) {
    if (confId.empty() || confId.size() > 200) {
        return false;
    }
    for (const char c : confId) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

ClusterLink::Outcome Cluster::fetch(const std::string& confId, std::string* record,
                                    std::uint64_t* revision) {
    if (!usableId(confId)) {
        return Outcome::Absent;
    }
    if (!up()) {
        return Outcome::Failed;
    }
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, nats_->bucket, confId.c_str());
    if (s == NATS_NOT_FOUND) {
        return Outcome::Absent;
    }
    if (s != NATS_OK) {
        return Outcome::Failed;
    }
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    const int length = kvEntry_ValueLen(entry);
    record->assign(data != nullptr ? data : "", static_cast<std::size_t>(length > 0 ? length : 0));
    *revision = kvEntry_Revision(entry);
    const bool deleted = kvEntry_Operation(entry) != kvOp_Put || record->empty();
    kvEntry_Destroy(entry);
    return deleted ? Outcome::Absent : Outcome::Done;
}

ClusterLink::Outcome Cluster::create(const std::string& confId, const std::string& record) {
    if (!up()) {
        return Outcome::Failed;
    }
    std::uint64_t revision = 0;
    const natsStatus s = kvStore_Create(&revision, nats_->bucket, confId.c_str(), record.data(),
                                        static_cast<int>(record.size()));
    if (s == NATS_OK) {
        return Outcome::Done;
    }
    // The server refuses an existing key with an error of its own; a timeout or a lost
    // connection is a failure.
    return s == NATS_ERR ? Outcome::Conflict : Outcome::Failed;
}

ClusterLink::Outcome Cluster::update(const std::string& confId, const std::string& record,
                                     std::uint64_t revision) {
    if (!up()) {
        return Outcome::Failed;
    }
    std::uint64_t next = 0;
    const natsStatus s = kvStore_Update(&next, nats_->bucket, confId.c_str(), record.data(),
                                        static_cast<int>(record.size()), revision);
    if (s == NATS_OK) {
        return Outcome::Done;
    }
    return s == NATS_ERR ? Outcome::Conflict : Outcome::Failed;
}

ClusterLink::Outcome Cluster::remove(const std::string& confId, std::uint64_t revision) {
    // Deletion takes no revision: an empty value written with the revision check claims
    // the record, then the key goes.
    const Outcome claimed = update(confId, std::string(), revision);
    if (claimed == Outcome::Done) {
        kvStore_Delete(nats_->bucket, confId.c_str());
    }
    return claimed;
}

void Cluster::publish(const std::string& confId, const std::string& envelope, bool settle) {
    if (!nats_ || !usableId(confId)) {
        return;
    }
    natsConnection_Publish(nats_->connection, subjectOf(confId).c_str(), envelope.data(),
                           static_cast<int>(envelope.size()));
    if (settle && up()) {
        natsConnection_FlushTimeout(nats_->connection, options_.requestTimeout.count());
    }
}

void Cluster::watch(const std::string& confId) {
    if (!nats_ || !usableId(confId) || nats_->conferences.count(confId) != 0) {
        return;
    }
    natsSubscription* sub = nats_->subscribe(subjectOf(confId), &Nats::onConference, this);
    if (sub == nullptr) {
        KTS_LOG(LogLevel::Error, "cluster: cannot subscribe to conference %s", confId.c_str());
        return;
    }
    nats_->conferences[confId] = sub;
    // Once the server has the subscription, whatever another node publishes after this
    // member's join verdict reaches it.
    natsConnection_FlushTimeout(nats_->connection, options_.requestTimeout.count());
}

void Cluster::unwatch(const std::string& confId) {
    if (!nats_) {
        return;
    }
    const auto it = nats_->conferences.find(confId);
    if (it != nats_->conferences.end()) {
        Nats::unsubscribe(it->second);
        nats_->conferences.erase(it);
    }
}

void Cluster::setLoad(std::size_t clients) {
    std::lock_guard<std::mutex> lock(peersMutex_);
    load_ = clients;
}

std::string Cluster::roomElsewhere() {
    std::lock_guard<std::mutex> lock(peersMutex_);
    const Peer* best = nullptr;
    for (const auto& entry : peers_) {
        const Peer& p = entry.second;
        if (p.address.empty() || (p.limit != 0 && p.load >= p.limit)) {
            continue;
        }
        // The emptiest by share of its room; a node without a limit counts as empty.
        const double share = p.limit == 0 ? 0.0 : static_cast<double>(p.load) / p.limit;
        const double bestShare = best == nullptr || best->limit == 0
                                     ? 0.0
                                     : static_cast<double>(best->load) / best->limit;
        if (best == nullptr || share < bestShare) {
            best = &p;
        }
    }
    return best != nullptr ? best->address : std::string();
}

void Cluster::beat(bool leaving) {
    nlohmann::json hb;
    hb["node"] = node_;
    hb["address"] = advertise_;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        hb["load"] = load_;
    }
    hb["limit"] = options_.maxClients;
    hb["leaving"] = leaving;
    const std::string text = hb.dump();
    natsConnection_PublishString(nats_->connection, kPresenceSubject, text.c_str());
}

void Cluster::heartbeatLoop() {
    std::unique_lock<std::mutex> lock(beatMutex_);
    while (!stopping_) {
        lock.unlock();
        beat(false);
        std::vector<std::string> lost;
        const bool connected = up();  // asked outside peersMutex_, which NATS threads take
        {
            std::lock_guard<std::mutex> peers(peersMutex_);
            lost = presence_.expire(std::chrono::steady_clock::now(), connected,
                                    options_.presenceTimeout);
            for (const std::string& node : lost) {
                peers_.erase(node);
            }
        }
        for (const std::string& node : lost) {
            KTS_LOG(LogLevel::Warning, "cluster: node %s not heard for %lld ms; its members left",
                    node.c_str(), static_cast<long long>(options_.presenceTimeout.count()));
            ServerEngine& engine = engine_;
            ClusterListener& listener = listener_;
            engine_.post([&engine, &listener, node] { listener.onNodeLost(engine, node); });
        }
        lock.lock();
        beatWake_.wait_for(lock, options_.heartbeat, [this] { return stopping_; });
    }
}

void Cluster::heard(const std::string& payload) {
    const nlohmann::json hb = nlohmann::json::parse(payload, nullptr, false);
    if (!hb.is_object() || !hb.contains("node") || !hb["node"].is_string()) {
        return;
    }
    const std::string node = hb["node"].get<std::string>();
    if (node == node_) {
        return;
    }
    const auto number = [&hb](const char* key) -> std::size_t {
        const auto it = hb.find(key);
        return it != hb.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
    };
    const auto leaving = hb.find("leaving");
    if (leaving != hb.end() && leaving->is_boolean() && leaving->get<bool>()) {
        {
            std::lock_guard<std::mutex> lock(peersMutex_);
            peers_.erase(node);
            presence_.forget(node);
        }
        KTS_LOG(LogLevel::Info, "cluster: node %s left", node.c_str());
        ServerEngine& engine = engine_;
        ClusterListener& listener = listener_;
        engine_.post([&engine, &listener, node] { listener.onNodeLost(engine, node); });
        return;
    }
    std::lock_guard<std::mutex> lock(peersMutex_);
    Peer& peer = peers_[node];
    const auto address = hb.find("address");
    peer.address = address != hb.end() && address->is_string() ? address->get<std::string>() : "";
    peer.load = number("load");
    peer.limit = number("limit");
    presence_.heard(node, std::chrono::steady_clock::now());
}

void Cluster::delivered(const std::string& subject, std::string data) {
    if (subject.compare(0, sizeof kConferencePrefix - 1, kConferencePrefix) != 0) {
        return;
    }
    const std::string confId = subject.substr(sizeof kConferencePrefix - 1);
    ServerEngine& engine = engine_;
    ClusterListener& listener = listener_;
    ClusterStats* stats = options_.stats;
    const auto heard = std::chrono::steady_clock::now();
    engine_.post([&engine, &listener, stats, heard, confId, data = std::move(data)] {
        if (stats != nullptr) {
            stats->relayed(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - heard));
        }
        listener.onClusterMessage(engine, confId, data);
    });
}

void Cluster::reconnected() {
    ServerEngine& engine = engine_;
    ClusterListener& listener = listener_;
    engine_.post([&engine, &listener] { listener.onReconnected(engine); });
}

}  // namespace ktserver
