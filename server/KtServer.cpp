/*
 * Builds a server from conference logic, an engine, a metrics endpoint and, if configured, a
 * cluster, and turns KtServerOptions into the options they take. start() joins the cluster first,
 * then starts the engine and the endpoint, and lets the cluster begin once the engine's address is
 * known. stop() halts the endpoint and the engine but keeps the cluster object until the Impl is
 * destroyed, so a later start() does not join again. The free functions check or read settings and
 * need no server.
 */
#include "KtServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/resource.h>

#include "Cluster.h"
#include "ConferenceLogic.h"
#include "Metrics.h"
#include "MetricsEndpoint.h"
#include "ServerEngine.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// Connections the descriptor limit leaves room for, with some kept back for the
// listeners, the loop and a spare for accepting while full.
std::size_t connectionsAllowed() {
    rlimit limit{};
    // 0 stands for "no figure": the limit is unknown or infinite.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
    // The reserve is 2% but at least 32, and a small limit is halved instead: 10000 leaves 9800,
    // 1024 leaves 992 and 64 leaves 32.
    const std::size_t reserve = std::max<std::size_t>(32, total / 50);
    return total > 2 * reserve ? total - reserve : total / 2;
}

}  // namespace

class KtServer::Impl {
  public:
    explicit Impl(const KtServerOptions& options)
        : options_(options), logic_(options), engine_(logic_), endpoint_(engine_.metrics()) {}
    // The loop goes first: nothing it runs may reach a cluster that is gone.
    ~Impl() {
        endpoint_.stop();
        engine_.stop();
        cluster_.reset();
    }

    // Expects a non-null error. Each failure resets cluster_, because start() takes a set cluster_
    // to mean that the node has joined and would skip this step on a retry.
    bool join(std::string* error) {
        cluster_.reset(new Cluster(engine_, logic_));
        // An empty key passes only together with clusterUnauthenticated; a key that is present but
        // too short is refused even then.
        if (options_.clusterKey.size() < ClusterSeal::kMinKeyBytes &&
            !(options_.clusterKey.empty() && options_.clusterUnauthenticated)) {
            *error = "a cluster needs a key of at least 32 bytes that the nodes share";
            cluster_.reset();
            return false;
        }
        ClusterOptions cluster;
        cluster.url = options_.cluster;
        cluster.key = options_.clusterKey;
        cluster.credentials = options_.clusterCredentials;
        cluster.caFile = options_.clusterCaFile;
        cluster.maxClients = options_.maxClients;
        // Records of conferences nobody is in go a little after the grace period.
        cluster.recordLifetime = options_.conferenceGrace + options_.conferenceGrace / 3;
        // The cap of 64 MiB also keeps the value within the int32 it is cast to.
        cluster.maxRecordBytes = static_cast<std::int32_t>(
            std::min<std::size_t>(options_.clusterMaxRecordBytes, 64u << 20));
        cluster.presenceTimeout = options_.clusterPresenceTimeout;
        // About six heartbeats fit into one presence timeout: 3 s gives one every 500 ms. Timeouts
        // under 300 ms meet the floor, so 240 ms gives 50 ms rather than 40.
        cluster.heartbeat =
            std::max(std::chrono::milliseconds(50), options_.clusterPresenceTimeout / 6);
        cluster.stats = &engine_.metrics();
        if (!cluster_->connect(cluster, error)) {
            cluster_.reset();
            return false;
        }
        // The endpoint, which reads these, stops before the cluster goes.
        Cluster* joined = cluster_.get();
        engine_.metrics().clusterJoined([joined] {
            const Cluster::Counters c = joined->counters();
            ClusterCounts counts;
            counts.forgedEnvelopes = c.forgedEnvelopes;
            counts.forgedRecords = c.forgedRecords;
            counts.forgedHeartbeats = c.forgedHeartbeats;
            counts.forgedNodeMessages = c.forgedNodeMessages;
            counts.replays = c.replays;
            counts.lost = c.lost;
            return counts;
        });
        // Attached only after connect() succeeded, so the logic never gets a pointer to a cluster
        // that the failure paths above destroy.
        logic_.attach(cluster_.get());
        return true;
    }

    // The order of these members matters: the engine is built on logic_, the endpoint on the
    // engine's metrics, and the cluster refers to both engine and logic. Destruction runs the
    // other way round.
    KtServerOptions options_;
    ConferenceLogic logic_;
    ServerEngine engine_;
    MetricsEndpoint endpoint_;
    std::unique_ptr<Cluster> cluster_;
};

KtServer::KtServer(const KtServerOptions& options) : impl_(new Impl(options)) {}

KtServer::~KtServer() {
    stop();
}

