// Cluster: the connection, presence and placement. The bucket is in ClusterRecords.cpp,
// the conference subjects in ClusterTraffic.cpp.
#include "Cluster.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ClusterListener.h"
#include "ClusterNats.h"
#include "ClusterStats.h"
#include "ServerEngine.h"
#include "ServerLog.h"
#include "Wire.h"

namespace ktserver {

namespace {

// A lost connection to NATS is tried again this often, give or take the jitter.
constexpr std::chrono::milliseconds kReconnectWait{250};
// Used for plain and TLS connections alike. The constructor adds it to the wait, so presence_ is
// given 250 + 100 = 350 ms, the longest pause between two tries.
constexpr std::chrono::milliseconds kReconnectJitter{100};
const int kStoreThreads = 4;
// How many claimed origins of messages that do not verify are named in the log.
const std::size_t kRefusalsLogged = 64;

// A claimed name, made safe for one log line: it came from whoever wrote on the bus.
std::string printable(const std::string& text) {
    return logText(text, 64);
}

void onDisconnected(natsConnection*, void* closure);
void onReconnected(natsConnection*, void* closure);
void onAsyncError(natsConnection*, natsSubscription*, natsStatus status, void*);

}  // namespace

// The NATS callbacks reach private members through these.
struct ClusterCallbacks {
    // Runs on a NATS delivery thread, with the Cluster passed to subscribe() as closure. The bytes
    // are copied by length, since a sealed message may hold zero bytes, and the copy must come
    // before natsMsg_Destroy frees them.
    static void presence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        static_cast<Cluster*>(closure)->heard(data);
    }
    static void mailbox(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        static_cast<Cluster*>(closure)->nodeMessage(data);
    }
    static void disconnected(Cluster* cluster) { cluster->disconnected(); }
    static void reconnected(Cluster* cluster) { cluster->reconnected(); }
};

namespace {

void onDisconnected(natsConnection*, void* closure) {
    ClusterCallbacks::disconnected(static_cast<Cluster*>(closure));
}
void onReconnected(natsConnection*, void* closure) {
    ClusterCallbacks::reconnected(static_cast<Cluster*>(closure));
}
void onAsyncError(natsConnection*, natsSubscription*, natsStatus status, void*) {
    // A permission the nodes' NATS user lacks, or a subscription that fell behind.
    KTS_LOG(LogLevel::Warning, "cluster: NATS reports: %s", natsStatus_GetText(status));
}

}  // namespace

// Nothing is connected yet: the empty seal, the 120000 ms windows and the inbox only fill their
// places until connect() builds them from the options. The node name is drawn anew for each
// object, so a restarted process is a new origin and its sequence numbers can start from zero.
Cluster::Cluster(ServerEngine& engine, ClusterListener& listener)
    : engine_(engine),
      listener_(listener),
      node_("node-" + randomNonce().substr(0, 12)),
      seal_(new ClusterSeal(std::string())),
      courier_("courier", 1, kCourierBudget),
      store_("store", kStoreThreads, 0),
      presence_(kReconnectWait + kReconnectJitter),
      freshness_(120000),
      mailFreshness_(120000),
      inbox_(ClusterInbox::Options()) {}

// Leaves the cluster in a fixed order: the heartbeat thread ends first, then the workers, because
// both publish on the connection; then the leaving beat goes out, and only then are the
// subscriptions and the connection taken down.
Cluster::~Cluster() {
    {
        std::lock_guard<std::mutex> lock(beatMutex_);
        // Set under beatMutex_ so that it cannot fall between the beater's check of the flag and
        // its wait. The wake would be missed there, and the join would last up to a whole
        // heartbeat.
        stopping_ = true;
    }
    beatWake_.notify_all();
    if (beater_.joinable()) {
        beater_.join();
    }
    // Null when connect() was not called or failed; the workers were not started then, so there is
    // nothing to stop or to announce.
    if (!nats_) {
        return;
    }
    store_.stop();
    courier_.stop();
    // Published directly, since the courier has stopped. The flush after it pushes the beat out
    // before the connection closes; without it the others would notice only after presenceTimeout,
    // 3 s by default.
    beat(true);
    natsConnection_FlushTimeout(nats_->connection, options_.requestTimeout.count());
    for (const auto& entry : nats_->conferences) {
        Nats::unsubscribe(entry.second);
    }
    for (natsSubscription* sub : {nats_->presence, nats_->mailbox}) {
        if (sub != nullptr) {
            Nats::unsubscribe(sub);
        }
    }
    nats_->close();
    nats_.reset();
    dropParked();
}

