// Cluster: what members say, on the conference subjects. A node publishes each envelope
// once, acknowledged by the stream KT_CONF that keeps the conference subjects for a while;
// what NATS does not acknowledge is sent again (the stream drops the copies it has by
// their message ids). The others hear it live, put each origin's envelopes in order
// (ClusterInbox) and read from the stream what they missed.
#include <algorithm>

#include "ClusterListener.h"
#include "ClusterStats.h"
#include "ClusterNats.h"
#include "ServerEngine.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
// How long a publication waits for the stream's acknowledgement before it is sent again.
constexpr std::int64_t kAckWaitMs = 2000;
// Publications not yet acknowledged, at most; past it they wait in the courier.
constexpr std::int64_t kMaxInFlight = 65536;
// How far back from its last delivery a node reads a conference's backlog: the stream's
// clock and this node's may differ by a little, and what is read twice is dropped.
constexpr std::uint64_t kBacklogMarginMs = 10000;
// A backlog read is over when nothing more comes for this long.
constexpr std::int64_t kBacklogQuietMs = 500;

std::string subjectOf(const std::string& confId, const std::string& node) {
    return bus::kConferencePrefix + confId + "." + node;
}

// A publication held by the courier owns its message until NATS takes it.
struct Held {
    natsMsg* msg = nullptr;
    explicit Held(natsMsg* m) : msg(m) {}
    ~Held() { natsMsg_Destroy(msg); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

std::size_t bytesOf(natsMsg* msg) {
    return static_cast<std::size_t>(natsMsg_GetDataLength(msg)) + 128;
}

}  // namespace

struct ClusterTrafficCallbacks {
    static void conference(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        std::string subject = natsMsg_GetSubject(msg);
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        static_cast<Cluster*>(closure)->delivered(subject, std::move(data));
    }
    static void acknowledged(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure) {
        Cluster* cluster = static_cast<Cluster*>(closure);
        if (ack != nullptr || err == nullptr) {
            natsMsg_Destroy(msg);
            return;
        }
        cluster->acknowledged(msg, true);
    }
};

int Cluster::openPublisher() {
    jsOptions js;
    jsOptions_Init(&js);
    js.Wait = options_.requestTimeout.count();
    js.PublishAsync.AckHandler = &ClusterTrafficCallbacks::acknowledged;
    js.PublishAsync.AckHandlerClosure = this;
    js.PublishAsync.MaxPending = kMaxInFlight;
    js.PublishAsync.StallWait = 1;  // the courier keeps what does not fit, rather than wait
    return natsConnection_JetStream(&nats_->publisher, nats_->connection, &js);
}

bool Cluster::openStream(std::string* error) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const std::string everything = std::string(bus::kConferencePrefix) + ">";
    const char* subjects[] = {everything.c_str()};
    config.Name = bus::kStream;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.Discard = js_DiscardOld;
    config.MaxAge = options_.backlogAge.count() * kNanosPerMilli;
    config.MaxBytes = options_.backlogBytes;
    config.Duplicates =
        std::min<std::int64_t>(options_.backlogAge.count(), 120000) * kNanosPerMilli;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&info, nats_->jetStream, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    info = nullptr;
    if (s != NATS_OK) {
        // Made by another node already (perhaps with other limits, which it keeps).
        s = js_GetStreamInfo(&info, nats_->jetStream, bus::kStream, nullptr, &code);
        jsStreamInfo_Destroy(info);
    }
    if (s != NATS_OK) {
        *error = std::string("no JetStream stream ") + bus::kStream + " at " + options_.url + ": " +
                 natsStatus_GetText(s) + " (error " + std::to_string(code) + ")";
        return false;
    }
    return true;
}

