#include "connection/KT_Tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "KT_Tuning.h"
#include "connection/KT_SocketIO.h"

namespace {
// The BIO under every session: the connection's socket, read and written without
// blocking (MSG_DONTWAIT, whatever the descriptor's mode) and without SIGPIPE (a host
// process need not ignore it). End of file is remembered so that OpenSSL can tell a
// closed peer from a busy one.
struct BioState {
    int fd;
    bool eof;
};

int bioWrite(BIO* bio, const char* data, int len) {
    BioState* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n =
        ::send(state->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) {
    BioState* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(state->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    } else if (n == 0) {
        state->eof = true;
    }
    return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<BioState*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}

BIO_METHOD* socketMethod() {
    // Made once, never freed: sessions may outlive any static that would free it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KtSdk socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

bool isNumeric(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool given(const char* text) {
    return text != nullptr && text[0] != '\0';
}

int sslRead(SSL* ssl, void* data, int len) {
    return SSL_read(ssl, data, len);
}

int sslWrite(SSL* ssl, void* data, int len) {
    return SSL_write(ssl, data, len);
}

int sslConnect(SSL* ssl, void*, int) {
    return SSL_connect(ssl);
}

// How long a writer that OpenSSL sent back for input (a handshake message of the peer
// in flight) waits before trying again: the reactor thread may be the one reading it.
const int WANT_READ_SLICE_MSEC = 20;
}  // namespace

std::string KT_tlsErrorText() {
    const unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

std::shared_ptr<KT_TlsContext> KT_TlsContext::create(const KtSdk_TlsSettings& settings,
                                                     std::string& why) {
    std::shared_ptr<KT_TlsContext> context(new KT_TlsContext);
    ERR_clear_error();
    context->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = context->ctx_;
    if (ctx == nullptr) {
        why = "no TLS context: " + KT_tlsErrorText();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A server's renegotiation request is declined (TLS 1.2): a worker's write would
    // otherwise need a read the reactor thread may be doing. TLS 1.3 key updates are
    // answered. A close without close_notify reads as the end of the stream.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool ownTrust = given(settings.caFile) || given(settings.caDir);
    if (ownTrust
            ? SSL_CTX_load_verify_locations(ctx, given(settings.caFile) ? settings.caFile : nullptr,
                                            given(settings.caDir) ? settings.caDir : nullptr) != 1
            : SSL_CTX_set_default_verify_paths(ctx) != 1) {
        why = std::string("trusted authorities do not load (") +
              (given(settings.caFile)  ? settings.caFile
               : given(settings.caDir) ? settings.caDir
                                       : "system") +
              "): " + KT_tlsErrorText();
        return nullptr;
    }
    if (given(settings.certFile) != given(settings.keyFile)) {
        why = "a client certificate needs its key and a key its certificate";
        return nullptr;
    }
    if (given(settings.certFile)) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            why = std::string("client certificate does not load (") + settings.certFile +
                  "): " + KT_tlsErrorText();
            return nullptr;
        }
    }
    if (given(settings.serverName)) {
        context->serverName_ = settings.serverName;
    }
    return context;
}

KT_TlsContext::~KT_TlsContext() {
    SSL_CTX_free(ctx_);
}

KT_TlsSession::KT_TlsSession(std::shared_ptr<KT_TlsContext> context, int handle, KT_Mutex& ioLock)
    : context_(std::move(context)), handle_(handle), ioLock_(ioLock), ssl_(nullptr) {
    BIO_METHOD* method = socketMethod();
    ssl_ = method != nullptr ? SSL_new(context_->ctx()) : nullptr;
    BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    BioState* state = new BioState{handle_, false};
    BIO_set_data(bio, state);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
}

KT_TlsSession::~KT_TlsSession() {
    if (ssl_ != nullptr) {
        BioState* state = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl_)));
        SSL_free(ssl_);
        delete state;
    }
}

int KT_TlsSession::call(int (*op)(SSL*, void*, int), void* data, int len, int& result) {
    KT_Guard guard(ioLock_);
    ERR_clear_error();
    result = op(ssl_, data, len);
    return result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
}

bool KT_TlsSession::waitFor(int sslError, long fallbackMsec) {
    return kt_socket::waitReady(handle_, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                                fallbackMsec);
}