bool Cluster::checkUrl(const std::string& url, std::string* error) {
    std::size_t start = 0;
    while (start <= url.size()) {
        const std::size_t comma = std::min(url.find(',', start), url.size());
        const std::string one = url.substr(start, comma - start);
        const std::size_t scheme = one.find("://");
        if (scheme == std::string::npos ||
            (one.compare(0, scheme, "nats") != 0 && one.compare(0, scheme, "tls") != 0)) {
            *error = "--cluster must be a NATS URL, nats://HOST:PORT or tls://HOST:PORT";
            return false;
        }
        // Only an '@' before the first '/' after the scheme counts as credentials. When there is
        // none, find() gives npos, which is not below end, and the entry passes.
        const std::size_t host = scheme + 3;
        const std::size_t end = std::min(one.find('/', host), one.size());
        if (one.find('@', host) < end) {
            // Whatever is there would be seen in the process list and the logs.
            *error =
                "--cluster: the URL holds credentials; give them in a file with "
                "--cluster-auth FILE";
            return false;
        }
        start = comma + 1;
    }
    return true;
}

// Call it once, before begin(). It goes from the connection to JetStream, the bucket, the stream
// and the subscriptions, and starts the workers last. On failure nats_ is null again, which the
// destructor takes to mean that nothing is running.
bool Cluster::connect(const ClusterOptions& options, std::string* error) {
    options_ = options;
    seal_.reset(new ClusterSeal(options.key));
    const std::uint64_t window = static_cast<std::uint64_t>(options.backlogAge.count());
    // Heartbeats and node messages are numbered by separate counters, beatSeq_ and mailSeq_, so
    // each kind needs its own record of what was heard. With a shared one, a number used in one
    // kind could be taken for a replay in the other.
    freshness_ = ClusterFreshness(window);
    mailFreshness_ = ClusterFreshness(window);
    ClusterInbox::Options inbox;
    inbox.windowMs = window;
    inbox.gapTimeout = options.gapTimeout;
    inbox_ = ClusterInbox(inbox);
    auto fail = [&](const std::string& what, natsStatus status) {
        *error = what + " " + options.url + ": " + natsStatus_GetText(status);
        nats_.reset();
        return false;
    };
    nats_.reset(new Nats);
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    // Each step below runs only while s is still NATS_OK, so s keeps the first failure and one
    // check after the connect covers the whole chain.
    if (s == NATS_OK)
        s = natsOptions_SetURL(opts, options.url.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts, 2000);
    if (s == NATS_OK && !options.credentials.empty()) {
        // Split at the first colon, so a password may hold more of them: "app:x:y" is user "app"
        // with password "x:y". Without a colon the whole text is a token.
        const std::size_t colon = options.credentials.find(':');
        s = colon == std::string::npos
                ? natsOptions_SetToken(opts, options.credentials.c_str())
                : natsOptions_SetUserInfo(opts, options.credentials.substr(0, colon).c_str(),
                                          options.credentials.substr(colon + 1).c_str());
    }
    if (s == NATS_OK && options.url.compare(0, 6, "tls://") == 0) {
        s = natsOptions_SetSecure(opts, true);
        if (s == NATS_OK && !options.caFile.empty()) {
            s = natsOptions_LoadCATrustedCertificates(opts, options.caFile.c_str());
            // Returns early to name the file in the error, so it has to free opts itself and mark
            // the connection closed, as none was made.
            if (s != NATS_OK) {
                natsOptions_Destroy(opts);
                nats_->closed = true;
                return fail("cannot read the authorities in " + options.caFile + " for", s);
            }
        }
    }
    // Connection lost later: try again for ever. What is published meanwhile waits in
    // the courier, which sends it once the connection is back.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(opts, kReconnectWait.count());
    if (s == NATS_OK)
        s = natsOptions_SetReconnectJitter(opts, kReconnectJitter.count(),
                                           kReconnectJitter.count());
    // 32 MiB. What is published straight to the library while it reconnects, such as heartbeats,
    // is held in this buffer until the connection is back.
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(opts, 32 << 20);
    // A server that stops reading does not hold this node's threads for ever: past the
    // deadline the connection counts as lost, and is made again once the server answers.
    if (s == NATS_OK)
        s = natsOptions_SetWriteDeadline(opts, 2 * options.requestTimeout.count());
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
        s = natsOptions_SetDisconnectedCB(opts, &onDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(opts, &onReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(opts, &onAsyncError, nullptr);
    if (s == NATS_OK)
        s = natsConnection_Connect(&nats_->connection, opts);
    // Done on success and failure alike: the connection keeps its own copy of the options.
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        nats_->closed = true;  // nothing to wait for
        return fail(s == NATS_CONNECTION_AUTH_FAILED
                        ? "the NATS server refuses this node's credentials (--cluster-auth) at"
                        : "cannot reach the cluster at",
                    s);
    }
    // Set by hand, because the reconnected callback comes only for later connections, not for this
    // first one.
    connected_ = true;
    jsOptions js;
    jsOptions_Init(&js);
    js.Wait = options.requestTimeout.count();
    s = natsConnection_JetStream(&nats_->jetStream, nats_->connection, &js);
    if (s == NATS_OK) {
        s = static_cast<natsStatus>(openPublisher());
    }
    std::string why;
    // The order matters for the message: if JetStream or the publisher failed, neither open call
    // runs, why stays empty and the status in s is reported; otherwise the reason left in why is
    // used as it is.
    if (s != NATS_OK || !openBucket(&why) || !openStream(&why)) {
        nats_->close();
        if (why.empty()) {
            return fail("no JetStream at", s);
        }
        *error = why;
        nats_.reset();
        return false;
    }
    nats_->presence = nats_->subscribe(bus::kPresenceSubject, &ClusterCallbacks::presence, this);
    nats_->mailbox = nats_->subscribe(bus::kNodePrefix + node_, &ClusterCallbacks::mailbox, this);
    // The flush waits for the server's answer, so once it succeeds the server has handled both
    // subscriptions and what others publish from then on can reach this node.
    if (nats_->presence == nullptr || nats_->mailbox == nullptr ||
        natsConnection_FlushTimeout(nats_->connection, options.requestTimeout.count()) != NATS_OK) {
        nats_->close();
        return fail("cannot subscribe at", NATS_NOT_PERMITTED);
    }
    // Started only now, so that a failed connect() leaves no worker threads behind that would use
    // a connection already gone.
    courier_.start();
    store_.start();
    KTS_LOG(LogLevel::Info, "cluster: node %s joined %s%s", node_.c_str(), options.url.c_str(),
            seal_->authenticated() ? "" : " WITHOUT AUTHENTICATION");
    if (options.stats != nullptr) {
        options.stats->natsConnected(true);
    }
    return true;
}

// Needs a successful connect(), since the first beat publishes at once. advertise_ must be written
// before the thread is made: the beater reads it without a lock.
void Cluster::begin(const std::string& advertise) {
    advertise_ = advertise;
    beater_ = std::thread([this] { heartbeatLoop(); });
}

// Accepts 1 to 200 ASCII letters, digits, '-' and '_'. That keeps out the dot, which splits a NATS
// subject into tokens, the wildcards '*' and '>', and spaces. The ranges are spelled out so that
// the locale has no say.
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

Cluster::Counters Cluster::counters() const {
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

// The message did not verify, so its origin is a mere claim and could be a new name each time. The
// counter goes up for each one, but the set of names stops at kRefusalsLogged, which bounds both
// memory and log.
void Cluster::refused(std::uint64_t Counters::*counter, const char* what,
                      const std::string& bytes) {
    const std::string origin = printable(ClusterSeal::claimedOrigin(bytes));
    bool log = false;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++(counters_.*counter);
        if (refusedOrigins_.size() < kRefusalsLogged) {
            log = refusedOrigins_.insert(origin).second;
            // True only for the name that fills the set, the 64th; its log line says that no more
            // will follow. The flags are carried out of the block so that logging happens without
            // the lock.
            last = log && refusedOrigins_.size() == kRefusalsLogged;
        }
    }
    if (log) {
        KTS_LOG(LogLevel::Warning,
                "cluster: %s claiming to come from '%s' does not verify under the cluster key; "
                "ignored (said once per origin%s)",
                what, origin.c_str(), last ? "; no more origins will be named" : "");
    }
}

// Expects a message that has opened, so that its origin can be blamed by name. With a window of
// 120000 ms and now at 1000000, times from 880000 to 1120000 pass, both ends included. The window
// is added on either side because subtracting unsigned times would wrap around. What falls outside
// counts as a replay.
bool Cluster::outOfTime(const Sealed& message) {
    const std::uint64_t now = wallMillis();
    const auto window = static_cast<std::uint64_t>(options_.backlogAge.count());
    if (message.timeMs + window >= now && message.timeMs <= now + window) {
        return false;
    }
    bool log = false;
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.replays;
        log =
            skewedOrigins_.size() < kRefusalsLogged && skewedOrigins_.insert(message.origin).second;
    }
    if (log) {
        // Turned into doubles before subtracting, so a clock that is behind gives a negative
        // number of seconds.
        const double off = (static_cast<double>(message.timeMs) - static_cast<double>(now)) / 1000;
        KTS_LOG(LogLevel::Warning,
                "cluster: node %s writes times %.0f s off this node's clock, more than the %llu s "
                "allowed; what it says is refused (played again, or its clock is wrong)",
                printable(message.origin).c_str(), off,
                static_cast<unsigned long long>(window / 1000));
    }
    return true;
}

