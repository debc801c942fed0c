// Socket calls bounded in time. A command's whole exchange with the server (connect,
// login, request, response) runs under one deadline (KT_Deadline, set by the worker
// around each command): a peer that trickles one byte at a time cannot stretch it, as
// it could when only each system call was bounded. Outside a deadline scope each wait
// is bounded by the socket time-out of its direction.
//
// A call blocks in the socket (bounded by SO_SNDTIMEO / SO_RCVTIMEO) while that cannot
// outlast the deadline, and otherwise waits in poll() for what is left of it, then
// reads or writes without blocking. One wait never lasts longer than the socket
// time-out of its direction: a silent peer fails as soon as before.
#ifndef KTSDK_KT_SOCKETIO_H
#define KTSDK_KT_SOCKETIO_H

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <ace/SOCK_Stream.h>

#include "KT_Tuning.h"

// The deadline of the exchange the calling thread is running. Scopes nest; an inner one
// never extends an outer one.
class KT_Deadline {
  public:
    typedef std::chrono::steady_clock Clock;

    explicit KT_Deadline(Clock::time_point deadline) : outer_(current_), hadOuter_(active_) {
        current_ = hadOuter_ && outer_ < deadline ? outer_ : deadline;
        active_ = true;
    }
    ~KT_Deadline() {
        current_ = outer_;
        active_ = hadOuter_;
    }
    KT_Deadline(const KT_Deadline&) = delete;
    KT_Deadline& operator=(const KT_Deadline&) = delete;

    // The whole budget of one command: its send and its receive time-out.
    static Clock::duration commandBudget() {
        return std::chrono::milliseconds(KT_Tuning::sendTimeoutMsec.load() +
                                         KT_Tuning::recvTimeoutMsec.load());
    }
    // Milliseconds one wait may last: its socket time-out (fallbackMsec), and never past
    // the deadline; 0 once the deadline has passed.
    static int waitMsec(long fallbackMsec) {
        if (!active_) {
            return static_cast<int>(fallbackMsec);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(current_ - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        return static_cast<int>(left < fallbackMsec ? left : fallbackMsec);
    }

    // Whether a blocking call, bounded by the socket's own time-out of fallbackMsec,
    // cannot outlast the deadline: then it may block instead of polling first.
    static bool blockingFits(long fallbackMsec) {
        return !active_ || current_ - Clock::now() >= std::chrono::milliseconds(fallbackMsec);
    }

  private:
    Clock::time_point outer_;
    bool hadOuter_;
    static thread_local Clock::time_point current_;
    static thread_local bool active_;
};

inline thread_local KT_Deadline::Clock::time_point KT_Deadline::current_;
inline thread_local bool KT_Deadline::active_ = false;

namespace kt_socket {

// Waits until handle is ready for events; false (errno ETIMEDOUT) when the time is up.
inline bool waitReady(ACE_HANDLE handle, short events, long fallbackMsec) {
    for (;;) {
        const int msec = KT_Deadline::waitMsec(fallbackMsec);
        if (msec == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry = {handle, events, 0};
        const int ready = ::poll(&entry, 1, msec);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Writes the vector as far as it goes, waiting while the socket is full. Returns the
// bytes written: all of them, or fewer when the peer failed or the time ran out.
inline size_t sendVector(ACE_HANDLE handle, iovec* iov, int count) {
    size_t written = 0;
    while (count > 0) {
        msghdr message = {};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        // A peer that has gone must not raise SIGPIPE in the host process. One blocking
        // call (bounded by SO_SNDTIMEO) when it cannot outlast the deadline.
        const bool block = KT_Deadline::blockingFits(KT_Tuning::sendTimeoutMsec.load());
        const ssize_t sent = ::sendmsg(handle, &message, MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT));
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !block &&
                waitReady(handle, POLLOUT, KT_Tuning::sendTimeoutMsec.load())) {
                continue;
            }
            return written;
        }
        written += static_cast<size_t>(sent);
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return written;
}

// All len bytes, or -1.
inline ssize_t sendAll(ACE_SOCK_Stream& stream, const char* data, size_t len) {
    iovec one = {const_cast<char*>(data), len};
    return sendVector(stream.get_handle(), &one, len == 0 ? 0 : 1) == len
               ? static_cast<ssize_t>(len)
               : -1;
}

// What one read returns once bytes are there: the byte count, 0 on close, -1 on a
// failure or when the time ran out.
inline ssize_t recvSome(ACE_SOCK_Stream& stream, char* data, size_t len) {
    for (;;) {
        // One blocking call (bounded by SO_RCVTIMEO) when it cannot outlast the deadline.
        const bool block = KT_Deadline::blockingFits(KT_Tuning::recvTimeoutMsec.load());
        const ssize_t n = ::recv(stream.get_handle(), data, len, block ? 0 : MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        // A blocking call that timed out has waited its whole time-out already.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || block ||
            !waitReady(stream.get_handle(), POLLIN, KT_Tuning::recvTimeoutMsec.load())) {
            return -1;
        }
    }
}

// Exactly len bytes, or -1 (closed, failed or timed out first).
inline ssize_t recvExact(ACE_SOCK_Stream& stream, char* data, size_t len) {
    for (size_t done = 0; done < len;) {
        const ssize_t n = recvSome(stream, data + done, len - done);
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

}  // namespace kt_socket

#endif
