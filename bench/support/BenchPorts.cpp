/*
 * Draws random candidate ports and keeps the first that both binds and listens on 127.0.0.1. The
 * upper bound comes from the kernel's own setting, read afresh on each call, and a failure leaves
 * as text for the caller's message.
 */
#include "BenchPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace ktbench {

int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // Only the first of the file's two numbers is read; a missing file, or a value of 1024 or
    // less, gives 32768.
    return in >> low && low > 1024 ? low : 32768;
}

int listenLoopback(int backlog, int* port, std::string* why) {
    static thread_local std::mt19937 random(std::random_device{}());
    const int low = 10000;
    // With a range that starts at 32768 the candidates are 10000 to 32767. If it starts at 10001
    // or lower, the loop never runs and the reason set beforehand is returned.
    const int high = ephemeralLow() - 1;
    std::string reason = "no port below " + std::to_string(high + 1) + " to listen on";
    for (int attempt = 0; high > low && attempt < 200; ++attempt) {
        const int candidate = std::uniform_int_distribution<int>(low, high)(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            reason = std::string("socket: ") + std::strerror(errno);
            break;
        }
        // A port whose last connections are in TIME_WAIT is free to listen on again.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, backlog) == 0) {
            *port = candidate;
            return fd;
        }
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        reason =
            "cannot listen on 127.0.0.1:" + std::to_string(candidate) + ": " + std::strerror(error);
        if (error != EADDRINUSE) {
            break;  // not a taken port: another one fails alike
        }
    }
    if (why != nullptr) {
        *why = reason;
    }
    return -1;
}

}  // namespace ktbench
