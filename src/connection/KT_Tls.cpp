#include "connection/KT_Tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "KT_SocketBio.h"
#include "KT_Tuning.h"
#include "connection/KT_SocketIO.h"

namespace {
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

// Sessions kept per server, and servers kept per context.
const size_t SESSIONS_PER_KEY = 4;
const size_t KEYS_KEPT = 64;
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
    // A read takes what the socket has instead of a record's header and then its body:
    // one receive per batch of records, not two per record. What it holds beyond the
    // record returned is pending (hasPending), since epoll will not signal it.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Sessions are kept by this context, per server and verified name, not in OpenSSL's
    // cache. A TLS 1.3 ticket comes after the handshake, with whichever read meets it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &KT_TlsContext::onNewSession);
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
    for (auto& kept : sessions_) {
        for (SSL_SESSION* session : kept.second) {
            SSL_SESSION_free(session);
        }
    }
    SSL_CTX_free(ctx_);
}

SSL_SESSION* KT_TlsContext::takeSession(const std::string& key) {
    KT_Guard guard(sessionsLock_);
    auto kept = sessions_.find(key);
    if (kept == sessions_.end()) {
        return nullptr;
    }
    std::deque<SSL_SESSION*>& list = kept->second;
    while (!list.empty()) {
        SSL_SESSION* session = list.back();
        if (SSL_SESSION_is_resumable(session) != 1) {
            list.pop_back();
            SSL_SESSION_free(session);
            continue;
        }
        if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
            // A ticket used twice would let an observer link the two connections.
            list.pop_back();
        } else {
            SSL_SESSION_up_ref(session);
        }
        return session;
    }
    return nullptr;
}

void KT_TlsContext::keepSession(const std::string& key, SSL_SESSION* session) {
    KT_Guard guard(sessionsLock_);
    auto kept = sessions_.find(key);
    if (kept == sessions_.end()) {
        if (keyOrder_.size() >= KEYS_KEPT) {
            auto oldest = sessions_.find(keyOrder_.front());
            for (SSL_SESSION* old : oldest->second) {
                SSL_SESSION_free(old);
            }
            sessions_.erase(oldest);
            keyOrder_.pop_front();
        }
        kept = sessions_.emplace(key, std::deque<SSL_SESSION*>()).first;
        keyOrder_.push_back(key);
    }
    std::deque<SSL_SESSION*>& list = kept->second;
    if (!list.empty() && SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
        // A TLS 1.2 session is reused as it is: the newest replaces the others.
        for (SSL_SESSION* old : list) {
            SSL_SESSION_free(old);
        }
        list.clear();
    }
    list.push_back(session);
    if (list.size() > SESSIONS_PER_KEY) {
        SSL_SESSION_free(list.front());
        list.pop_front();
    }
}

void KT_TlsContext::dropSessions(const std::string& key) {
    KT_Guard guard(sessionsLock_);
    auto kept = sessions_.find(key);
    if (kept != sessions_.end()) {
        for (SSL_SESSION* session : kept->second) {
            SSL_SESSION_free(session);
        }
        kept->second.clear();
    }
}

int KT_TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session) {
    // Only a verified handshake gets here: the chain and the name held, or it failed.
    const KT_TlsSession* owner = static_cast<const KT_TlsSession*>(SSL_get_app_data(ssl));
    if (owner == nullptr || owner->resumeKey().empty()) {
        return 0;
    }
    owner->context()->keepSession(owner->resumeKey(), session);
    return 1;  // the reference is ours now
}

KT_TlsSession::KT_TlsSession(std::shared_ptr<KT_TlsContext> context, int handle, KT_Mutex& ioLock)
    : context_(std::move(context)),
      handle_(handle),
      ioLock_(ioLock),
      ssl_(SSL_new(context_->ctx())) {
    BIO* bio = ssl_ != nullptr ? kt_bio::socketBio(handle_) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    // The records of one batch leave in sends of several each.
    kt_bio::setGather(bio, true);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_connect_state(ssl_);
}

KT_TlsSession::~KT_TlsSession() {
    SSL_free(ssl_);
}

int KT_TlsSession::call(int (*op)(SSL*, void*, int), void* data, int len, int& result, bool more) {
    KT_Guard guard(ioLock_);
    ERR_clear_error();
    BIO* bio = SSL_get_wbio(ssl_);
    kt_bio::setMore(bio, more);
    result = op(ssl_, data, len);
    kt_bio::setMore(bio, false);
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
        // The verified name is part of the key: a session is never offered for another.
        resumeKey_ = name + '\n' + dialledHost + '\n' + std::to_string(address.get_port_number());
        SSL_SESSION* kept = context_->takeSession(resumeKey_);
        if (kept != nullptr) {
            SSL_set_session(ssl_, kept);
            SSL_SESSION_free(kept);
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
        context_->dropSessions(resumeKey_);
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
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    size_t written = 0;  // taken by the session
    // Where each record written so far ends, in the BIO's bytes and in the vector's: a
    // record held back in the BIO is sent once the socket took the BIO's bytes up to it.
    marks_.clear();
    auto sentSoFar = [this]() {
        KT_Guard guard(ioLock_);
        const unsigned long long out = kt_bio::sent(SSL_get_wbio(ssl_));
        size_t sent = 0;
        for (const Mark& mark : marks_) {
            if (mark.bioEnd > out) {
                break;
            }
            sent = mark.end;
        }
        return sent;
    };
    // Writes one record; false on a failure or when the time ran out. Each but the batch's
    // last says that more follows, so the BIO may hold it for the next ones' send and the
    // batch leaves in full segments.
    auto writeRecord = [this, total, &written](const char* data, size_t len) {
        const bool more = written + len < total;
        const auto waitEnd =
            KT_Deadline::Clock::now() +
            std::chrono::milliseconds(KT_Deadline::waitMsec(KT_Tuning::sendTimeoutMsec.load()));
        for (;;) {
            int result = 0;
            const int error =
                call(sslWrite, const_cast<char*>(data), static_cast<int>(len), result, more);
            if (error == SSL_ERROR_NONE) {
                written += len;
                KT_Guard guard(ioLock_);
                marks_.push_back({kt_bio::taken(SSL_get_wbio(ssl_)), written});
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
    std::vector<char>& gathered = gathered_;
    gathered.clear();
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            if (gathered.empty() && (left >= RECORD_BYTES || i == count - 1)) {
                // A record's worth, or the last piece, goes out from where it is.
                const size_t take = std::min<size_t>(left, RECORD_BYTES);
                if (!writeRecord(data, take)) {
                    return sentSoFar();
                }
                data += take;
                left -= take;
                continue;
            }
            if (gathered.capacity() == 0) {
                gathered.reserve(RECORD_BYTES);
            }
            const size_t take = std::min<size_t>(left, RECORD_BYTES - gathered.size());
            gathered.insert(gathered.end(), data, data + take);
            data += take;
            left -= take;
            if (gathered.size() == RECORD_BYTES) {
                if (!writeRecord(gathered.data(), gathered.size())) {
                    return sentSoFar();
                }
                gathered.clear();
            }
        }
    }
    if (!gathered.empty()) {
        writeRecord(gathered.data(), gathered.size());
    }
    return sentSoFar();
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
    // Raw bytes read ahead count too: they may hold whole records.
    return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

bool KT_TlsSession::resumed() const {
    return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

void KT_TlsSession::closeNotify() {
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}