// With a null error the reason is logged instead of returned. A failure after the join keeps
// cluster_, so the next attempt goes straight on to the engine.
bool KtServer::start(std::string* error) {
    EngineOptions engine;
    engine.address = impl_->options_.address;
    engine.port = impl_->options_.port;
    engine.idleTimeout = impl_->options_.idleTimeout;  // sessions' connections: the silence
    engine.maxQueuedBytes = impl_->options_.maxQueuedBytes;
    const KtServerOptions& o = impl_->options_;
    engine.memoryBudget = o.memoryBudget;
    engine.handshakeTimeout = o.handshakeTimeout;
    engine.maxConnections = o.maxConnections > 0 ? o.maxConnections : connectionsAllowed();
    engine.maxPerAddress = o.maxPerAddress;
    engine.maxHandshakesPerAddress = o.maxHandshakesPerAddress;
    for (int kind = 0; kind < 3; ++kind) {
        engine.maxFrameBytes[kind] = o.maxFrameBytes[kind];
    }
    engine.maxHandshakeText = o.maxHandshakeText;
    engine.loginDelay = o.loginDelay;
    engine.loginMaxDelay = o.loginMaxDelay;
    engine.tlsCertFile = o.tlsCertFile;
    engine.tlsKeyFile = o.tlsKeyFile;
    engine.tlsOnly = o.tlsOnly;
    engine.tlsRecordBytes = o.tlsRecordBytes;
    engine.tlsHandshakesPerSecond = o.tlsHandshakesPerSecond;
    engine.name = "ktserver";
    std::string why;
    // The order counts, and the first failure skips the rest: the logic has its cluster before the
    // engine serves anyone, and the endpoint comes up last. A cluster already joined or an
    // endpoint that already has an address is not started twice.
    if ((!o.cluster.empty() && !impl_->cluster_ && !impl_->join(&why)) ||
        !impl_->engine_.start(engine, &why) ||
        (!o.metricsAddress.empty() && impl_->endpoint_.address().empty() &&
         !impl_->endpoint_.start(o.metricsAddress, &why))) {
        // A failed endpoint leaves an engine that is already running, which must not go on serving
        // after start() returned false.
        impl_->engine_.stop();
        if (error) {
            *error = why;  // the caller reports it
        } else {
            KTS_LOG(LogLevel::Error, "cannot start: %s", why.c_str());
        }
        return false;
    }
    // The port is asked of the engine, since the option may be 0. Adding 1u and 2u makes the sums
    // unsigned, as %u expects.
    KTS_LOG(LogLevel::Info, "serving %s: control %u, text %u, file %u%s",
            impl_->engine_.address().c_str(), impl_->engine_.port(), impl_->engine_.port() + 1u,
            impl_->engine_.port() + 2u,
            o.tlsCertFile.empty() ? ""
            : o.tlsOnly           ? ", TLS only"
                                  : ", TLS or plain");
    if (!impl_->endpoint_.address().empty()) {
        KTS_LOG(LogLevel::Info, "metrics at http://%s/metrics", impl_->endpoint_.address().c_str());
    }
    if (impl_->cluster_) {
        // Needs the started engine: without clusterAdvertise, the address given to the others is
        // the one actually bound.
        impl_->cluster_->begin(o.clusterAdvertise.empty() ? impl_->engine_.address()
                                                          : o.clusterAdvertise);
    }
    return true;
}

// Destroying a server runs both stops twice, once from here and once from ~Impl, so they have to
// bear repetition.
void KtServer::stop() {
    impl_->endpoint_.stop();
    impl_->engine_.stop();
}

std::string KtServer::metricsAddress() const {
    return impl_->endpoint_.address();
}

void KtServer::replaceAccounts(const std::map<std::string, std::string>& accounts,
                               const std::set<std::string>& temporaryUsers) {
    Impl* impl = impl_.get();
    // Posted to the engine rather than applied here, so the caller's thread does not touch logic_.
    // The maps are captured by value because the caller's may be gone when this runs; the raw impl
    // holds because ~Impl stops the engine before its members go.
    impl->engine_.post([impl, accounts, temporaryUsers] {
        impl->logic_.replaceAccounts(accounts, temporaryUsers);
        KTS_LOG(LogLevel::Info, "accounts replaced: %zu accounts, %zu temporary users",
                accounts.size(), temporaryUsers.size());
    });
}

std::uint16_t KtServer::port() const {
    return impl_->engine_.port();
}

std::string KtServer::address() const {
    return impl_->engine_.address();
}

bool checkClusterUrl(const std::string& url, std::string* error) {
    return Cluster::checkUrl(url, error);
}

bool readClusterSecret(const std::string& path, std::size_t minBytes, std::string* secret,
                       std::string* error) {
    return ClusterSeal::readSecretFile(path, minBytes, secret, error);
}

// Entries go into options as they are read, so a false return leaves those from the lines before
// the bad one.
bool readAccounts(const std::string& path, KtServerOptions& options, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts skipped lines too, so the number in the error matches the file.
        ++number;
        // Files with CRLF line ends: the '\r' would otherwise become part of the password, and a
        // blank line would not look empty.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The name ends at the first ':'; the password may hold more of them.
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            if (error) {
                *error = path + ":" + std::to_string(number) + ": expected NAME:PASSWORD";
            }
            return false;
        }
        // A repeated name replaces the earlier password, including one already in options.
        options.accounts[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return true;
}

}  // namespace ktserver
