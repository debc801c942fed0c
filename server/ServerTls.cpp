#include "ServerTls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "KT_SocketBio.h"

namespace ktserver {

namespace {

// The reason of the oldest queued OpenSSL error, in its own words.
std::string openSslReason() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) {
        return "unknown error";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A missing or unreadable file says so in the system's words, before OpenSSL's guesses.
bool readable(const std::string& path, const char* what, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (error) {
            *error = std::string("cannot read the TLS ") + what + " " + path + ": " +
                     std::strerror(errno);
        }
        return false;
    }
    std::fclose(file);
    return true;
}

// Four full records and their overhead.
constexpr std::size_t kReadBufferBytes = 4 * (16 * 1024 + 512);

int clampSize(std::size_t size) {
    return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

// What OpenSSL 3.0 takes on the heap for a server session (measured with a P-256
// certificate and an X25519 key share): the state of a handshake after its ClientHello
// (the message buffer, the transcript, the key share, the server's own buffered flight),
// that of a session once the handshake is over, and a record buffer while it holds bytes.
constexpr std::size_t kHandshakeStateBytes = 45 * 1024;
constexpr std::size_t kSessionStateBytes = 15 * 1024;
constexpr std::size_t kRecordBufferBytes = 17 * 1024;
constexpr std::size_t kWideBufferBytes = kReadBufferBytes + 1024;

}  // namespace

// The BIO a session reads through: it passes the socket's bytes on, after the guard has
// seen them, until the handshake is done; after a refused key update it reads nothing.
struct TlsGuardBio {
    static int read(BIO* bio, char* data, int len) {
        TlsSession& session = *static_cast<TlsSession*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (session.guard_.failed() || session.keyUpdatesRefused_) {
            return -1;
        }
        const int n = BIO_read(BIO_next(bio), data, len);
        BIO_copy_next_retry(bio);
        if (n > 0 && !session.handshakeDone_ &&
            !session.guard_.take(reinterpret_cast<const unsigned char*>(data),
                                 static_cast<std::size_t>(n))) {
            BIO_clear_retry_flags(bio);
            return -1;
        }
        return n;
    }
    static int write(BIO* bio, const char* data, int len) {
        BIO_clear_retry_flags(bio);
        const int n = BIO_write(BIO_next(bio), data, len);
        BIO_copy_next_retry(bio);
        return n;
    }
    static long ctrl(BIO* bio, int cmd, long num, void* ptr) {
        BIO* next = BIO_next(bio);
        return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }
    static BIO_METHOD* method() {
        // Made once, never freed: sessions may outlive any static that would free it.
        static BIO_METHOD* made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "ktserver guard");
            if (m != nullptr) {
                BIO_meth_set_read(m, read);
                BIO_meth_set_write(m, write);
                BIO_meth_set_ctrl(m, ctrl);
                BIO_meth_set_create(m, create);
            }
            return m;
        }();
        return made;
    }
};

bool TlsHandshakeGuard::fail(std::string why) {
    why_ = std::move(why);
    return false;
}

bool TlsHandshakeGuard::take(const unsigned char* data, std::size_t size) {
    if (failed()) {
        return false;
    }
    taken_ += size;
    if (taken_ > kMaxBytes) {
        return fail("more than " + std::to_string(kMaxBytes) +
                    " bytes before the TLS handshake ended");
    }
    for (std::size_t at = 0; at < size;) {
        if (recordLeft_ == 0) {
            header_[headerHave_++] = data[at++];
            if (headerHave_ < sizeof header_) {
                continue;
            }
            headerHave_ = 0;
            recordLeft_ = (std::size_t(header_[3]) << 8) | header_[4];
            if (recordLeft_ > kMaxRecord) {
                return fail("a TLS record of " + std::to_string(recordLeft_) + " bytes");
            }
            const unsigned char type = header_[0];
            if (type == 20 && cipherChangeEncrypts_) {
                inPlaintext_ = false;
            }
            readingMessages_ = inPlaintext_ && type == 22;
            continue;
        }
        const std::size_t n = std::min(recordLeft_, size - at);
        if (readingMessages_) {
            // Handshake messages run on across records: headers may be split too.
            for (std::size_t i = at; i < at + n;) {
                if (messageLeft_ > 0) {
                    const std::size_t skip = std::min(messageLeft_, at + n - i);
                    messageLeft_ -= skip;
                    i += skip;
                    continue;
                }
                message_[messageHave_++] = data[i++];
                if (messageHave_ < sizeof message_) {
                    continue;
                }
                messageHave_ = 0;
                messageLeft_ = (std::size_t(message_[1]) << 16) | (std::size_t(message_[2]) << 8) |
                               message_[3];
                if (messageLeft_ > kMaxMessage) {
                    return fail("a TLS handshake message of " + std::to_string(messageLeft_) +
                                " bytes");
                }
            }
        }
        recordLeft_ -= n;
        at += n;
    }
    return true;
}

