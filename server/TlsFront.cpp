/*
 * Decides for each new connection whether it speaks TLS, opens its session, and sends queued
 * pieces through that session in records of bounded size. configure() comes first, since the
 * others work from the context, the TLS-only flag and the record cap it leaves behind. A
 * connection then goes through sniff(), open() when the kind is Tls, and write() for its output.
 * The gathering buffer is shared by all sessions, so its content counts only within one write()
 * call.
 */
#include "TlsFront.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace ktserver {

bool TlsFront::configure(const std::string& certFile, const std::string& keyFile, bool tlsOnly,
                         std::size_t recordBytes, std::string* error) {
    // The old certificate is dropped before anything is checked, so after a failure enabled() is
    // false.
    context_.reset();
    gathered_.clear();
    tlsOnly_ = tlsOnly;
    // 20000 is cut to 16384 and 100 stays 100; write() relies on the cap never exceeding the size
    // of gathered_.
    record_ = recordBytes > 0 ? std::min(recordBytes, kRecordBytes) : kRecordBytes;
    if (certFile.empty() != keyFile.empty()) {
        if (error) {
            *error = "TLS needs both a certificate and a key";
        }
        return false;
    }
    if (certFile.empty()) {
        if (tlsOnly) {
            if (error) {
                *error = "TLS only, but no certificate and key";
            }
            return false;
        }
        return true;
    }
    auto context = std::make_unique<TlsContext>();
    if (!context->load(certFile, keyFile, error)) {
        return false;
    }
    context_ = std::move(context);
    gathered_.resize(kRecordBytes);
    return true;
}

TlsFront::First TlsFront::sniff(int fd) const {
    First first;
    // MSG_PEEK leaves the byte in the socket, so whoever takes over the connection still reads its
    // input from the start.
    const ssize_t n = ::recv(fd, &first.byte, 1, MSG_PEEK);
    if (n == 0) {
        first.kind = First::Closed;
    } else if (n < 0) {
        first.error = errno;
        first.kind = first.error == EWOULDBLOCK || first.error == EAGAIN || first.error == EINTR
                         ? First::Wait
                         : First::Failed;
    } else if (first.byte == kTlsHandshakeByte) {
        first.kind = First::Tls;
    } else {
        first.kind = tlsOnly_ ? First::NotTls : First::Plain;
    }
    return first;
}

std::unique_ptr<TlsSession> TlsFront::open(int fd, std::string* why) const {
    if (!context_) {
        if (why) {
            *why = "no TLS certificate";
        }
        return nullptr;
    }
    return context_->accept(fd, why);
}

ssize_t TlsFront::write(TlsSession& session, const iovec* pieces, int count) {
    std::size_t total = 0;
    for (int p = 0; p < count; ++p) {
        total += pieces[p].iov_len;
    }
    std::size_t taken = 0;  // of all the pieces
    int piece = 0;
    std::size_t within = 0;  // of pieces[piece]
    while (piece < count) {
        // One record's plaintext: the head piece itself when it fills one, else gathered.
        const char* data = static_cast<const char*>(pieces[piece].iov_base) + within;
        std::size_t size = std::min(pieces[piece].iov_len - within, record_);
        // With a cap of 16384 and pieces of 100 and 20000 bytes, the first record gathers 100 +
        // 16284; the remaining 3716 belong to the last piece and go out uncopied.
        if (size < record_ && piece + 1 < count) {
            std::size_t gathered = 0;
            for (int p = piece; p < count && gathered < record_; ++p) {
                const std::size_t from = p == piece ? within : 0;
                const std::size_t n = std::min(pieces[p].iov_len - from, record_ - gathered);
                std::memcpy(gathered_.data() + gathered,
                            static_cast<const char*>(pieces[p].iov_base) + from, n);
                gathered += n;
            }
            data = gathered_.data();
            size = gathered;
        }
        const TlsSession::Result r = session.write(data, size, taken + size < total);
        if (r.bytes == 0) {
            // Bytes already taken are reported ahead of any error, or the caller would send them
            // twice.
            if (taken > 0) {
                return static_cast<ssize_t>(taken);  // the caller waits as for a full socket
            }
            const bool retry =
                r.io == TlsSession::Io::WantWrite || r.io == TlsSession::Io::WantRead;
            errno = retry ? EAGAIN : EPIPE;
            return -1;
        }
        taken += r.bytes;
        for (std::size_t left = r.bytes; left > 0 && piece < count;) {
            const std::size_t n = std::min(left, pieces[piece].iov_len - within);
            within += n;
            left -= n;
            if (within == pieces[piece].iov_len) {
                ++piece;
                within = 0;
            }
        }
    }
    return static_cast<ssize_t>(taken);
}

}  // namespace ktserver
