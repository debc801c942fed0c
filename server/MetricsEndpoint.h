// The metrics' HTTP endpoint: GET /metrics answers with ServerMetrics::render(), in the
// Prometheus text format; / says where the figures are; everything else is refused. One
// thread of libmicrohttpd's serves it, away from the engine's loop; a scrape reads atomics
// and never waits for the loop.
#ifndef KTSERVER_METRICSENDPOINT_H
#define KTSERVER_METRICSENDPOINT_H

#include <memory>
#include <string>

struct MHD_Daemon;

namespace ktserver {

class ServerMetrics;

// "ADDR:PORT", "[ADDR6]:PORT" or "PORT" alone (then on 127.0.0.1: the figures say much
// about the server, so they stay on the machine unless an address is named). False with
// the problem in *error.
bool parseMetricsAddress(const std::string& text, std::string* host, int* port, std::string* error);

class MetricsEndpoint {
  public:
    explicit MetricsEndpoint(const ServerMetrics& metrics) : metrics_(metrics) {}
    ~MetricsEndpoint();  // stops
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on `address` (see parseMetricsAddress; port 0 takes a free one). False with
    // the reason when it cannot.
    bool start(const std::string& address, std::string* error);
    void stop();
    // "host:port" listened on, the port as bound; "" when not listening.
    const std::string& address() const { return bound_; }

  private:
    const ServerMetrics& metrics_;
    MHD_Daemon* daemon_ = nullptr;
    std::string bound_;
};

}  // namespace ktserver

#endif