bool KT_TlsSession::handshake(const std::string& dialledHost, const ACE_INET_Addr& address,
                              std::string& why, bool& refused) {
    refused = false;
    if (ssl_ == nullptr) {
        why = "no TLS session: " + KT_tlsErrorText();
        return false;
    }
    std::string name = dialledHost;
    if (isNumeric(dialledHost)) {
        char text[INET6_ADDRSTRLEN] = {0};
        address.get_host_addr(text, sizeof text);
        name = !context_->serverName().empty() ? context_->serverName() : std::string(text);
    }
    {
        KT_Guard guard(ioLock_);
        if (isNumeric(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        } else {
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_, name.c_str());
            SSL_set_tlsext_host_name(ssl_, name.c_str());
        }
    }
    for (;;) {
        int result = 0;
        const int error = call(sslConnect, nullptr, 0, result);
        if (error == SSL_ERROR_NONE) {
            return true;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error, error == SSL_ERROR_WANT_WRITE
                                    ? KT_Tuning::sendTimeoutMsec.load()
                                    : KT_Tuning::recvTimeoutMsec.load())) {
                why = "timed out";
                return false;
            }
            continue;
        }
        KT_Guard guard(ioLock_);
        const long verdict = SSL_get_verify_result(ssl_);
        if (verdict != X509_V_OK) {
            refused = true;
            why = X509_verify_cert_error_string(verdict);
            ERR_clear_error();
        } else {
            why = KT_tlsErrorText();
            if (why.empty()) {
                why = error == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                               : "closed by the server";
            }
        }
        return false;
    }
}

ssize_t KT_TlsSession::sendAll(const char* data, size_t len) {
    iovec one = {const_cast<char*>(data), len};
    return sendVector(&one, len == 0 ? 0 : 1) == len ? static_cast<ssize_t>(len) : -1;
}

size_t KT_TlsSession::sendVector(const iovec* iov, int count) {
    if (ssl_ == nullptr) {
        return 0;
    }
    std::vector<char> gathered;
    size_t written = 0;
    // Writes one record; false on a failure or when the time ran out.
    auto writeRecord = [this](const char* data, size_t len) {
        const auto waitEnd =
            KT_Deadline::Clock::now() +
            std::chrono::milliseconds(KT_Deadline::waitMsec(KT_Tuning::sendTimeoutMsec.load()));
        for (;;) {
            int result = 0;
            const int error =
                call(sslWrite, const_cast<char*>(data), static_cast<int>(len), result);
            if (error == SSL_ERROR_NONE) {
                return true;
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(error, KT_Tuning::sendTimeoutMsec.load())) {
                    return false;
                }
            } else if (error == SSL_ERROR_WANT_READ) {
                if (KT_Deadline::Clock::now() >= waitEnd) {
                    return false;
                }
                pollfd entry = {handle_, POLLIN, 0};
                ::poll(&entry, 1, WANT_READ_SLICE_MSEC);
            } else {
                KT_Guard guard(ioLock_);
                ERR_clear_error();
                return false;
            }
        }
    };
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            if (gathered.empty() && left >= RECORD_BYTES) {
                // Large blocks go out from where they are.
                if (!writeRecord(data, RECORD_BYTES)) {
                    return written;
                }
                written += RECORD_BYTES;
                data += RECORD_BYTES;
                left -= RECORD_BYTES;
                continue;
            }
            const size_t take = std::min<size_t>(left, RECORD_BYTES - gathered.size());
            gathered.insert(gathered.end(), data, data + take);
            data += take;
            left -= take;
            if (gathered.size() == RECORD_BYTES) {
                if (!writeRecord(gathered.data(), gathered.size())) {
                    return written;
                }
                written += gathered.size();
                gathered.clear();
            }
        }
    }
    if (!gathered.empty() && writeRecord(gathered.data(), gathered.size())) {
        written += gathered.size();
    }
    return written;
}

ssize_t KT_TlsSession::recvSome(char* data, size_t len) {
    if (ssl_ == nullptr) {
        return -1;
    }
    for (;;) {
        int result = 0;
        const int error = call(sslRead, data, static_cast<int>(len), result);
        switch (error) {
            case SSL_ERROR_NONE:
                return result;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                if (!waitFor(error, error == SSL_ERROR_WANT_WRITE
                                        ? KT_Tuning::sendTimeoutMsec.load()
                                        : KT_Tuning::recvTimeoutMsec.load())) {
                    return -1;
                }
                break;
            default: {
                KT_Guard guard(ioLock_);
                ERR_clear_error();
                return -1;
            }
        }
    }
}

KT_TlsSession::ReadStatus KT_TlsSession::readNow(char* data, size_t len, size_t& got) {
    got = 0;
    if (ssl_ == nullptr) {
        return READ_END;
    }
    int result = 0;
    const int error = call(sslRead, data, static_cast<int>(len), result);
    switch (error) {
        case SSL_ERROR_NONE:
            got = static_cast<size_t>(result);
            return READ_DATA;
        case SSL_ERROR_WANT_READ:
            return READ_AGAIN;
        case SSL_ERROR_WANT_WRITE:
            return READ_WANTS_WRITE;
        default: {
            KT_Guard guard(ioLock_);
            ERR_clear_error();
            return READ_END;
        }
    }
}

bool KT_TlsSession::hasPending() const {
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

void KT_TlsSession::closeNotify() {
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}