// Only stored here; the other nodes learn it with the next beat.
void Cluster::setLoad(std::size_t clients) {
    std::lock_guard<std::mutex> lock(peersMutex_);
    load_ = clients;
}

// Called by the beater and, once that thread has been joined, by the destructor, so beats go out
// in the order of their numbers. It bypasses the courier, so queued work cannot delay it. A failed
// publish is not handled: the next beat carries the full state again.
void Cluster::beat(bool leaving) {
    nlohmann::json hb;
    hb["address"] = advertise_;
    Sealed sealed;
    sealed.origin = node_;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        hb["load"] = load_;
        sealed.seq = ++beatSeq_;
    }
    hb["limit"] = options_.maxClients;
    hb["leaving"] = leaving;
    sealed.timeMs = wallMillis();
    sealed.body = hb.dump();
    // heard() opens with the same kind and subject; the two places have to be changed together.
    const std::string bytes = seal_->seal(ClusterSeal::Heartbeat, bus::kPresenceSubject, sealed);
    natsConnection_Publish(nats_->connection, bus::kPresenceSubject, bytes.data(),
                           static_cast<int>(bytes.size()));
}

// One pass per heartbeat: beat, judge who has gone silent, forget what is old, then let the inbox,
// the parked messages and the loop thread's timers move on. beatMutex_ is held only around the
// check and the wait, so the destructor can set stopping_ during a pass.
void Cluster::heartbeatLoop() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(beatMutex_);
    while (!stopping_) {
        lock.unlock();
        beat(false);
        // Compared with the end of the previous pass, so the gap covers the wait and this beat.
        // With the defaults, more than 500 + 3000 / 2 = 2000 ms counts as a stall.
        const auto now = std::chrono::steady_clock::now();
        // A beat far later than due: this process was stopped (or starved) meanwhile, so
        // the silence heard says nothing of the others, and they may have counted this
        // node gone.
        const bool stalled = now - last > options_.heartbeat + options_.presenceTimeout / 2;
        std::vector<std::string> lost;
        // A server that does not answer a ping (stopped, or swamped) hands nobody's beats
        // on either: silence heard meanwhile says nothing of the others.
        const bool connected =
            up() && natsConnection_FlushTimeout(
                        nats_->connection,
                        std::max<std::int64_t>(100, options_.heartbeat.count())) == NATS_OK;
        {
            // Lost nodes move from peers_ to lost_, so they are no longer candidates for
            // placement, while heard() can still tell a returning node from a new one.
            std::lock_guard<std::mutex> peers(peersMutex_);
            lost = presence_.expire(now, connected && !stalled, options_.presenceTimeout);
            for (const std::string& node : lost) {
                peers_.erase(node);
                lost_[node] = now;
            }
            // After backlogAge a lost node is forgotten; if it beats again later, it is taken as
            // new and onNodeBack is not called.
            for (auto it = lost_.begin(); it != lost_.end();) {
                it = now - it->second > options_.backlogAge ? lost_.erase(it) : std::next(it);
            }
            freshness_.prune(wallMillis());
            mailFreshness_.prune(wallMillis());
        }
        for (const std::string& node : lost) {
            KTS_LOG(LogLevel::Warning, "cluster: node %s not heard for %lld ms; its members left",
                    node.c_str(), static_cast<long long>(options_.presenceTimeout.count()));
            // The name is captured by value, because the loop runs this after the list is gone.
            engine_.post([this, node] { listener_.onNodeLost(engine_, node); });
        }
        if (stalled) {
            KTS_LOG(LogLevel::Warning,
                    "cluster: this node was not running for a while; it makes up for what it "
                    "missed");
            afterSilence();
        }
        expireInbox();
        retryParked();
        // searches_ belongs to the loop thread, so its deadlines are checked there and only once
        // per pass. With the defaults, a request with a 1000 ms timeout may wait about 1500 ms.
        engine_.post([this] {
            expireRoomSearches();
            listener_.onTick(engine_);
        });
        // Taken after the work of the pass, so a slow flush or backlog is not mistaken for a stall
        // of the process in the next one.
        last = std::chrono::steady_clock::now();
        lock.lock();
        beatWake_.wait_for(lock, options_.heartbeat, [this] { return stopping_; });
    }
}