std::uint64_t Cluster::publish(const std::string& confId, const ClusterEnvelope& envelope) {
    if (!nats_ || !usableId(confId)) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    auto& sent = sent_[confId];
    const std::uint64_t seq = ++sent.first;
    sent.second = now;
    if (sent_.size() > sentPruneAt_) {
        // Numbers of conferences not used for two windows go: by then no node remembers
        // them, so a conference's numbers may start over.
        for (auto it = sent_.begin(); it != sent_.end();) {
            it =
                now - it->second.second > 2 * options_.backlogAge ? sent_.erase(it) : std::next(it);
        }
        sentPruneAt_ = std::max<std::size_t>(1024, 2 * sent_.size());
    }
    const std::uint64_t timeMs = wallMillis();
    std::string body = envelope.encode();
    const std::size_t cost = body.size() + 64;
    if (!courier_.run([this, confId, seq, timeMs,
                       body = std::move(body)] { publishNow(confId, seq, timeMs, body); },
                      cost)) {
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.lost;
        if (!courierFullLogged_) {
            courierFullLogged_ = true;
            KTS_LOG(LogLevel::Error,
                    "cluster: NATS takes nothing and the courier is full; envelopes for the "
                    "other nodes are dropped");
        }
    }
    return seq;
}

std::uint64_t Cluster::published(const std::string& confId) const {
    const auto it = sent_.find(confId);
    return it == sent_.end() ? 0 : it->second.first;
}

void Cluster::publishNow(const std::string& confId, std::uint64_t seq, std::uint64_t timeMs,
                         const std::string& body) {
    Sealed sealed;
    sealed.origin = node_;
    sealed.seq = seq;
    sealed.timeMs = timeMs;
    sealed.body = body;
    const std::string bytes = seal_->seal(ClusterSeal::Envelope, confId, sealed);
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subjectOf(confId, node_).c_str(), nullptr, bytes.data(),
                       static_cast<int>(bytes.size())) != NATS_OK) {
        return;
    }
    // The stream keeps one copy of what is sent again.
    const std::string id = node_ + ":" + confId + ":" + std::to_string(seq);
    natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    park(msg);
    sendParked();
}

void Cluster::acknowledged(void* message, bool failed) {
    natsMsg* msg = static_cast<natsMsg*>(message);
    if (!failed || nats_->closing) {
        natsMsg_Destroy(msg);
        return;
    }
    // Not taken in time (NATS restarted, or stalls): the courier sends it again, after
    // what it holds already.
    auto held = std::make_shared<Held>(msg);
    courier_.run(
        [this, held] {
            natsMsg* again = held->msg;
            held->msg = nullptr;
            park(again);
            sendParked();
        },
        bytesOf(msg));
}

void Cluster::park(void* message) {
    natsMsg* msg = static_cast<natsMsg*>(message);
    parked_.push_back(msg);
    parkedBytes_ += bytesOf(msg);
    // What waits too long for a NATS that takes nothing goes, oldest first.
    while (parkedBytes_ > kCourierBudget && parked_.size() > 1) {
        natsMsg* oldest = static_cast<natsMsg*>(parked_.front());
        parked_.pop_front();
        parkedBytes_ -= bytesOf(oldest);
        natsMsg_Destroy(oldest);
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.lost;
        if (!courierFullLogged_) {
            courierFullLogged_ = true;
            KTS_LOG(LogLevel::Error,
                    "cluster: NATS takes nothing and the courier is full; the oldest envelopes "
                    "for the other nodes are dropped");
        }
    }
    anyParked_ = true;
}

void Cluster::sendParked() {
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    opts.MaxWait = kAckWaitMs;
    while (!parked_.empty() && up()) {
        natsMsg* msg = static_cast<natsMsg*>(parked_.front());
        const std::size_t bytes = bytesOf(msg);
        if (js_PublishMsgAsync(nats_->publisher, &msg, &opts) != NATS_OK) {
            break;  // too many in flight, or the connection went: tried again at a beat
        }
        parked_.pop_front();
        parkedBytes_ -= bytes;
    }
    anyParked_ = !parked_.empty();
    if (parked_.empty()) {
        std::lock_guard<std::mutex> lock(countersMutex_);
        courierFullLogged_ = false;
    }
}

void Cluster::retryParked() {
    if (anyParked_ && up()) {
        courier_.run([this] { sendParked(); });
    }
}

