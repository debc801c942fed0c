#include "Listeners.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktserver {

namespace {

// Large enough that a crowd logging in at once is not dropped by the kernel; it caps
// this at its own somaxconn.
constexpr int kBacklog = 4096;
// Triples tried for port 0.
constexpr int kTries = 200;

std::string peerText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

int openSpare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 1024 ? low : 32768;
}

}  // namespace

Listeners::Listeners() : spare_(openSpare()) {}

Listeners::~Listeners() {
    closeAll();
    if (spare_ >= 0) {
        ::close(spare_);
    }
}

bool Listeners::openOne(int index, std::uint16_t port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address_.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        why = "cannot resolve address " + address_;
        errno = EINVAL;
        return false;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
        const int error = errno;
        why = "cannot listen on " + address_ + ":" + service + ": " + std::strerror(error);
        if (fd >= 0) {
            ::close(fd);
        }
        freeaddrinfo(found);
        errno = error;  // the caller tells a taken port from the rest
        return false;
    }
    freeaddrinfo(found);
    if (receiveBuffer_ > 0) {
        // Set on the listener so that accepted sockets start with it (the window scale is
        // fixed at the handshake).
        int size = receiveBuffer_;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    fds_[index] = fd;
    return true;
}

bool Listeners::open(const std::string& address, std::uint16_t port, int receiveBuffer,
                     std::string* error) {
    closeAll();
    address_ = address;
    receiveBuffer_ = receiveBuffer;
    std::string why = "no free port triple";
    if (port != 0) {
        if (openTriple(port, why)) {
            return true;
        }
    } else {
        // Below the range the kernel takes ports from for outgoing connections: a busy
        // machine's clients (thousands of them in TIME_WAIT) hold ports there, above all
        // the even ones, so that a triple found there is rarely whole.
        static thread_local std::mt19937 random(std::random_device{}());
        const int low = 10000;
        const int high = ephemeralLow() - 3;
        for (int attempt = 0; high > low && attempt < kTries; ++attempt) {
            const int base = std::uniform_int_distribution<int>(low, high)(random);
            if (openTriple(static_cast<std::uint16_t>(base), why)) {
                return true;
            }
            if (errno != EADDRINUSE) {
                closeAll();
                if (error) {
                    *error = why;
                }
                return false;  // not a taken port: another try finds the same
            }
        }
        // No room below that range (or none there at all): a P of the kernel's choice.
        if (openKernelsTriple(why)) {
            return true;
        }
    }
    closeAll();
    if (error) {
        *error = why;
    }
    return false;
}

bool Listeners::openKernelsTriple(std::string& why) {
    // A P whose neighbours were taken stays bound until the end: closed, the kernel would
    // hand out the same P again, next to the same taken ports.
    std::vector<int> refused;
    bool opened = false;
    for (int attempt = 0; attempt < kTries && !opened; ++attempt) {
        if (!openOne(0, 0, why)) {
            continue;
        }
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        getsockname(fds_[0], reinterpret_cast<sockaddr*>(&local), &size);
        const std::uint16_t base =
            ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(local).sin_port);
        opened = base <= 65533 && openOne(1, static_cast<std::uint16_t>(base + 1), why) &&
                 openOne(2, static_cast<std::uint16_t>(base + 2), why);
        if (opened) {
            port_ = base;
        } else {
            refused.push_back(fds_[0]);
            fds_[0] = -1;
            closeAll();
        }
    }
    for (const int fd : refused) {
        ::close(fd);
    }
    return opened;
}

bool Listeners::openTriple(std::uint16_t base, std::string& why) {
    if (base > 65533) {
        why = "no ports above " + std::to_string(base);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!openOne(i, static_cast<std::uint16_t>(base + i), why)) {
            const int saved = errno;
            closeAll();
            errno = saved;
            return false;
        }
    }
    port_ = base;
    return true;
}

bool Listeners::reopen(std::string* error) {
    for (int i = 0; i < 3; ++i) {
        std::string why;
        if (fds_[i] < 0 && !openOne(i, static_cast<std::uint16_t>(port_ + i), why)) {
            if (error) {
                *error = why;
            }
            return false;
        }
    }
    return true;
}

void Listeners::closeAll() {
    for (int& fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

Listeners::Accepted Listeners::accept(int index) {
    Accepted result;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(fds_[index], reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            result.kind = Accepted::Socket;
            result.fd = fd;
            result.peer = peerText(peer);
            return result;
        }
        const int error = errno;
        if (error == EWOULDBLOCK || error == EAGAIN) {
            return result;
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;
        }
        if ((error == EMFILE || error == ENFILE) && spare_ >= 0) {
            // Free the spare, take the newcomer off the backlog and close it, so it sees
            // a closed connection now rather than hanging in the queue.
            ::close(spare_);
            size = sizeof peer;
            const int refused =
                ::accept4(fds_[index], reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            const int refusedError = errno;
            if (refused >= 0) {
                ::close(refused);
            }
            spare_ = openSpare();
            if (refused < 0 && (refusedError == EWOULDBLOCK || refusedError == EAGAIN)) {
                return result;  // the kernel says EMFILE before it looks at the backlog
            }
            if (refused >= 0) {
                result.kind = Accepted::Refused;
                result.peer = peerText(peer);
                result.error = error;
                return result;
            }
        }
        result.kind = Accepted::Failed;
        result.error = error;
        return result;
    }
}

}  // namespace ktserver