TlsContext::TlsContext() = default;

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

bool TlsContext::load(const std::string& certFile, const std::string& keyFile, std::string* error) {
    if (!readable(certFile, "certificate", error) || !readable(keyFile, "key", error)) {
        return false;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return false;
    };
    if (ctx == nullptr) {
        return fail("cannot set up TLS: " + openSslReason());
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client may not renegotiate: it would buy a full handshake's work per request.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Writes go out a record at a time from a queue that may move; an idle connection
    // gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // A read takes what the socket has, not a record header and then its body: one
    // receive per batch of records instead of two per record.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Resumption goes by tickets (OpenSSL's default), which the server does not store: a
    // client that comes back skips the signature and its chain's verification.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // no client certificate asked for
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        return fail(certFile + " holds no usable TLS certificate: " + openSslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            return fail("the TLS key " + keyFile + " does not match the certificate " + certFile);
        }
        return fail(keyFile + " holds no usable TLS private key: " + openSslReason());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return fail("the TLS key " + keyFile + " does not match the certificate " + certFile);
    }
    SSL_CTX_free(ctx_);
    ctx_ = ctx;
    return true;
}

std::unique_ptr<TlsSession> TlsContext::accept(int fd, std::string* error) const {
    ERR_clear_error();
    SSL* ssl = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
    std::unique_ptr<TlsSession> session(ssl != nullptr ? new TlsSession(ssl) : nullptr);
    // The library's socket BIO: never SIGPIPE in a host process that embeds the server,
    // and the socket stays ours to close. Reads pass the guard first.
    BIO* guard = ssl != nullptr ? BIO_new(TlsGuardBio::method()) : nullptr;
    BIO* in = guard != nullptr ? kt_bio::socketBio(fd) : nullptr;
    BIO* out = in != nullptr ? kt_bio::socketBio(fd) : nullptr;
    if (out == nullptr) {
        if (error) {
            *error = "cannot start TLS: " + openSslReason();
        }
        BIO_free(in);
        BIO_free(guard);
        ERR_clear_error();
        return nullptr;  // the session frees the SSL
    }
    BIO_set_data(guard, session.get());
    SSL_set_bio(ssl, BIO_push(guard, in), out);
    SSL_set_msg_callback(ssl, &TlsSession::onMessage);
    SSL_set_msg_callback_arg(ssl, session.get());
    // One record at a time until the client has logged in (widenReads).
    SSL_set_default_read_buffer_len(ssl, 0);
    SSL_set_accept_state(ssl);
    return session;
}

TlsSession::TlsSession(ssl_st* ssl)
    : ssl_(ssl), keyUpdateEarned_(std::chrono::steady_clock::now()) {}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

TlsSession::Result TlsSession::read(char* buffer, std::size_t size) {
    ERR_clear_error();  // SSL_get_error reads this thread's queue
    if (!handshakeDone_) {
        guard_.setCipherChangeEncrypts(SSL_version(ssl_) < TLS1_3_VERSION);
    }
    Result result = outcome(SSL_read(ssl_, buffer, clampSize(size)));
    if (!handshakeDone_ && SSL_is_init_finished(ssl_)) {
        handshakeDone_ = true;
    }
    if (guard_.failed() || keyUpdatesRefused_) {
        result.bytes = 0;
        result.io = Io::Failed;
        error_ = guard_.failed() ? guard_.why() : "too many TLS key updates";
    }
    readWantsWrite_ = result.io == Io::WantWrite;
    return result;
}

