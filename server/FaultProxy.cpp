/*
 * Relays TCP connections on three consecutive loopback ports to the matching ports of an upstream
 * and injects failures on request. Callers' threads only record a wish under mutex_ and write to
 * an eventfd; one loop thread picks the wishes up, then polls the listeners and both sockets of
 * each pair. Accepted clients become a Pair, whose bytes pass through one small buffer per
 * direction. start() must set up the ports and the eventfd before it launches the thread, and
 * stop() joins the thread before it touches what the loop owns.
 */
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ktserver {

namespace {

using Clock = std::chrono::steady_clock;

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
    // Falls back to 32768, the usual Linux default, when the file cannot be read or its first
    // number is 1024 or less.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 1024 ? low : 32768;
}

// Returns a listening socket bound to loopback, or -1 with nothing left open. It is non-blocking
// because acceptFrom() calls accept until it fails, which would otherwise hang the only loop
// thread.
int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset: the peer sees ECONNRESET, as when a path or a NAT drops the flow.
void reset(int fd) {
    // Callers pass -1 for a socket they never got, so they need not test for it.
    if (fd < 0) {
        return;
    }
    // Lingering switched on with a zero timeout turns close() into a reset and discards what the
    // kernel has not sent yet; a plain close would end the connection in an orderly way.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// One direction's bytes not yet written.
struct Pending {
    // Bytes before `at` are already written. With 1000 bytes held and 600 sent, `at` is 600 and
    // size() gives 400.
    std::vector<char> bytes;
    size_t at = 0;
    size_t size() const { return bytes.size() - at; }
};

// One client connection and its connection to the upstream. Nothing closes the two sockets on
// destruction, so both must go through reset() before a Pair leaves the list.
struct Pair {
    int client = -1;
    int upstream = -1;
    bool upstreamReady = false;  // its connect has finished
    long cutAfter = -1;          // resets once this many bytes came from the client
    // Client bytes counted towards cutAfter; it stays 0 for pairs that have no cut set.
    size_t passed = 0;
    Pending toUpstream;
    Pending toClient;
};

}  // namespace

class FaultProxy::Impl {
  public:
    // Destroying a std::thread that is still joinable terminates the process, so the loop has to
    // be joined first.
    ~Impl() { stop(); }

    // Restarts cleanly if already running, since stop() sets port_ back to 0 and the search below
    // runs only while it is 0. Only numeric IPv4 hosts are accepted; no name is looked up.
    bool start(const std::string& host, std::uint16_t upstreamPort, std::string* error) {
        stop();
        sockaddr_in up{};
        up.sin_family = AF_INET;
        if (::inet_pton(AF_INET, host.c_str(), &up.sin_addr) != 1) {
            if (error) {
                *error = "not a numeric IPv4 address: " + host;
            }
            return false;
        }
        upstream_ = up;
        upstreamPort_ = upstreamPort;
        std::mt19937 random(std::random_device{}());
        const int low = 10000;
        // Leaves room for the two ports above the base: with 32768 the base is at most 32765, so
        // the triple ends at 32767.
        const int high = ephemeralLow() - 3;
        // The three ports must be consecutive, so a base counts only if all three can be bound.
        // Any failure releases those already taken and draws another base, up to 200 times.
        for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
            const auto base = static_cast<std::uint16_t>(
                high > low ? std::uniform_int_distribution<int>(low, high)(random) : low);
            int fds[3] = {-1, -1, -1};
            bool all = true;
            for (int i = 0; i < 3 && all; ++i) {
                fds[i] = listenOn(static_cast<std::uint16_t>(base + i));
                all = fds[i] >= 0;
            }
            if (all) {
                port_ = base;
                std::copy(fds, fds + 3, listeners_);
            } else {
                // Entries after the one that failed are still -1 from the initialisation and are
                // skipped.
                for (int fd : fds) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
        if (port_ == 0) {
            if (error) {
                *error = "no free port triple below the ephemeral range";
            }
            return false;
        }
        // The thread comes last: loop() uses wake_, port_ and listeners_ without a lock, and would
        // return at once if running_ were still false.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        running_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    // Does nothing unless started, so repeated calls and the destructor can share it.
    void stop() {
        if (!running_) {
            return;
        }
        // The flag must change before the poke, or the loop could wake, still see true and go back
        // to sleep in a poll without a timeout, leaving join() waiting.
        running_ = false;
        poke();
        thread_.join();
        for (int i = 0; i < 3; ++i) {
            if (listeners_[i] >= 0) {
                ::close(listeners_[i]);
                listeners_[i] = -1;
            }
            paused_[i] = false;
        }
        // With the thread joined, nobody else uses pairs_, so no lock is needed here.
        for (Pair& pair : pairs_) {
            reset(pair.client);
            reset(pair.upstream);
        }
        pairs_.clear();
        ::close(wake_);
        wake_ = -1;
        port_ = 0;
    }

    std::uint16_t port() const { return port_; }

    void cut() {
        std::lock_guard<std::mutex> lock(mutex_);
        cutRequested_ = true;
        poke();
    }

    // The cut and the refusal are recorded under one lock, so the loop takes both in the same
    // round and stops listening before it can accept a client that reconnects.
    void refuse(std::chrono::milliseconds time) {
        std::lock_guard<std::mutex> lock(mutex_);
        cutRequested_ = true;
        refuseUntil_ = Clock::now() + time;
        poke();
    }

    // The poke matters: the loop may be asleep in a poll that still asks for data, and must build
    // a new set of events.
    void blackhole(std::chrono::milliseconds time) {
        std::lock_guard<std::mutex> lock(mutex_);
        holeUntil_ = Clock::now() + time;
        poke();
    }

    // No poke is needed, because acceptFrom() reads these values when a connection arrives.
    void cutNextData(int count, std::size_t afterBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        nextCuts_ = count;
        nextCutAfter_ = afterBytes;
    }

    // Returns once the loop counts: every byte a client sends after it is counted.
    void cutAfter(std::size_t bytes, std::chrono::milliseconds refuseFor) {
        std::unique_lock<std::mutex> lock(mutex_);
        armBytes_ = static_cast<long>(bytes);
        armRefuse_ = refuseFor;
        armChanged_ = true;
        poke();
        // Waiting releases mutex_, which the loop needs to copy the request and clear armChanged_.
        // The wait is limited to ten seconds and ends at once if the loop is not running.
        armTaken_.wait_for(lock, std::chrono::seconds(10),
                           [this] { return !armChanged_ || !running_; });
    }

    // A default time_point lies in the past for the loop, so both periods count as over. The poke
    // cuts short a poll that is sleeping until the old end time.
    void heal() {
        std::lock_guard<std::mutex> lock(mutex_);
        nextCuts_ = 0;
        armBytes_ = -1;
        armChanged_ = true;
        refuseUntil_ = Clock::time_point();
        holeUntil_ = Clock::time_point();
        poke();
    }

    std::size_t connections() const { return count_.load(); }
    void aim(std::uint16_t upstreamPort) { upstreamPort_ = upstreamPort; }

  private:
    // Wakes the loop from poll. The eventfd adds writes up, so several pokes before the loop runs
    // merge into one wake. The result can be ignored: a full counter refuses the write but is
    // already readable.
    void poke() {
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            const ssize_t n = ::write(wake_, &one, sizeof one);
            (void)n;
        }
    }

    // Each round takes over the callers' requests, applies cuts and listening state, polls,
    // accepts, moves data, and finally drops finished pairs.
    void loop() {
        while (running_) {
            bool cut = false;
            Clock::time_point refuseUntil;
            Clock::time_point holeUntil;
            {
                // Copies the shared state so that the lock is not held during poll, where it would
                // block every caller.
                std::lock_guard<std::mutex> lock(mutex_);
                cut = cutRequested_;
                cutRequested_ = false;
                refuseUntil = refuseUntil_;
                holeUntil = holeUntil_;
                // The budget is replaced only on a new request; copying armBytes_ each round would
                // undo the counting down done in serve().
                if (armChanged_) {
                    budget_ = armBytes_;
                    budgetRefuse_ = armRefuse_;
                    armChanged_ = false;
                    armTaken_.notify_all();
                }
            }
            const Clock::time_point now = Clock::now();
            if (cut) {
                for (Pair& pair : pairs_) {
                    reset(pair.client);
                    reset(pair.upstream);
                }
                pairs_.clear();
            }
            const bool refusing = now < refuseUntil;
            const bool hole = now < holeUntil;
            setListening(!refusing);
            // Updated once per round, so connections() reports the number as of the latest round's
            // start.
            count_ = pairs_.size();

            std::vector<pollfd> fds;
            // Slot 0 is the eventfd, the active listeners follow, and from `first` on each pair
            // takes two slots, client then upstream, in list order. The handling after poll relies
            // on this layout.
            fds.push_back({wake_, POLLIN, 0});
            for (int i = 0; i < 3; ++i) {
                if (listeners_[i] >= 0 && !paused_[i]) {
                    fds.push_back({listeners_[i], POLLIN, 0});
                }
            }
            const size_t first = fds.size();
            for (const Pair& pair : pairs_) {
                // Reading is requested only while that direction's buffer is empty. A slow
                // receiver therefore holds back the sender through the kernel's buffers, and at
                // most one read of 65536 bytes is held per direction. During a hole both masks
                // stay 0 for connected pairs.
                short client = 0;
                short upstream = 0;
                if (!pair.upstreamReady) {
                    // Until the connect finishes only its outcome matters; the client's first
                    // bytes wait in the kernel.
                    upstream = POLLOUT;
                } else if (!hole) {
                    client = static_cast<short>((pair.toUpstream.size() == 0 ? POLLIN : 0) |
                                                (pair.toClient.size() > 0 ? POLLOUT : 0));
                    upstream = static_cast<short>((pair.toClient.size() == 0 ? POLLIN : 0) |
                                                  (pair.toUpstream.size() > 0 ? POLLOUT : 0));
                }
                fds.push_back({pair.client, client, 0});
                fds.push_back({pair.upstream, upstream, 0});
            }
            // Sleeps without limit unless a refusal or hole is running, then until the earlier of
            // the two ends.
            int timeout = -1;
            for (Clock::time_point until : {refuseUntil, holeUntil}) {
                if (now < until) {
                    // The cast rounds down, so one millisecond is added: with 0.4 ms left the
                    // timeout is 1, not 0, which would make the loop spin until the end time.
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() +
                        1;
                    timeout = timeout < 0 ? static_cast<int>(ms)
                                          : std::min(timeout, static_cast<int>(ms));
                }
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                return;
            }
            // Reading sets the eventfd's counter back to 0; otherwise every later poll would
            // return immediately.
            if (fds[0].revents != 0) {
                std::uint64_t n = 0;
                const ssize_t r = ::read(wake_, &n, sizeof n);
                (void)r;
            }
            for (size_t i = 1; i < first; ++i) {
                if (fds[i].revents & POLLIN) {
                    acceptFrom(fds[i].fd);
                }
            }
            // pairs_ is a list: the pairs accepted above come after the polled ones.
            auto pair = pairs_.begin();
            for (size_t i = first; i + 1 < fds.size(); i += 2, ++pair) {
                if (!serve(*pair, fds[i].revents, fds[i + 1].revents)) {
                    reset(pair->client);
                    reset(pair->upstream);
                    // Only marked here and removed after the loop: erasing now would invalidate
                    // the iterator that advances in step with the poll slots.
                    pair->client = pair->upstream = -1;
                }
            }
            pairs_.remove_if([](const Pair& p) { return p.client < 0; });
            // Waits until all pairs have been served, because clearing the list inside serve()
            // would pull it from under the iteration above.
            if (budgetSpent_) {
                budgetSpent_ = false;
                if (budgetRefuse_.count() > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The next round reads this before it polls or accepts, so clients that come
                    // back meet the refusal.
                    refuseUntil_ = Clock::now() + budgetRefuse_;
                }
                for (Pair& p : pairs_) {
                    reset(p.client);
                    reset(p.upstream);
                }
                pairs_.clear();
            }
        }
    }

    // While refusing, each listener stays bound but stops listening, and lets no other
    // socket bind its port meanwhile: a server that another test starts then could take
    // the port, and the clients would come back to the wrong server.
    void setListening(bool on) {
        // Called every round, but acts only where a listener's state differs from the wanted one.
        for (int i = 0; i < 3; ++i) {
            const auto port = static_cast<std::uint16_t>(port_ + i);
            if (on && listeners_[i] >= 0 && paused_[i]) {
                if (::listen(listeners_[i], 512) != 0) {
                    ::close(listeners_[i]);
                    listeners_[i] = -1;
                }
                paused_[i] = false;
            }
            // Also covers a listener that was closed because pausing or resuming failed; while it
            // stays -1, each round that should listen tries again.
            if (on && listeners_[i] < 0) {
                listeners_[i] = listenOn(port);
            } else if (!on && listeners_[i] >= 0 && !paused_[i]) {
                // Linux lets sockets share a port if all have SO_REUSEADDR and none is listening.
                // Shutdown ends the listening, so the option has to go first to keep the port
                // exclusive.
                int zero = 0;
                ::setsockopt(listeners_[i], SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
                // On Linux this takes the socket out of the listening state but leaves it bound,
                // so new connections are refused.
                if (::shutdown(listeners_[i], SHUT_RD) == 0) {
                    paused_[i] = true;
                } else {
                    ::close(listeners_[i]);
                    listeners_[i] = -1;
                }
            }
        }
    }

    // The listener's position gives the port offset: a client on port_ + 2 goes to upstreamPort_ +
    // 2.
    void acceptFrom(int listener) {
        int index = 0;
        while (index < 3 && listeners_[index] != listener) {
            ++index;
        }
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to = upstream_;
            to.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_ + index));
            // Passes small writes on at once instead of letting the kernel hold them back to merge
            // them.
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (upstream >= 0) {
                ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // A non-blocking connect normally reports EINPROGRESS; serve() learns the outcome
            // later. Any other error resets the client.
            if (upstream < 0 ||
                (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                 errno != EINPROGRESS)) {
                reset(client);
                reset(upstream);
                continue;
            }
            Pair pair;
            pair.client = client;
            pair.upstream = upstream;
            // Only the second and third ports use up a planned cut; the first port's connections
            // pass untouched.
            if (index > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (nextCuts_ > 0) {
                    --nextCuts_;
                    pair.cutAfter = static_cast<long>(nextCutAfter_);
                }
            }
            pairs_.push_back(std::move(pair));
        }
    }

    // Moves what it can; false when the pair is finished (either side closed or failed).
    static bool move(int from, Pending& into) {
        char buffer[65536];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        // Replaces the old content, which loses nothing because loop() asks for POLLIN only when
        // this buffer is empty.
        into.bytes.assign(buffer, buffer + n);
        into.at = 0;
        return true;
    }

    // Writes until the buffer is empty or the socket is full. A full socket counts as success:
    // `at` keeps the position and POLLOUT brings the loop back for the rest.
    static bool flush(int to, Pending& out) {
        while (out.size() > 0) {
            const ssize_t n =
                ::send(to, out.bytes.data() + out.at, out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            out.at += static_cast<size_t>(n);
        }
        out.bytes.clear();
        out.at = 0;
        return true;
    }

    // Handles one pair's poll results; false tells loop() to reset both sockets.
    bool serve(Pair& pair, short client, short upstream) {
        if (budgetSpent_) {
            return true;  // reset with the others once this round ends
        }
        if (!pair.upstreamReady) {
            if (upstream & (POLLOUT | POLLERR | POLLHUP)) {
                // Being writable does not mean the connect worked, since a failed one wakes poll
                // too. SO_ERROR holds the real result, and an error there resets the client that
                // was already accepted.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(pair.upstream, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    return false;
                }
                pair.upstreamReady = true;
            }
            return true;
        }
        if ((client & POLLIN) && !move(pair.client, pair.toUpstream)) {
            return false;
        }
        if (pair.cutAfter >= 0 && (client & POLLIN)) {
            // Only what passes before the cut reaches the server.
            const size_t room = static_cast<size_t>(pair.cutAfter) - pair.passed;
            // With cutAfter 40, a first read of 30 sets passed to 30. If the next read brings 25,
            // room is 10, so the buffer is trimmed to 10 before it is sent and the pair ends.
            // passed never reaches cutAfter here, so the subtraction above cannot wrap.
            if (pair.toUpstream.size() >= room) {
                pair.toUpstream.bytes.resize(pair.toUpstream.at + room);
                flush(pair.upstream, pair.toUpstream);
                return false;
            }
            pair.passed += pair.toUpstream.size();
        }
        // The budget is shared by all pairs. From 100, a read of 60 on one leaves 40; a read of 70
        // on another is trimmed to 40 and trips the cut.
        if (budget_ >= 0 && (client & POLLIN)) {
            if (pair.toUpstream.size() >= static_cast<size_t>(budget_)) {
                pair.toUpstream.bytes.resize(pair.toUpstream.at + static_cast<size_t>(budget_));
                flush(pair.upstream, pair.toUpstream);
                budget_ = -1;
                budgetSpent_ = true;
                // True although this pair is finished: it is reset with the rest, and the flag
                // makes serve() skip the pairs still to come, so none forwards more.
                return true;
            }
            budget_ -= static_cast<long>(pair.toUpstream.size());
        }
        if ((upstream & POLLIN) && !move(pair.upstream, pair.toClient)) {
            return false;
        }
        if (((client | upstream) & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        // A hangup reported together with readable data does not end the pair yet, so the data
        // read above can still be passed on.
        if ((client & POLLHUP) && !(client & POLLIN)) {
            return false;
        }
        if ((upstream & POLLHUP) && !(upstream & POLLIN)) {
            return false;
        }
        // Tries to send straight after reading, so POLLOUT is needed only for what a full socket
        // leaves over.
        return flush(pair.upstream, pair.toUpstream) && flush(pair.client, pair.toClient);
    }

    // Supplies the host address; acceptFrom() fills in the port for each connection.
    sockaddr_in upstream_{};
    std::atomic<std::uint16_t> upstreamPort_{0};  // aim() changes it from any thread
    std::uint16_t port_ = 0;
    // Entry i belongs to port_ + i; -1 means no socket is open for it.
    int listeners_[3] = {-1, -1, -1};
    bool paused_[3] = {false, false, false};  // bound, not listening
    int wake_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::list<Pair> pairs_;     // the loop thread's
    long budget_ = -1;          // the loop thread's: client bytes until every pair is reset
    bool budgetSpent_ = false;  // the loop thread's: reset every pair after this round
    std::chrono::milliseconds budgetRefuse_{0};  // the loop thread's: then refuse this long
    std::atomic<std::size_t> count_{0};

    // Guards the request fields declared below it, which callers write and the loop thread reads.
    std::mutex mutex_;
    bool cutRequested_ = false;
    Clock::time_point refuseUntil_;
    Clock::time_point holeUntil_;
    int nextCuts_ = 0;
    std::size_t nextCutAfter_ = 0;
    long armBytes_ = -1;  // what cutAfter asked for (-1: nothing), once armChanged_
    std::chrono::milliseconds armRefuse_{0};
    bool armChanged_ = false;
    std::condition_variable armTaken_;
};

FaultProxy::FaultProxy() : impl_(new Impl) {}
// Defined here because unique_ptr needs the complete Impl to delete it; that deletion also stops
// the thread.
FaultProxy::~FaultProxy() = default;

bool FaultProxy::start(const std::string& upstreamHost, std::uint16_t upstreamPort,
                       std::string* error) {
    return impl_->start(upstreamHost, upstreamPort, error);
}

void FaultProxy::stop() {
    impl_->stop();
}

std::uint16_t FaultProxy::port() const {
    return impl_->port();
}

// The port part is 0 before a successful start() and after stop().
std::string FaultProxy::address() const {
    return "127.0.0.1:" + std::to_string(impl_->port());
}

void FaultProxy::cut() {
    impl_->cut();
}

void FaultProxy::refuse(std::chrono::milliseconds time) {
    impl_->refuse(time);
}

void FaultProxy::blackhole(std::chrono::milliseconds time) {
    impl_->blackhole(time);
}

void FaultProxy::cutNextData(int count, std::size_t afterBytes) {
    impl_->cutNextData(count, afterBytes);
}

void FaultProxy::cutAfter(std::size_t bytes, std::chrono::milliseconds refuseFor) {
    impl_->cutAfter(bytes, refuseFor);
}

void FaultProxy::heal() {
    impl_->heal();
}

void FaultProxy::aim(std::uint16_t upstreamPort) {
    impl_->aim(upstreamPort);
}

std::size_t FaultProxy::connections() const {
    return impl_->connections();
}

}  // namespace ktserver