void Cluster::dropParked() {
    for (void* msg : parked_) {
        natsMsg_Destroy(static_cast<natsMsg*>(msg));
    }
    parked_.clear();
    parkedBytes_ = 0;
}

void Cluster::watch(const std::string& confId, std::function<void()> ready) {
    if (!nats_ || !usableId(confId)) {
        engine_.post(std::move(ready));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.open(confId, wallMillis());
    }
    const bool queued = courier_.run([this, confId, ready] {
        if (nats_->conferences.count(confId) == 0) {
            natsSubscription* sub = nats_->subscribe(bus::kConferencePrefix + confId + ".*",
                                                     &ClusterTrafficCallbacks::conference, this);
            if (sub == nullptr) {
                KTS_LOG(LogLevel::Error, "cluster: cannot subscribe to conference %s",
                        confId.c_str());
            } else {
                nats_->conferences[confId] = sub;
            }
        }
        // Once the server has the subscription (it answers a ping sent after it), whatever
        // another node publishes after this member's join verdict reaches this node.
        const bool flushed = store_.run([this, ready] {
            if (up()) {
                natsConnection_FlushTimeout(nats_->connection, options_.requestTimeout.count());
            }
            engine_.post(ready);
        });
        if (!flushed) {
            engine_.post(ready);
        }
    });
    if (!queued) {
        engine_.post(std::move(ready));
    }
}

void Cluster::unwatch(const std::string& confId) {
    if (!nats_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.close(confId, std::chrono::steady_clock::now());
    }
    courier_.run([this, confId] {
        const auto it = nats_->conferences.find(confId);
        if (it != nats_->conferences.end()) {
            Nats::unsubscribe(it->second);
            nats_->conferences.erase(it);
        }
    });
}

void Cluster::delivered(const std::string& subject, std::string data) {
    // kt.conf.<confId>.<node>
    const std::size_t prefix = sizeof bus::kConferencePrefix - 1;
    const std::size_t dot = subject.find('.', prefix);
    if (subject.compare(0, prefix, bus::kConferencePrefix) != 0 || dot == std::string::npos) {
        return;
    }
    takeEnvelope(subject.substr(prefix, dot - prefix), data, ClusterInbox::From::Live);
}

bool Cluster::takeEnvelope(const std::string& confId, const std::string& data,
                           ClusterInbox::From from) {
    Sealed sealed;
    if (!seal_->open(ClusterSeal::Envelope, confId, data, &sealed)) {
        refused(&Counters::forgedEnvelopes, "an envelope", data);
        return false;
    }
    if (sealed.origin == node_) {
        return false;  // this node's own, read back from the stream
    }
    if (outOfTime(sealed)) {
        return false;
    }
    ClusterEnvelope envelope;
    if (!ClusterEnvelope::decode(sealed.body, &envelope)) {
        KTS_LOG(LogLevel::Warning, "cluster: unreadable envelope from %s on conference %s dropped",
                sealed.origin.c_str(), confId.c_str());
        return false;
    }
    envelope.origin = sealed.origin;
    envelope.seq = sealed.seq;
    envelope.timeMs = sealed.timeMs;
    if (from == ClusterInbox::From::Live) {
        // Its members are kept in rosters: they go with it, even if it never beats.
        std::lock_guard<std::mutex> lock(peersMutex_);
        presence_.noticed(sealed.origin, std::chrono::steady_clock::now());
    }
    bool gap = false;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        taken = inbox_.take(confId, std::move(envelope), from, std::chrono::steady_clock::now(),
                            wallMillis(), &due_);
        gap = taken && from == ClusterInbox::From::Live && backlogsRunning_.count(confId) == 0 &&
              inbox_.hasGap(confId);
    }
    postDue();
    if (!taken && from == ClusterInbox::From::Live) {
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.replays;  // heard before
    }
    if (gap) {
        wantBacklogs({confId});
    }
    return taken;
}

