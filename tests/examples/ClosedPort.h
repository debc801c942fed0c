// A loopback port that is bound but never listened on: a connection to it is refused, and
// no other program can take the port while this object holds it.
#ifndef KTSDK_TESTS_EXAMPLES_CLOSEDPORT_H
#define KTSDK_TESTS_EXAMPLES_CLOSEDPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class ClosedPort {
  public:
    ClosedPort() : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (sock_ >= 0 && ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        }
    }
    ~ClosedPort() {
        if (sock_ >= 0) {
            ::close(sock_);
        }
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    // "127.0.0.1:P"; empty when no port could be had.
    const std::string& address() const { return address_; }

  private:
    const int sock_;
    std::string address_;
};

#endif
