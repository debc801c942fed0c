#include "Listeners.h"

#include <cerrno>
#include <cstring>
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
        return false;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
        why = "cannot listen on " + address_ + ":" + service + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        freeaddrinfo(found);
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
    // With port 0 the kernel picks P; P + 1 and P + 2 may be taken, so try again.
    const int attempts = port == 0 ? 100 : 1;
    std::string why = "no free port triple";
    // A P whose neighbours were taken stays bound until the end: closed, the kernel would
    // hand out the same P again, next to the same taken ports (a client's recent
    // connection from P + 1, say, in TIME_WAIT).
    std::vector<int> refused;
    const auto release = [&refused] {
        for (const int fd : refused) {
            ::close(fd);
        }
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!openOne(0, port, why)) {
            if (port != 0) {
                break;
            }
            continue;
        }
        std::uint16_t base = port;
        if (base == 0) {
            sockaddr_storage local{};
            socklen_t size = sizeof local;
            getsockname(fds_[0], reinterpret_cast<sockaddr*>(&local), &size);
            base =
                ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(local).sin_port);
        }
        if (base <= 65533 && openOne(1, static_cast<std::uint16_t>(base + 1), why) &&
            openOne(2, static_cast<std::uint16_t>(base + 2), why)) {
            port_ = base;
            release();
            return true;
        }
        if (base > 65533) {
            why = "no ports above " + std::to_string(base);
        }
        if (port == 0) {
            refused.push_back(fds_[0]);
            fds_[0] = -1;
        }
        closeAll();
    }
    release();
    closeAll();
    if (error) {
        *error = why;
    }
    return false;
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