void Cluster::postDue() {
    // Whoever posts takes all that is due, in the inbox's order; a later batch is posted
    // after it. The loop never takes this lock, so a post that waits for room in the loop's
    // queue holds up no one but the posters.
    std::lock_guard<std::mutex> order(deliverMutex_);
    std::vector<ClusterInbox::Delivery> due;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        due.swap(due_);
    }
    if (due.empty()) {
        return;
    }
    engine_.post([this, due = std::move(due)] {
        const std::uint64_t now = wallMillis();
        for (const ClusterInbox::Delivery& d : due) {
            if (options_.stats != nullptr) {
                // By the two nodes' clocks: a clock behind the other's reads as no lag.
                const std::uint64_t lag = now > d.envelope.timeMs ? now - d.envelope.timeMs : 0;
                options_.stats->relayed(std::chrono::milliseconds(lag));
            }
            listener_.onClusterMessage(engine_, d.confId, d.envelope);
        }
    });
}

void Cluster::wantBacklogs(const std::vector<std::string>& confIds) {
    for (const std::string& confId : confIds) {
        {
            std::lock_guard<std::mutex> lock(inboxMutex_);
            if (!inbox_.isOpen(confId) || !backlogsRunning_.insert(confId).second) {
                continue;
            }
        }
        if (!store_.run([this, confId] { readBacklog(confId); })) {
            std::lock_guard<std::mutex> lock(inboxMutex_);
            backlogsRunning_.erase(confId);
        }
    }
}

void Cluster::readBacklog(const std::string& confId) {
    std::uint64_t since = 0;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        since = inbox_.backlogSince(confId, kBacklogMarginMs);
    }
    natsSubscription* sub = nullptr;
    if (since != 0 && up()) {
        jsOptions js;
        jsOptions_Init(&js);
        js.Wait = options_.requestTimeout.count();
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = bus::kStream;
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverByStartTime;
        so.Config.OptStartTime = static_cast<std::int64_t>(since) * kNanosPerMilli;
        jsErrCode code = static_cast<jsErrCode>(0);
        const std::string subject = bus::kConferencePrefix + confId + ".*";
        if (js_SubscribeSync(&sub, nats_->jetStream, subject.c_str(), &js, &so, &code) != NATS_OK) {
            KTS_LOG(LogLevel::Warning, "cluster: cannot read the backlog of conference %s (%d)",
                    confId.c_str(), static_cast<int>(code));
            sub = nullptr;
        }
    }
    std::size_t read = 0;
    std::size_t taken = 0;
    for (natsMsg* msg = nullptr;
         sub != nullptr && natsSubscription_NextMsg(&msg, sub, kBacklogQuietMs) == NATS_OK;) {
        const std::string data(natsMsg_GetData(msg),
                               static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        jsMsgMetaData* meta = nullptr;
        const bool last = natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta->NumPending == 0;
        jsMsgMetaData_Destroy(meta);
        natsMsg_Destroy(msg);
        ++read;
        taken += takeEnvelope(confId, data, ClusterInbox::From::Backlog) ? 1 : 0;
        if (last) {
            break;
        }
    }
    if (sub != nullptr) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    if (taken > 0) {
        KTS_LOG(LogLevel::Info,
                "cluster: conference %s: %zu envelopes this node had missed taken from its "
                "backlog (%zu read)",
                confId.c_str(), taken, read);
    }
    std::lock_guard<std::mutex> lock(inboxMutex_);
    backlogsRunning_.erase(confId);
}

void Cluster::expireInbox() {
    std::vector<ClusterInbox::Loss> lost;
    std::vector<std::string> gapped;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.expire(std::chrono::steady_clock::now(), wallMillis(), &due_, &lost);
        gapped = inbox_.gapped();
    }
    postDue();
    for (const ClusterInbox::Loss& loss : lost) {
        {
            std::lock_guard<std::mutex> lock(countersMutex_);
            counters_.lost += loss.count;
        }
        KTS_LOG(LogLevel::Error,
                "cluster: %llu envelopes of node %s on conference %s never arrived; what "
                "followed them is delivered",
                static_cast<unsigned long long>(loss.count), loss.origin.c_str(),
                loss.confId.c_str());
    }
    wantBacklogs(gapped);
}

}  // namespace ktserver