// Runs on a NATS thread. A beat must verify, come from another node, lie in the time window, parse
// and be fresh before it changes anything; the listener then hears of a leaving or returning node
// on the loop thread.
void Cluster::heard(const std::string& payload) {
    Sealed hb;
    if (!seal_->open(ClusterSeal::Heartbeat, bus::kPresenceSubject, payload, &hb)) {
        refused(&Counters::forgedHeartbeats, "a heartbeat", payload);
        return;
    }
    if (hb.origin == node_ || outOfTime(hb)) {
        return;
    }
    // Parsed without exceptions, which must not escape into the C library that called; bad JSON
    // gives a value that is not an object and is dropped.
    const nlohmann::json body = nlohmann::json::parse(hb.body, nullptr, false);
    if (!body.is_object()) {
        return;
    }
    // A missing, negative or mistyped number reads as 0, which for "limit" means no limit.
    const auto number = [&body](const char* key) -> std::size_t {
        const auto it = body.find(key);
        return it != body.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
    };
    const auto leaving = body.find("leaving");
    const bool leaves = leaving != body.end() && leaving->is_boolean() && leaving->get<bool>();
    bool back = false;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        // Checked under the same lock that guards the update, so an older beat handled by another
        // thread cannot overwrite a newer one. countersMutex_ is taken inside peersMutex_ here and
        // in nodeMessage(); taking them the other way round could deadlock.
        if (!freshness_.accept(hb, wallMillis())) {
            std::lock_guard<std::mutex> counting(countersMutex_);
            ++counters_.replays;
            return;
        }
        // Removed from presence_ as well, or the silence that follows would report the same node
        // lost a second time.
        if (leaves) {
            peers_.erase(hb.origin);
            presence_.forget(hb.origin);
        } else {
            Peer& peer = peers_[hb.origin];
            const auto address = body.find("address");
            peer.address =
                address != body.end() && address->is_string() ? address->get<std::string>() : "";
            peer.load = number("load");
            peer.limit = number("limit");
            presence_.heard(hb.origin, std::chrono::steady_clock::now());
            // Erasing tells whether the node had been counted gone, and so whether the listener
            // must hear that it is back.
            back = lost_.erase(hb.origin) != 0;
        }
    }
    const std::string node = hb.origin;
    if (leaves) {
        KTS_LOG(LogLevel::Info, "cluster: node %s left", node.c_str());
        engine_.post([this, node] { listener_.onNodeLost(engine_, node); });
    } else if (back) {
        KTS_LOG(LogLevel::Info, "cluster: node %s is heard again", node.c_str());
        engine_.post([this, node] { listener_.onNodeBack(engine_, node); });
    }
}

