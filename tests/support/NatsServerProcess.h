// A NATS server with JetStream for the cluster tests and benchmarks: the system's
// nats-server on a free loopback port, its store in a temporary folder of its own,
// stopped by its pid. restart() brings it back on the same port with the same store, as
// after an outage. Every wait has a deadline; the destructor kills it and removes the
// folder.
#ifndef KTSDK_TESTS_NATSSERVERPROCESS_H
#define KTSDK_TESTS_NATSSERVERPROCESS_H

#include <chrono>
#include <string>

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

    // Starts it and waits until it says it is ready; false with the reason and its log.
    bool start(std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);
    // SIGTERM and reap (SIGKILL when it does not end within the timeout).
    void stop(std::chrono::milliseconds timeout = kWait);
    bool restart(std::string* why = nullptr, std::chrono::milliseconds timeout = kWait);

    int port() const { return port_; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    std::string logText() const;

  private:
    bool launch(std::string* why, std::chrono::milliseconds timeout);

    ChildProcess process_;
    std::string dir_;
    int port_ = 0;
};

// A loopback TCP port nobody holds now; below the range of ports the kernel gives
// outgoing connections when there is room, so that they cannot take it meanwhile.
int freeLoopbackPort();

}  // namespace kttest

#endif
