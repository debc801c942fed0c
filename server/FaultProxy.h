// FaultProxy: a TCP proxy in front of a server's three ports that fails the way a network
// does, for tests, benchmarks and the demo.
//
//   ktserver::FaultProxy proxy;
//   ASSERT_TRUE(proxy.start("127.0.0.1", server.port()));   // listens on Q, Q+1, Q+2
//   ... clients dial proxy.address() ...
//   proxy.cut();                                // every connection reset, now
//   proxy.refuse(std::chrono::seconds(3));      // cut, then connections refused for 3 s
//   proxy.blackhole(std::chrono::seconds(15));  // no byte passes either way for 15 s
//   proxy.cutNextData(3, 40);                   // the next 3 data logins fail midway
//   proxy.cutAfter(1 << 20);                    // every connection reset after 1 MiB more
//   proxy.aim(other.port());                    // new connections go to another server
//
// Port Q + i forwards to the upstream's port + i. A blackhole is a path that drops every
// packet while neither end notices: connections stay open, what is sent waits (as in the
// kernel's buffers of a real path) and new connections are accepted but carry nothing,
// until the hole ends and it all flows again. The ports are chosen below the kernel's
// ephemeral range, so refusing for a while and listening again cannot lose them to an
// outgoing connection. One thread runs everything; every method may be called from any
// thread. Link the target ktserver_core.
#ifndef KTSERVER_FAULTPROXY_H
#define KTSERVER_FAULTPROXY_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ktserver {

class FaultProxy {
  public:
    FaultProxy();
    ~FaultProxy();  // stops
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Listens and forwards to upstreamHost:upstreamPort (+ 1, + 2). False (with the
    // reason in *error) when no ports can be had.
    bool start(const std::string& upstreamHost, std::uint16_t upstreamPort,
               std::string* error = nullptr);
    void stop();
    std::uint16_t port() const;   // Q
    std::string address() const;  // "127.0.0.1:Q"

    // Resets every connection through the proxy, now.
    void cut();
    // cut(), then refuses connections for `time` (nothing listens), then listens again.
    void refuse(std::chrono::milliseconds time);
    // Lets no byte through, either way, for `time`; see above.
    void blackhole(std::chrono::milliseconds time);
    // The next `count` connections to the data ports (Q + 1, Q + 2) are reset once
    // `afterBytes` bytes have come from their client: a path that fails mid-login.
    void cutNextData(int count, std::size_t afterBytes);
    // Resets every connection once `bytes` more have come from the clients, all ports
    // together (the server gets exactly that many): a path that fails in the middle of
    // a transfer, wherever its bytes are in the client's buffers. Then refuses
    // connections for `refuseFor`, as refuse() does.
    void cutAfter(std::size_t bytes,
                  std::chrono::milliseconds refuseFor = std::chrono::milliseconds(0));
    // Ends a refusal, a blackhole or the cuts to come, now.
    void heal();
    // New connections go to upstreamPort (+ 1, + 2) on the same host from now on; those
    // open stay where they are (cut() moves them all): a client sent to another server.
    void aim(std::uint16_t upstreamPort);
    // Connections passing through it now, for tests.
    std::size_t connections() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktserver

#endif