TlsSession::Result TlsSession::write(const char* data, std::size_t size, bool more) {
    ERR_clear_error();
    BIO* bio = SSL_get_wbio(ssl_);
    kt_bio::setMore(bio, more);
    const int written = SSL_write(ssl_, data, clampSize(size));
    kt_bio::setMore(bio, false);
    const Result result = outcome(written);
    writeWantsRead_ = result.io == Io::WantRead;
    writeHeld_ = result.io == Io::WantWrite;
    return result;
}

void TlsSession::widenReads() {
    if (!wide_) {
        wide_ = true;
        // Room for several full records, so that a busy connection's read takes them all;
        // an idle one gives the buffer back.
        SSL_set_default_read_buffer_len(ssl_, kReadBufferBytes);
    }
}

std::size_t TlsSession::footprint(bool session) const {
    std::size_t bytes = !handshakeDone_ ? kHandshakeStateBytes : session ? kSessionStateBytes : 0;
    if (SSL_has_pending(ssl_) == 1) {
        bytes += wide_ ? kWideBufferBytes : kRecordBufferBytes;
    }
    if (writeHeld_) {
        bytes += kRecordBufferBytes;
    }
    return bytes;
}

void TlsSession::onMessage(int write, int, int type, const void* data, std::size_t size,
                           SSL* ssl, void* arg) {
    TlsSession& self = *static_cast<TlsSession*>(arg);
    if (write != 0 || type != SSL3_RT_HANDSHAKE || size < 1 ||
        *static_cast<const unsigned char*>(data) != SSL3_MT_KEY_UPDATE) {
        return;
    }
    // Each update costs a key derivation, and an answer when one is asked for: a few
    // back to back, then one a minute.
    const auto now = std::chrono::steady_clock::now();
    const auto earned = (now - self.keyUpdateEarned_) / kKeyUpdateEvery;
    if (earned > 0) {
        self.keyUpdates_ = static_cast<int>(
            std::min<long long>(kKeyUpdateBurst, self.keyUpdates_ + earned));
        self.keyUpdateEarned_ += earned * kKeyUpdateEvery;
    }
    if (self.keyUpdates_ > 0) {
        --self.keyUpdates_;
        return;
    }
    // Nothing more is read: what is already buffered is thrown away unprocessed.
    self.keyUpdatesRefused_ = true;
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

TlsSession::Result TlsSession::outcome(int ret) {
    Result result;
    if (ret > 0) {
        result.bytes = static_cast<std::size_t>(ret);
    } else {
        result.io = classify(ret);
    }
    return result;
}

TlsSession::Io TlsSession::classify(int ret) {
    const int saved = errno;
    Io io = Io::Failed;
    switch (SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            io = Io::WantRead;
            break;
        case SSL_ERROR_WANT_WRITE:
            io = Io::WantWrite;
            break;
        case SSL_ERROR_ZERO_RETURN:
            io = Io::Closed;  // close_notify
            break;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && (ret == 0 || saved == 0)) {
                io = Io::Closed;  // the socket ended without close_notify
            } else if (ERR_peek_error() == 0) {
                error_ = std::strerror(saved);
            } else {
                error_ = openSslReason();
            }
            break;
        case SSL_ERROR_SSL:
            // Frames carry their own lengths, so a close without close_notify cuts
            // nothing the protocol would not notice: it is an ordinary close.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                io = Io::Closed;
            } else {
                error_ = openSslReason();
            }
            break;
        default:
            error_ = openSslReason();
            break;
    }
    ERR_clear_error();
    return io;
}

bool TlsSession::pending() const {
    return SSL_has_pending(ssl_) == 1;
}

void TlsSession::closeNotify() {
    if (SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

}  // namespace ktserver