// Loop thread only, as mailSeq_ has no lock. The message is numbered and sealed here and published
// by the courier, which keeps the order of the calls.
void Cluster::sendNode(const std::string& node, const std::string& body) {
    Sealed sealed;
    sealed.origin = node_;
    sealed.seq = ++mailSeq_;
    sealed.timeMs = wallMillis();
    sealed.body = body;
    const std::string subject = bus::kNodePrefix + node;
    std::string bytes = seal_->seal(ClusterSeal::NodeMessage, subject, sealed);
    // Measured before the bytes move into the lambda: the order in which arguments are evaluated
    // is not fixed, so asking for the size in the call could give 0.
    const std::size_t cost = bytes.size();
    courier_.run(
        [this, subject, bytes = std::move(bytes)] {
            natsConnection_Publish(nats_->connection, subject.c_str(), bytes.data(),
                                   static_cast<int>(bytes.size()));
        },
        cost);
}

// Runs on a NATS thread and posts what it accepts to the loop. Session answers come as an encoded
// envelope, told by its first byte; the rest is JSON, sorted by "op". An unknown op or a body that
// does not decode is dropped without an answer.
void Cluster::nodeMessage(const std::string& payload) {
    Sealed message;
    if (!seal_->open(ClusterSeal::NodeMessage, bus::kNodePrefix + node_, payload, &message)) {
        refused(&Counters::forgedNodeMessages, "a message to this node", payload);
        return;
    }
    if (outOfTime(message)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        if (!mailFreshness_.accept(message, wallMillis())) {
            std::lock_guard<std::mutex> counting(countersMutex_);
            ++counters_.replays;
            return;
        }
    }
    const std::string from = message.origin;
    if (!message.body.empty() && message.body[0] == ClusterEnvelope::Session) {
        ClusterEnvelope answer;
        if (ClusterEnvelope::decode(message.body, &answer)) {
            engine_.post([this, from, answer = std::move(answer)] {
                listener_.onSessionAnswer(engine_, from, answer);
            });
        }
        return;
    }
    const nlohmann::json body = nlohmann::json::parse(message.body, nullptr, false);
    if (!body.is_object()) {
        return;
    }
    const auto text = [&body](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string op = text("op");
    const std::string request = text("request");
    if (op == "session?") {
        // Passes on the body as it came, so the listener can read fields that are not looked at
        // here.
        engine_.post([this, from, wanted = message.body] {
            listener_.onSessionWanted(engine_, from, wanted);
        });
    } else if (op == "room?") {
        const std::string user = text("user");
        engine_.post(
            [this, from, request, user] { listener_.onRoomWanted(engine_, from, request, user); });
    } else if (op == "room") {
        // A missing "granted", or one that is not a boolean, counts as a refusal, so the search
        // goes on to the next node.
        const auto granted = body.find("granted");
        const bool yes = granted != body.end() && granted->is_boolean() && granted->get<bool>();
        engine_.post([this, request, from, yes] { roomAnswered(request, from, yes); });
    }
}

// Loop thread only. With keep, the nodes are asked one after another until one grants a place;
// without it, the emptiest by its last heartbeat is taken unasked. done gets an empty address when
// no node qualifies, and is not called before this returns.
void Cluster::findRoom(const std::string& user, bool keep,
                       std::function<void(const std::string& address)> done) {
    RoomSearch search;
    search.user = user;
    search.done = std::move(done);
    std::string unkept;  // without a place kept: the emptiest by its heartbeat
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        std::vector<std::pair<double, std::string>> open;
        for (const auto& entry : peers_) {
            const Peer& p = entry.second;
            if (p.address.empty() || (p.limit != 0 && p.load >= p.limit)) {
                continue;
            }
            // The emptiest by share of its room; a node without a limit counts as empty.
            const double share = p.limit == 0 ? 0.0 : static_cast<double>(p.load) / p.limit;
            open.emplace_back(share, entry.first);
        }
        // Sorts by share, then by name on a tie. A node with 30 of 100 (0.3) comes before one with
        // 10 of 20 (0.5), and one without a limit (0.0) before both. The list is fixed from here
        // on: nodes that join later are not asked in this search.
        std::sort(open.begin(), open.end());
        for (const auto& candidate : open) {
            search.candidates.push_back(candidate.second);
        }
        if (!keep && !open.empty()) {
            unkept = peers_[open.front().second].address;
        }
    }
    if (!keep) {
        engine_.post([done = std::move(search.done), unkept] { done(unkept); });
        return;
    }
    // The node name and a counter make the id unique among this node's searches, so an answer can
    // be matched to the one that asked.
    const std::string id = node_ + "-" + std::to_string(++nextSearch_);
    searches_[id] = std::move(search);
    askNextRoom(id);
}

