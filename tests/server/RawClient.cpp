#include "RawClient.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "KT_SocketBio.h"
#include "Wire.h"

namespace kttest {

namespace {

// Reads big-endian: bytes 00 00 01 2C give 300. The caller must ensure four bytes from `at`.
// Without the unsigned char casts, a byte of 0x80 or more could be sign-extended and spoil the
// higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Negative times become zero. 1500 ms becomes 1 s and 500000 microseconds.
ACE_Time_Value toTime(std::chrono::milliseconds ms) {
    const long count = ms.count() > 0 ? static_cast<long>(ms.count()) : 0;
    return ACE_Time_Value(count / 1000, (count % 1000) * 1000);
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One OpenSSL client session over the stream's socket, made non-blocking so that every
// step waits in poll(2) with the caller's deadline.
class RawClient::Tls {
  public:
    Tls(std::string caFile, std::size_t recordBytes)
        : caFile_(std::move(caFile)), recordBytes_(recordBytes) {}
    ~Tls() {
        end(false);
        SSL_CTX_free(ctx_);
    }

    // The context is made once and reused by later connections, while each connection gets a new
    // SSL object. A peer that closes during the handshake makes this return false with `error`
    // still empty.
    bool begin(int fd, Clock::time_point deadline) {
        end(false);
        error.clear();
        if (ctx_ == nullptr) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
            if (!caFile_.empty()) {
                SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
                if (SSL_CTX_load_verify_locations(ctx_, caFile_.c_str(), nullptr) != 1) {
                    error = "cannot load " + caFile_;
                    return false;
                }
            }
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fd_ = fd;
        ssl_ = SSL_new(ctx_);
        // A close_notify to a server that already closed fails with EPIPE: it must not end
        // the test program, which keeps SIGPIPE at its default.
        BIO* bio = kt_bio::socketBio(fd);
        // Passing one BIO for both directions hands over a single reference, which SSL_free
        // releases, so `end` does not free it separately.
        SSL_set_bio(ssl_, bio, bio);
        records = 0;
        SSL_set_msg_callback(ssl_, countRecords);
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        if (!caFile_.empty()) {
            SSL_set1_host(ssl_, "localhost");
        }
        return run([this] { return SSL_connect(ssl_); }, deadline) > 0;
    }

    // Must run while the socket is still open if `notify` is set. The shutdown is a single attempt
    // and does not wait for the peer's close_notify. Repeated calls do nothing more, since
    // SSL_free accepts null.
    void end(bool notify) {
        if (ssl_ != nullptr && notify) {
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }

    ssize_t read(char* buffer, std::size_t size, Clock::time_point deadline) {
        return run([&] { return SSL_read(ssl_, buffer, static_cast<int>(size)); }, deadline);
    }

    // Sends one SSL_write per piece: with 1000-byte records, 2500 bytes go as 1000, 1000 and 500.
    // `sent` and `n` stay fixed while `run` repeats a call, because OpenSSL expects a retry with
    // the same data. The result leaves out a piece the deadline cut off, though part of it may
    // have gone out.
    std::size_t write(const std::string& bytes, Clock::time_point deadline) {
        const std::size_t record = recordBytes_ > 0 ? recordBytes_ : 16 * 1024;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = static_cast<int>(std::min(record, bytes.size() - sent));
            if (run([&] { return SSL_write(ssl_, bytes.data() + sent, n); }, deadline) <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);  // no partial writes: a record is all or none
        }
        return sent;
    }

    // This only schedules the update, which goes out with a later write, and asks the peer to
    // change its keys too. It fails below TLS 1.3.
    bool keyUpdate() {
        return ssl_ != nullptr && SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1;
    }

    // Cleared only by `begin`, so the reason for a failed connect can still be read after the
    // connection is closed.
    std::string error;
    std::size_t records = 0;

  private:
    static void countRecords(int writing, int, int contentType, const void* buffer,
                             std::size_t length, SSL*, void* self) {
        // Every record's header is reported; 23 is application data (TLS 1.3 also wraps
        // its encrypted handshake messages in such records, before any frame).
        if (!writing && contentType == SSL3_RT_HEADER && length >= 1 &&
            static_cast<const unsigned char*>(buffer)[0] == SSL3_RT_APPLICATION_DATA) {
            ++static_cast<Tls*>(self)->records;
        }
    }

    // One OpenSSL call, repeated as the socket allows: > 0 done, 0 the peer closed, -1 a
    // time-out (errno ETIME) or a failure (in `error`).
    template <class Op>
    ssize_t run(Op op, Clock::time_point deadline) {
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so an old entry would make it
            // misjudge the call below.
            ERR_clear_error();
            const int r = op();
            if (r > 0) {
                return r;
            }
            const int e = SSL_get_error(ssl_, r);
            short events = 0;
            // The direction to wait for comes from OpenSSL, not from the operation: a read may
            // need to write first, and a write to read.
            if (e == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (e == SSL_ERROR_ZERO_RETURN ||
                       (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
                       ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // An end of stream without close_notify counts as closed too, as does a socket
                // error that left nothing in the error queue.
                return 0;
            } else {
                const char* reason = ERR_reason_error_string(ERR_peek_error());
                error = reason != nullptr ? reason : "TLS failed";
                // Differs from ETIME so that `waitClosed` can tell a broken session from a
                // time-out.
                errno = EPROTO;
                return -1;
            }
            // Rounded up, so 0.3 ms left still polls for 1 ms instead of giving up early. An
            // interrupted poll returns -1, not 0, and simply leads to another try under the same
            // deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, events, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
                errno = ETIME;
                return -1;
            }
        }
    }

    std::string caFile_;
    std::size_t recordBytes_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Borrowed from the stream, which closes it.
    int fd_ = -1;
};

RawClient::RawClient() = default;

// An ACE stream does not close its handle when destroyed, so it has to be closed here.
RawClient::~RawClient() {
    close();
}

// Takes effect at the next `connect` and stays on for later ones. A `recordBytes` of 0 means
// pieces of 16 KiB.
void RawClient::useTls(const std::string& caFile, std::size_t recordBytes) {
    tls_ = std::make_unique<Tls>(caFile, recordBytes);
}

bool RawClient::tls() const {
    return tls_ != nullptr;
}

const std::string& RawClient::tlsError() const {
    static const std::string none;
    return tls_ ? tls_->error : none;
}

bool RawClient::connect(std::uint16_t port) {
    close();
    ACE_INET_Addr addr(port, "127.0.0.1");
    ACE_SOCK_Connector connector;
    ACE_Time_Value timeout(5);
    if (connector.connect(stream_, addr, &timeout) == -1) {
        return false;
    }
    // Set before the handshake, because `close` releases the socket only when this is true.
    open_ = true;
    port_ = port;
    if (tls_ && !tls_->begin(stream_.get_handle(), Clock::now() + 10s)) {
        close();
        return false;
    }
    return true;
}

std::size_t RawClient::recordsReceived() const {
    return tls_ ? tls_->records : 0;
}

bool RawClient::requestKeyUpdate() {
    return open_ && tls_ && tls_->keyUpdate();
}

// The session ends before the socket closes, so a close_notify can still be sent. `tls_` itself is
// kept, leaving its error and record count readable and the client ready to reconnect.
void RawClient::close(bool notify) {
    if (open_) {
        if (tls_) {
            tls_->end(notify);
        }
        stream_.close();
        open_ = false;
    }
}

// Writes straight to the socket even when TLS is on, so the bytes then reach the server outside
// any TLS record.
bool RawClient::sendRaw(const std::string& bytes) {
    ACE_Time_Value timeout(10);
    size_t sent = 0;
    return open_ && stream_.send_n(bytes.data(), bytes.size(), &timeout, &sent) != -1 &&
           sent == bytes.size();
}

// Failure shows only as a count below the size of `bytes`, so callers compare the two.
std::size_t RawClient::sendAll(const std::string& bytes, std::chrono::milliseconds timeout) {
    if (!open_) {
        return 0;
    }
    if (tls_) {
        return tls_->write(bytes, Clock::now() + timeout);
    }
    const ACE_Time_Value limit = toTime(timeout);
    size_t sent = 0;
    stream_.send_n(bytes.data(), bytes.size(), &limit, &sent);
    return sent;
}

// Returns a positive count, 0 when the peer closed, or -1 with errno set, ETIME for a time-out.
// Callers check `open_` first.
ssize_t RawClient::recvSome(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    if (tls_) {
        return tls_->read(buffer, size, Clock::now() + timeout);
    }
    const ACE_Time_Value wait = toTime(timeout);
    return stream_.recv(buffer, size, &wait);
}

bool RawClient::send(const std::string& bytes) {
    return sendAll(bytes, 10s) == bytes.size();
}

std::size_t RawClient::sendSome(const std::string& bytes, std::chrono::milliseconds timeout) {
    return sendAll(bytes, timeout);
}

bool RawClient::sendText(const std::string& text) {
    return send(ktserver::textMessage(text));
}

// One deadline covers all the reads. With `n` 0 an open client returns an empty string at once,
// which a frame without a body relies on.
std::optional<std::string> RawClient::recvExact(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    std::vector<char> buffer(64 * 1024);
    while (open_ && out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Never asks for more than is missing, so the next message stays unread: for 100000 bytes,
        // a full first read of 65536 leaves at most 34464 to request.
        const ssize_t got = recvSome(buffer.data(), std::min(buffer.size(), n - out.size()), left);
        if (got <= 0) {
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return open_ ? std::optional<std::string>(out) : std::nullopt;
}

std::optional<std::string> RawClient::recvText(std::chrono::milliseconds timeout) {
    const auto length = recvExact(4, timeout);
    if (!length) {
        return std::nullopt;
    }
    const std::uint32_t n = be32(*length, 0);
    // The length is checked before anything of that size is read. The timeout applies to prefix
    // and text separately, so the whole call may take twice as long.
    if (n > ktserver::kMaxHandshakeText) {
        return std::nullopt;
    }
    return recvExact(n, timeout);
}

std::optional<RawFrame> RawClient::recvFrame(std::chrono::milliseconds timeout) {
    const auto header = recvExact(16, timeout);
    if (!header || (*header)[0] != 'R' || (*header)[1] != 'D' || (*header)[2] != 1) {
        return std::nullopt;
    }
    // The length counts the 16 header bytes too. A length of 30 with major 3 and minor 1 means a
    // 14-byte body, of which 10 are content.
    const std::uint32_t length = be32(*header, 4);
    const std::size_t major = static_cast<unsigned char>((*header)[12]);
    const std::size_t minor = static_cast<unsigned char>((*header)[13]);
    // The lower bound keeps `length - 16` from wrapping and the substr calls within the body. In
    // the upper one, 510 is two one-byte lengths at their maximum of 255.
    if (length < 16 + major + minor || length > (16u << 20) + 16 + 510) {
        return std::nullopt;
    }
    const auto body = recvExact(length - 16, timeout);
    if (!body) {
        return std::nullopt;
    }
    RawFrame f;
    f.type = static_cast<int>(be32(*header, 8));
    f.major = body->substr(0, major);
    f.minor = body->substr(major, minor);
    f.content = body->substr(major + minor);
    f.raw = *header + *body;
    return f;
}

// Discards whatever arrives while waiting. A client that is already closed on this side gets
// false.
bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (open_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const ssize_t got = recvSome(buffer, sizeof buffer, left);
        // Time-outs and interruptions go round again until the deadline check ends the loop. Other
        // errors, such as a connection reset, count as closed.
        if (got == 0 || (got < 0 && errno != ETIME && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    return false;
}

// Needs a prior `connect`, whose port goes into the login text. Only the first reply is returned;
// answering a challenge is left to the caller.
std::optional<std::string> RawClient::login(const std::string& userId, const std::string& role,
                                            const std::string& extra) {
    if (!sendText(ktserver::loginText(userId, role, "127.0.0.1:" + std::to_string(port_), extra))) {
        return std::nullopt;
    }
    const auto reply = recvText();
    return reply ? std::optional<std::string>(ktserver::textOf(*reply)) : std::nullopt;
}

bool RawClient::logIn(std::uint16_t port, const std::string& userId, const std::string& password,
                      const std::string& confId) {
    if (!logInOnly(port, userId, password)) {
        return false;
    }
    // Without a conference id, being admitted by the login is enough.
    if (confId.empty()) {
        return true;
    }
    const auto joined = sendText(confId) ? recvText() : std::nullopt;
    return joined && ktserver::admits(*joined);
}

// The reply to the join text is returned unjudged. An empty result can mean a failed login as well
// as a missing reply.
std::optional<std::string> RawClient::joinWith(std::uint16_t port, const std::string& userId,
                                               const std::string& password,
                                               const std::string& joinText) {
    if (!logInOnly(port, userId, password) || !sendText(joinText)) {
        return std::nullopt;
    }
    return recvText();
}

bool RawClient::logInOnly(std::uint16_t port, const std::string& userId,
                          const std::string& password) {
    // Cleared first, so an attempt that fails early does not leave the verdict of a previous one.
    loginVerdict_.clear();
    if (!connect(port)) {
        return false;
    }
    const auto reply = login(userId);
    if (!reply) {
        return false;
    }
    // A challenge is answered using the password, a temporary login with the user id alone. Any
    // other reply ends the attempt.
    const ktserver::LoginReplyKind kind = ktserver::classifyLoginReply(*reply);
    std::string answer;
    if (kind.kind == ktserver::LoginReplyKind::Challenge) {
        answer = ktserver::challengeAnswer(userId, password, kind.value);
    } else if (kind.kind == ktserver::LoginReplyKind::Temporary) {
        answer = ktserver::temporaryAnswer(userId);
    } else {
        return false;
    }
    if (!sendText(answer)) {
        return false;
    }
    const auto verdict = recvText();
    if (!verdict) {
        return false;
    }
    // Stored before it is judged, so the text of a refusal is kept as well.
    loginVerdict_ = *verdict;
    return ktserver::admits(*verdict);
}

}  // namespace kttest
