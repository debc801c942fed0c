/*
 * Splits relayed traffic into whole units so that a fault lands on an exact file block. The accept
 * thread pairs each client socket with a server socket in a shared Connection and starts two
 * pass() threads. Each of them rebuilds units from its stream, hands them to onUnit(), which
 * counts blocks and applies the user's Rules, and then sends them on. The fault methods edit Rules
 * or cut sockets under mutex_, and changed_ wakes those waiting on a count or a hold. A cut shuts
 * sockets down; descriptors close when the last reference to the Connection goes.
 */
#include "transfer/FaultRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "REDO_Message.h"
#include "support/EventLog.h"

namespace kttest {

namespace {

// Gives a connected blocking socket that the caller must close, or -1 with nothing left open.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because one send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return, where SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the higher
// bytes. Bytes 0, 0, 1, 2 give 258.
std::uint32_t big32(const char* p) {
    return (std::uint32_t(static_cast<unsigned char>(p[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(p[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(p[2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(p[3]));
}

}  // namespace

// Held by both direction threads and by connections_. Closing in the destructor means no
// descriptor number can be reused while a thread still polls it.
struct FaultRelay::Connection {
    Port port = Control;
    int fds[2] = {-1, -1};  // indexed by the side bytes are read from: client, server
    std::string user;       // from the login, once read
    bool cut = false;
    int open = 2;  // direction threads still running

    ~Connection() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

FaultRelay::FaultRelay(std::uint16_t serverPort) : serverPort_(serverPort) {}

FaultRelay::~FaultRelay() {
    stop();
}

bool FaultRelay::start(std::string* why) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0 || !listeners_.open("127.0.0.1", 0, 0, why)) {
        return false;
    }
    acceptor_ = std::thread(&FaultRelay::acceptLoop, this);
    return true;
}

std::string FaultRelay::address() const {
    return "127.0.0.1:" + std::to_string(listeners_.port());
}

void FaultRelay::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call, or one without a pipe from start(), ends here.
        if (stopping_ || stopPipe_[1] < 0) {
            return;
        }
        stopping_ = true;
        for (const std::shared_ptr<Connection>& conn : connections_) {
            cutLocked(*conn);
        }
        rules_.clear();
    }
    changed_.notify_all();
    // The byte is never read, so the pipe stays readable and wakes every thread that polls it, now
    // or later.
    const char byte = 0;
    (void)::write(stopPipe_[1], &byte, 1);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    // Joined without the lock, since pass() takes mutex_ on its way out. The acceptor is already
    // gone, so nobody adds to threads_ any more.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    listeners_.closeAll();
    for (int& fd : stopPipe_) {
        ::close(fd);
        fd = -1;
    }
}

void FaultRelay::acceptLoop() {
    for (;;) {
        // The index of an entry is also the port offset, 0 to 2; the stop pipe comes last.
        pollfd entries[4] = {{listeners_.fd(0), POLLIN, 0},
                             {listeners_.fd(1), POLLIN, 0},
                             {listeners_.fd(2), POLLIN, 0},
                             {stopPipe_[0], POLLIN, 0}};
        if (::poll(entries, 4, -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[3].revents != 0) {
            return;
        }
        for (int port = 0; port < 3; ++port) {
            if ((entries[port].revents & POLLIN) == 0) {
                continue;
            }
            const ktserver::Listeners::Accepted accepted = listeners_.accept(port);
            if (accepted.kind != ktserver::Listeners::Accepted::Socket) {
                continue;
            }
            // The client socket is made blocking: sendAll() would take the EAGAIN of a full
            // non-blocking socket for a failure.
            const int client = accepted.fd;
            ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL, 0) & ~O_NONBLOCK);
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int server = connectTo(static_cast<std::uint16_t>(serverPort_ + port));
            auto conn = std::make_shared<Connection>();
            conn->port = static_cast<Port>(port);
            // The client sits at ToServer because bytes going to the server are read from it.
            conn->fds[ToServer] = client;
            conn->fds[ToClient] = server;
            if (server < 0) {
                continue;  // closed with conn
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // stop() sets the flag under this same lock, so a connection is either listed in time
            // to be cut there or dropped here.
            if (stopping_) {
                return;
            }
            connections_.push_back(conn);
            threads_.emplace_back(&FaultRelay::pass, this, conn, ToServer);
            threads_.emplace_back(&FaultRelay::pass, this, conn, ToClient);
        }
    }
}

// The caller holds mutex_. The shutdown wakes a poll, recv or send in both threads, but a thread
// in waitWhileHeld() needs changed_ to be notified as well.
void FaultRelay::cutLocked(Connection& conn) {
    if (!conn.cut) {
        conn.cut = true;
        for (int fd : conn.fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

// Blocks the calling thread while the user is held; false means the connection was cut or the
// relay is stopping, and the unit must not be sent.
bool FaultRelay::waitWhileHeld(Connection& conn) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        if (conn.cut || stopping_) {
            return true;
        }
        auto it = rules_.find(conn.user);
        return it == rules_.end() || !it->second.held;
    });
    return !conn.cut && !stopping_;
}

bool FaultRelay::onUnit(Connection& conn, Direction direction, std::string& unit, bool frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first text towards the server names the user: "ann||member||host" after the 4-byte
    // length gives "ann". A banished user's login is not passed on.
    if (!frame && direction == ToServer && conn.user.empty()) {
        // The login: "userId||role||serverAddr".
        const std::string text = unit.substr(4);
        conn.user = text.substr(0, text.find("||"));
        if (rules_[conn.user].banished) {
            return false;
        }
    }
    if (!frame || conn.port != File || unit.size() < 16) {
        return true;
    }
    const int type = static_cast<int>(big32(unit.data() + 8));
    if (type != MT_FILE_BLOCK) {
        return true;
    }
    Rules& r = rules_[conn.user];
    // Content follows the 16-byte header and two parts whose lengths are in bytes 12 and 13:
    // lengths 5 and 3 put it at 24.
    const std::size_t content =
        16 + static_cast<unsigned char>(unit[12]) + static_cast<unsigned char>(unit[13]);
    // A block too short to hold the chosen byte leaves the fault armed for a later one. With
    // content at 24 and corruptAt 10, byte 34 is inverted.
    if (direction == ToClient && r.corruptAt >= 0 &&
        content + static_cast<std::size_t>(r.corruptAt) < unit.size()) {
        unit[content + static_cast<std::size_t>(r.corruptAt)] ^= static_cast<char>(0xff);
        r.corruptAt = -1;
    }
    // Counted before it is sent, so a count may include a block that is then held or dropped.
    ++r.blocks[direction];
    changed_.notify_all();
    // With 2 blocks counted and `after` 3, cutAt is 5: the fifth block triggers the cut and is
    // itself dropped. It is disarmed first, so a new connection is not cut again.
    if (r.cutAt[direction] >= 0 &&
        r.blocks[direction] >= static_cast<std::size_t>(r.cutAt[direction])) {
        r.cutAt[direction] = -1;
        for (const std::shared_ptr<Connection>& other : connections_) {
            if (other->user == conn.user && (other->port == File || r.cutAll[direction])) {
                cutLocked(*other);
            }
        }
        return false;
    }
    // Here the test is "greater than": with holdAt 5, five blocks pass and the sixth is counted
    // but waits in waitWhileHeld().
    if (direction == ToClient && r.holdAt >= 0 &&
        r.blocks[direction] > static_cast<std::size_t>(r.holdAt)) {
        r.holdAt = -1;
        r.held = true;
    }
    return true;
}

void FaultRelay::pass(std::shared_ptr<Connection> conn, Direction direction) {
    const int from = conn->fds[direction];
    const int to = conn->fds[1 - direction];
    // Handshake texts before the frames: login and answer (and the join on a data port),
    // or challenge and verdict (and the join's verdict).
    int texts = conn->port == Control ? 2 : 3;
    std::string pending;
    char buffer[64 * 1024];
    bool ok = true;
    while (ok) {
        pollfd entries[2] = {{from, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (entries[1].revents != 0) {
            break;
        }
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // Every whole unit goes on; a part waits for the rest.
        for (;;) {
            std::size_t size = 0;
            if (texts > 0) {
                if (pending.size() < 4) {
                    break;
                }
                // A text's length leaves out its own 4 bytes, so 20 means a unit of 24; a frame's
                // size, read below, covers its header too.
                size = 4 + big32(pending.data());
            } else {
                if (pending.size() < 16) {
                    break;
                }
                size = big32(pending.data() + 4);
                if (size < 16) {
                    size = pending.size();  // garbage: passed on as it is
                }
            }
            if (pending.size() < size) {
                break;
            }
            std::string unit = pending.substr(0, size);
            pending.erase(0, size);
            const bool frame = texts == 0;
            if (!frame) {
                --texts;
            }
            const bool holdable = direction == ToClient && conn->port == File;
            // The order matters: onUnit() may start the hold that waitWhileHeld() then obeys,
            // before anything is sent.
            if (!onUnit(*conn, direction, unit, frame) || (holdable && !waitWhileHeld(*conn)) ||
                !sendAll(to, unit.data(), unit.size())) {
                ok = false;
                break;
            }
        }
    }
    // The first thread to end cuts both sockets, which makes the other end too; the second takes
    // the connection off the list.
    std::lock_guard<std::mutex> lock(mutex_);
    cutLocked(*conn);
    if (--conn->open == 0) {
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->get() == conn.get()) {
                connections_.erase(it);
                break;
            }
        }
    }
    changed_.notify_all();
}

std::size_t FaultRelay::blocks(const std::string& user, Direction direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_[user].blocks[direction];
}

// n is a total since the relay started, not a number of further blocks.
bool FaultRelay::waitBlocks(const std::string& user, Direction direction, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return rules_[user].blocks[direction] >= n; });
}

void FaultRelay::corruptNextBlock(const std::string& user, std::size_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[user].corruptAt = static_cast<long>(at);
}

void FaultRelay::cutAfterBlocks(const std::string& user, Direction direction, std::size_t after,
                                bool everything) {
    std::lock_guard<std::mutex> lock(mutex_);
    Rules& r = rules_[user];
    r.cutAt[direction] = static_cast<long>(r.blocks[direction] + after);
    r.cutAll[direction] = everything;
}

void FaultRelay::holdAfterBlocks(const std::string& user, std::size_t after) {
    std::lock_guard<std::mutex> lock(mutex_);
    Rules& r = rules_[user];
    r.holdAt = static_cast<long>(r.blocks[ToClient] + after);
}

// Also disarms a hold that has not been reached yet.
void FaultRelay::release(const std::string& user) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Rules& r = rules_[user];
        r.held = false;
        r.holdAt = -1;
    }
    changed_.notify_all();
}

void FaultRelay::banish(const std::string& user) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag and the cuts share one lock, so a login being read meanwhile either meets the
        // flag in onUnit() or has its connection cut here.
        rules_[user].banished = true;
        for (const std::shared_ptr<Connection>& conn : connections_) {
            if (conn->user == user) {
                cutLocked(*conn);
            }
        }
    }
    changed_.notify_all();
}

}  // namespace kttest
