#include "ServerTls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

int clampSize(std::size_t size) {
    return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

}  // namespace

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
    // Resumption goes by tickets, which the server does not store.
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
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {  // the socket stays ours to close
        if (error) {
            *error = "cannot start TLS: " + openSslReason();
        }
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::make_unique<TlsSession>(ssl);
}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

TlsSession::Result TlsSession::read(char* buffer, std::size_t size) {
    ERR_clear_error();  // SSL_get_error reads this thread's queue
    const Result result = outcome(SSL_read(ssl_, buffer, clampSize(size)));
    readWantsWrite_ = result.io == Io::WantWrite;
    return result;
}

TlsSession::Result TlsSession::write(const char* data, std::size_t size) {
    ERR_clear_error();
    const Result result = outcome(SSL_write(ssl_, data, clampSize(size)));
    writeWantsRead_ = result.io == Io::WantRead;
    return result;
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