// Moves a search on by one candidate, at its start and after a refusal, a timeout or the loss of
// the node that granted. Each candidate is asked once, so a search takes at most about one timeout
// per candidate, plus the delay in noticing it.
void Cluster::askNextRoom(const std::string& request) {
    const auto it = searches_.find(request);
    if (it == searches_.end()) {
        return;
    }
    RoomSearch& search = it->second;
    if (search.next >= search.candidates.size()) {
        // Later, as every answer: the caller may still be in the hook that asked.
        auto done = std::move(search.done);
        searches_.erase(it);
        engine_.post([done = std::move(done)] { done(std::string()); });
        return;
    }
    // Remembered so that roomAnswered() can ignore a late answer from a node already given up on.
    search.asked = search.candidates[search.next++];
    search.deadline = std::chrono::steady_clock::now() + options_.requestTimeout;
    sendNode(search.asked,
             nlohmann::json{{"op", "room?"}, {"request", request}, {"user", search.user}}.dump());
}

// Echoes the request id, by which the asking node finds its search in roomAnswered().
void Cluster::answerRoom(const std::string& node, const std::string& request, bool granted) {
    sendNode(node,
             nlohmann::json{{"op", "room"}, {"request", request}, {"granted", granted}}.dump());
}

// Names are copied under the lock and the sealing is done after it. The result is how many nodes
// were asked, not how many will answer; 0 means that no peer is known and no answer will come.
std::size_t Cluster::askSession(const std::string& body) {
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        for (const auto& entry : peers_) {
            nodes.push_back(entry.first);
        }
    }
    for (const std::string& node : nodes) {
        sendNode(node, body);
    }
    return nodes.size();
}

