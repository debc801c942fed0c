// A TLS front for a plain in-process server: it accepts TLS on three consecutive ports
// (control, text, file), relays each connection to the same kind of port of the back end
// and cuts what the back end writes into records of a chosen size; it can ask the client
// for a key update before every record, which the server's own TLS never does. One thread
// per port and per connection, blocking sockets; stop() (or the destructor) ends them all.
//
//   ktserver::TestServer server;  server.start();
//   kttest::TlsProxy proxy(server.port(), identity);  proxy.start();
//   ... the library, with TLS on, dials proxy.address() ...
#ifndef KTSDK_TESTS_TLSPROXY_H
#define KTSDK_TESTS_TLSPROXY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertMaker.h"

namespace kttest {

struct TlsProxyOptions {
    // Most bytes one SSL_write towards the client carries; 0: whatever one read of the
    // back end returned (up to a full record).
    std::size_t recordBytes = 0;
    // Asks the client for a key update before every record it sends (TLS 1.3).
    bool keyUpdates = false;
};

class TlsProxy {
  public:
    TlsProxy(std::uint16_t backendPort, const ktserver::Pem& identity,
             const TlsProxyOptions& options = TlsProxyOptions());
    ~TlsProxy();
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

    // Listens on 127.0.0.1 at three free consecutive ports; false on failure.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:P", what the library dials.
    std::string address() const;
    // Connections whose TLS handshake completed.
    int handshakes() const { return handshakes_.load(); }

  private:
    void acceptLoop(int listener, int offset);
    void relay(int client, int offset);

    std::uint16_t backendPort_;
    TlsProxyOptions options_;
    struct Context;
    std::unique_ptr<Context> context_;
    std::uint16_t port_ = 0;
    int listeners_[3] = {-1, -1, -1};
    // Written once by stop(): every poll of the proxy's threads watches it.
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
};

}  // namespace kttest

#endif
