// KtServer: the reference conference server, as the ktserver program runs it and as a
// host application's tests may embed it.
//
//   ktserver::KtServerOptions options;
//   options.accounts["alice"] = "secret";
//   ktserver::KtServer server(options);
//   std::string error;
//   if (!server.start(&error)) { ... }
//   ... clients use 127.0.0.1:server.port() ...
//   server.stop();  // every data connection gets NOTIFY 1 with the shutdown reason
//
// It keeps accounts, conferences, participants and streams in memory, answers the
// control requests, admits data connections of participants only, relays page messages,
// typing indications and file blocks between the participants of a conference, and
// announces participants added, removed, joined and left. Passwords and digests are
// never logged. Link the target ktserver_core.
#ifndef KTSERVER_KTSERVER_H
#define KTSERVER_KTSERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace ktserver {

struct KtServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                       // control port P; 0 finds a free P, P + 1, P + 2
    std::map<std::string, std::string> accounts;  // userId -> password
    std::set<std::string> temporaryUsers;         // log in with TEMPORARY:, no password
    // Connections silent this long are closed (data connections get NOTIFY 2 first).
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    std::string redirect;  // "host:port": every login is redirected there
    std::size_t maxQueuedBytes = 8u << 20;
    // Input and output buffers of all connections together (see EngineOptions); 0: none.
    std::size_t memoryBudget = 32u << 20;
    std::string shutdownReason = "server shutdown";
    // A conference with no data connection for this long is removed with its streams
    // (checked as requests arrive).
    std::chrono::milliseconds conferenceGrace = std::chrono::minutes(10);
    // Conferences one user may have at once; more are refused with 3 to that user only.
    std::size_t maxConferencesPerUser = 100;
    // Limits against hostile clients (see EngineOptions; 0 lifts a cap). Defaults suit a
    // LAN: a few dozen clients behind one address, handshakes done in well under a second.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
    std::size_t maxConnections = 0;  // 0: the descriptor limit less a reserve
    std::size_t maxPerAddress = 256;
    std::size_t maxHandshakesPerAddress = 32;
    // Largest frame, header included, on the control, text and file ports.
    std::size_t maxFrameBytes[3] = {16 * 1024, 16 * 1024, 16 * 1024};
    // Logins, digests and conference ids are short.
    std::size_t maxHandshakeText = 4096;
    std::chrono::milliseconds loginDelay = std::chrono::milliseconds(250);
    std::chrono::milliseconds loginMaxDelay = std::chrono::seconds(10);
    // TLS on all three ports (see EngineOptions): PEM certificate chain and key, both or
    // neither; tlsOnly refuses plain clients; tlsRecordBytes splits records, for tests.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    bool tlsOnly = false;
    std::size_t tlsRecordBytes = 0;
    // New TLS handshakes per client address and second, in bursts of twice that (see
    // EngineOptions); a few dozen clients behind one address reconnect at once. 0: any.
    unsigned tlsHandshakesPerSecond = 64;
    // A NATS URL: share conferences with the other ktserver nodes on it. Empty: alone.
    std::string cluster;
    // The secret the nodes share, which seals everything they write on the bus (at least
    // 32 bytes; see readClusterSecret). A cluster needs one.
    std::string clusterKey;
    // For measurements of what the sealing costs only: a cluster without a key. Never on
    // a network anyone else can reach.
    bool clusterUnauthenticated = false;
    std::string clusterCredentials;  // NATS "USER:PASSWORD" or token; empty: none
    std::string clusterCaFile;       // tls:// NATS: the authorities to trust; empty: the system's
    std::string clusterAdvertise;    // "host:port" others send clients to; default address:P
    // Logged-in control connections this node takes; past it a login is redirected to a
    // node with room, or refused. 0: no limit.
    std::size_t maxClients = 0;
    // A node not heard this long is gone and its members are reported left.
    std::chrono::milliseconds clusterPresenceTimeout = std::chrono::seconds(3);
    // Resumable data connections (resume/1, offered in every verdict): how long the place
    // of a member whose connection is lost is kept (0: no offer, every join as without
    // it); what the sessions of one conference may keep for their members, sent and not
    // yet acknowledged, in bytes; and the silence after which a session's connection
    // counts as dead. Each side sends a NOOP on a session's connection after a third of
    // the silence without output (whole seconds from 3 s up).
    std::chrono::milliseconds resumeWindow = std::chrono::seconds(30);
    std::size_t resumeBuffer = 16u << 20;
    std::chrono::milliseconds silence = std::chrono::seconds(10);
    // The largest conference record the bucket takes (set by the node that makes it); a
    // request that would make one larger is refused with 3.
    std::size_t clusterMaxRecordBytes = 1u << 20;
    // Where the Prometheus figures are served (GET /metrics): "ADDR:PORT", "[ADDR6]:PORT"
    // or "PORT" on 127.0.0.1 (MetricsEndpoint.h). Empty: not served.
    std::string metricsAddress;
};

// Adds the NAME:PASSWORD lines of a file (blank lines and lines starting with '#' are
// skipped) to options.accounts. False, with a reason, when the file cannot be read or a
// line has no ':' or an empty name.
bool readAccounts(const std::string& path, KtServerOptions& options, std::string* error);

// Whether a --cluster URL is one to use: nats:// or tls://, and no credentials in it
// (they would show in the process list and the logs). False, with the reason.
bool checkClusterUrl(const std::string& url, std::string* error);

// Reads a secret from a file only its owner may read, without its trailing line break:
// the cluster key (minBytes 32) or the NATS credentials (minBytes 1). False, with a
// reason that names the file but never shows its content.
bool readClusterSecret(const std::string& path, std::size_t minBytes, std::string* secret,
                       std::string* error);

class KtServer {
  public:
    explicit KtServer(const KtServerOptions& options = KtServerOptions());
    ~KtServer();  // stops
    KtServer(const KtServer&) = delete;
    KtServer& operator=(const KtServer&) = delete;

    bool start(std::string* error = nullptr);
    void stop();  // from any thread
    std::uint16_t port() const;
    std::string address() const;  // "host:P"
    // "host:port" of the metrics endpoint, the port as bound; "" without one.
    std::string metricsAddress() const;

    // From any thread: who may log in from now on. Clients logged in stay; a login in
    // progress is judged by the new accounts.
    void replaceAccounts(const std::map<std::string, std::string>& accounts,
                         const std::set<std::string>& temporaryUsers);

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktserver

#endif
