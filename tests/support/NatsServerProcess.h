// A NATS server with JetStream for the cluster tests and benchmarks: the system's
// nats-server on a free loopback port, its store in a temporary folder of its own,
// stopped by its pid. restart() brings it back on the same port with the same store, as
// after an outage; pause() and resume() stop and continue it (SIGSTOP, SIGCONT), as a
// server that hangs. Every wait has a deadline; the destructor kills it and removes the
// folder.
//
// Authorization is on, as docs/cluster.md sets it up: the user "ktnode" has the nodes'
// permissions (docs/nats/ktnode-permissions.conf, used as it stands), and "intruder" may
// do anything, as a client of the same NATS account that the nodes do not trust.
#ifndef KTSDK_TESTS_NATSSERVERPROCESS_H
#define KTSDK_TESTS_NATSSERVERPROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EventLog.h"

namespace kttest {

class NatsServerProcess {
  public:
    NatsServerProcess() = default;
    ~NatsServerProcess();
    NatsServerProcess(const NatsServerProcess&) = delete;
    NatsServerProcess& operator=(const NatsServerProcess&) = delete;

    // nats-server on PATH, or empty.
    static std::string programPath();

    // Serve TLS with this certificate and key (before start()); url() is then tls://.
    void useTls(const std::string& certFile, const std::string& keyFile);

    // Starts it and waits until it says it is ready; false with the reason and its log.
    bool start(std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);
    // SIGTERM and reap (SIGKILL when it does not end within the timeout).
    void stop(std::chrono::milliseconds timeout = kWait);
    bool restart(std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);
    void pause();
    void resume();

    int port() const { return port_; }
    std::string url() const {
        return (tlsCert_.empty() ? "nats://127.0.0.1:" : "tls://127.0.0.1:") +
               std::to_string(port_);
    }
    // "USER:PASSWORD", as a node's --cluster-auth file holds it.
    std::string nodeCredentials() const { return "ktnode:" + nodePassword_; }
    // The key the nodes of this server's cluster share (made at the first start).
    const std::string& clusterKey() const { return clusterKey_; }
    // What a ktserver program needs to be a node here: --cluster, --cluster-key and
    // --cluster-auth, the key and the credentials in files of this server's folder.
    std::vector<std::string> nodeArguments() const;
    std::string intruderCredentials() const { return "intruder:" + intruderPassword_; }
    std::string logText() const;

  private:
    bool launch(std::string* why, std::chrono::milliseconds timeout);

    bool writeConfig(std::string* why);

    ChildProcess process_;
    std::string dir_;
    int port_ = 0;
    std::string nodePassword_;
    std::string intruderPassword_;
    std::string clusterKey_;
    std::string tlsCert_;
    std::string tlsKey_;
};

// A loopback TCP port nobody holds now; below the range of ports the kernel gives
// outgoing connections when there is room, so that they cannot take it meanwhile.
int freeLoopbackPort();
// The first of `count` consecutive such ports, all free now (0 when none was found).
int freeLoopbackPorts(int count);

}  // namespace kttest

#endif