void Cluster::answerSession(const std::string& node, const ClusterEnvelope& answer) {
    sendNode(node, answer.encode());
}

std::size_t Cluster::maxMessageBytes() const {
    // The seal's fields and the subject ride along; a server that says nothing has
    // NATS's default of 1 MiB.
    const std::int64_t payload = nats_ ? natsConnection_GetMaxPayload(nats_->connection) : 0;
    const std::int64_t limit = payload > 0 ? payload : 1 << 20;
    // Signed until the clamp, so a limit below 4096 gives 0 instead of wrapping to a huge size.
    // For 1 MiB the result is 1048576 - 4096 = 1044480 bytes.
    return static_cast<std::size_t>(std::max<std::int64_t>(limit - 4096, 0));
}

void Cluster::roomAnswered(const std::string& request, const std::string& from, bool granted) {
    const auto it = searches_.find(request);
    if (it == searches_.end() || it->second.asked != from) {
        return;  // given up on already, or not the node asked
    }
    if (!granted) {
        askNextRoom(request);
        return;
    }
    std::string address;
    {
        // Looked up now rather than when the search began: the node may have left since, or beat
        // with another address.
        std::lock_guard<std::mutex> lock(peersMutex_);
        const auto peer = peers_.find(from);
        address = peer != peers_.end() ? peer->second.address : std::string();
    }
    if (address.empty()) {
        askNextRoom(request);  // gone meanwhile
        return;
    }
    // The search is taken out of the map before the call, because done may start another search
    // and change searches_. It is called directly here, since this already runs as a task posted
    // to the loop.
    auto done = std::move(it->second.done);
    searches_.erase(it);
    done(address);
}

// Collects the late ones first: askNextRoom() can erase from searches_, which would break the loop
// over it.
void Cluster::expireRoomSearches() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> late;
    for (const auto& entry : searches_) {
        if (now >= entry.second.deadline) {
            late.push_back(entry.first);
        }
    }
    for (const std::string& request : late) {
        askNextRoom(request);
    }
}

// Runs on a NATS thread, hence the atomic flag. While it is false, the heartbeat loop does not
// hold silence against the other nodes. A disconnect caused by this node's own close is neither
// logged nor told to the stats.
void Cluster::disconnected() {
    connected_ = false;
    if (options_.stats != nullptr && !nats_->closing) {
        options_.stats->natsConnected(false);
    }
    if (!nats_->closing) {
        KTS_LOG(LogLevel::Warning, "cluster: connection to NATS lost; reconnecting");
    }
}

void Cluster::reconnected() {
    connected_ = true;
    if (options_.stats != nullptr) {
        options_.stats->natsConnected(true);
    }
    KTS_LOG(LogLevel::Info, "cluster: reconnected to NATS");
    afterSilence();
}

// Reached from a NATS thread after a reconnect and from the beater after a stall. The listener's
// part is posted to the loop, while parked messages and backlogs are started from here.
void Cluster::afterSilence() {
    engine_.post([this] { listener_.onReconnected(engine_); });
    retryParked();
    std::vector<std::string> open;
    {
        // Only the list is taken under the lock; the backlogs are asked for after it is released.
        std::lock_guard<std::mutex> lock(inboxMutex_);
        open = inbox_.opened();
    }
    wantBacklogs(open);
}

}  // namespace ktserver
