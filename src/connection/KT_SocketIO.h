// Whole writes and exact reads on a blocking socket whose send and receive time-outs
// (SO_SNDTIMEO, SO_RCVTIMEO) are set: each system call waits at most that long, so a
// stalled peer fails the call. ACE's send_n/recv_n would instead wait without bound
// when the time-out expires, and their timed forms cost extra system calls per call.
#ifndef KTSDK_KT_SOCKETIO_H
#define KTSDK_KT_SOCKETIO_H

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>

#include <ace/SOCK_Stream.h>

namespace kt_socket {

// All len bytes, or -1.
inline ssize_t sendAll(ACE_SOCK_Stream& stream, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        // A peer that has gone must not raise SIGPIPE in the host process.
        const ssize_t n = stream.send(data + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// What one recv returns (EINTR retried): the byte count, 0 on close, -1 on failure.
inline ssize_t recvSome(ACE_SOCK_Stream& stream, char* data, size_t len) {
    for (;;) {
        const ssize_t n = stream.recv(data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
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
