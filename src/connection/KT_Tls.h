// TLS under a connection's handshake texts and frames: a context per factory (what it
// trusts and presents) and a session per open socket.
//
// Thread rules: a session is used by the connection's worker (handshake, login, every
// write) and, on a data connection, by the reactor thread (reads). OpenSSL allows one
// thread at a time on an SSL object, so every SSL call runs under the connection's
// ioLock_; the socket is never blocked on under it (the BIO reads and writes with
// MSG_DONTWAIT), so neither side waits for the other longer than one record.
#ifndef KTSDK_KT_TLS_H
#define KTSDK_KT_TLS_H

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include <ace/INET_Addr.h>

#include "KT_Lock.h"
#include "KtSdk/KtTls.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

// Immutable once made, but for the sessions it keeps to resume; shared by the
// connections opened with it. A connection offers the last session a server gave for the
// same host, port and verified name, so a reconnect, a re-login or a new data connection
// skips the full handshake. A session is only kept once its handshake verified the chain
// and that name, and new settings make a new context: nothing resumes across names or
// trust.
class KT_TlsContext {
  public:
    // Null with why set when a file does not load.
    static std::shared_ptr<KT_TlsContext> create(const KtSdk_TlsSettings& settings,
                                                 std::string& why);
    ~KT_TlsContext();
    KT_TlsContext(const KT_TlsContext&) = delete;
    KT_TlsContext& operator=(const KT_TlsContext&) = delete;

    SSL_CTX* ctx() const { return ctx_; }
    const std::string& serverName() const { return serverName_; }

    // Any thread; sessionsLock_ is a leaf. A session to offer for key (owned by the
    // caller), or null. A TLS 1.3 ticket is handed out once; a TLS 1.2 session stays.
    SSL_SESSION* takeSession(const std::string& key);
    // Takes session over (the server's newest for key).
    void keepSession(const std::string& key, SSL_SESSION* session);
    // What a failed handshake leaves: nothing kept for key is offered again.
    void dropSessions(const std::string& key);

  private:
    KT_TlsContext() = default;
    static int onNewSession(SSL* ssl, SSL_SESSION* session);

    SSL_CTX* ctx_ = nullptr;
    std::string serverName_;
    KT_Mutex sessionsLock_;
    // Newest last; a few per key (a server sends two tickets per handshake), few keys.
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
    std::deque<std::string> keyOrder_;  // oldest first, to bound the keys
};

class KT_TlsSession {
  public:
    // The most one write hands to SSL_write: one record.
    enum { RECORD_BYTES = 16384 };
    enum ReadStatus { READ_DATA, READ_AGAIN, READ_WANTS_WRITE, READ_END };

    KT_TlsSession(std::shared_ptr<KT_TlsContext> context, int handle, KT_Mutex& ioLock);
    ~KT_TlsSession();
    KT_TlsSession(const KT_TlsSession&) = delete;
    KT_TlsSession& operator=(const KT_TlsSession&) = delete;

    // Worker, within the command's deadline: the handshake, verifying the chain and the
    // name (dialledHost unless it is numeric; then the context's server name, or the
    // address as an IP). False with why; refused is set when the certificate itself was
    // the reason.
    bool handshake(const std::string& dialledHost, const ACE_INET_Addr& address, std::string& why,
                   bool& refused);

    // Worker: all len bytes or -1, one record at a time, waiting for room without ioLock_.
    ssize_t sendAll(const char* data, size_t len);
    // Worker: the vector's bytes, gathered into records, several records to a send; the
    // count sent (all, or fewer on a failure or when the time ran out).
    size_t sendVector(const iovec* iov, int count);
    // Worker: what one read returns once bytes are there (as kt_socket::recvSome).
    ssize_t recvSome(char* data, size_t len);

    // Reactor thread, ioLock_ held: one non-blocking read of up to len bytes.
    ReadStatus readNow(char* data, size_t len, size_t& got);
    // ioLock_ held: bytes the session holds, decrypted or read ahead, that the next read
    // takes without the socket signalling them (epoll does not). After a read that ended
    // in READ_AGAIN they are at most part of a record.
    bool hasPending() const;
    // ioLock_ held: a close_notify if the socket takes it at once; never waits.
    void closeNotify();
    // ioLock_ held: whether the handshake resumed a session kept from before.
    bool resumed() const;
    // The key the context keeps this session's successors under (set by handshake()).
    const std::string& resumeKey() const { return resumeKey_; }
    const std::shared_ptr<KT_TlsContext>& context() const { return context_; }

  private:
    // One SSL call under ioLock_; the SSL_get_error code (SSL_ERROR_NONE on success).
    // With more, what it writes is not the end of a batch (kt_bio::setMore).
    int call(int (*op)(SSL*, void*, int), void* data, int len, int& result, bool more = false);
    // After WANT_READ / WANT_WRITE: waits for the socket; false when the time is up or
    // the socket failed.
    bool waitFor(int sslError, long fallbackMsec);

    std::shared_ptr<KT_TlsContext> context_;
    int handle_;
    KT_Mutex& ioLock_;
    SSL* ssl_;
    std::string resumeKey_;
    // sendVector's (worker): the record being gathered, and where those written end.
    std::vector<char> gathered_;
    struct Mark {
        unsigned long long bioEnd;
        size_t end;
    };
    std::vector<Mark> marks_;
};

// The last OpenSSL error of this thread as text, and the error queue cleared.
std::string KT_tlsErrorText();

#endif
