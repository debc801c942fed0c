// The server's side of TLS: one context per engine (certificate, key, protocol floor) and
// one session per connection, driven without blocking on the connection's own socket.
// The event loop reads and writes through a session exactly as it would through the
// socket; what a session needs before it can go on (the socket readable, or writable) is
// reported, never waited for. What a client may make a session hold is bounded: its
// handshake messages and their bytes as they arrive (TlsHandshakeGuard, before OpenSSL
// buffers any of them), its key updates in rate; what a session holds is estimated for
// the memory budget. Internal to ktserver_core.
#ifndef KTSERVER_SERVERTLS_H
#define KTSERVER_SERVERTLS_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace ktserver {

// The first byte of a TLS ClientHello record (a handshake record). A plain client begins
// with the big-endian length of its login text, at most 64 KiB, whose first byte is 0.
constexpr unsigned char kTlsHandshakeByte = 0x16;

// Checks what a client sends before its TLS handshake ends, record by record, as the bytes
// arrive: no handshake message above kMaxMessage (OpenSSL would make room for what one
// announces as soon as its header is in: 128 KiB for a ClientHello), no record above what
// TLS allows, nothing past kMaxBytes in all. No sockets, no OpenSSL.
class TlsHandshakeGuard {
  public:
    static constexpr std::size_t kMaxMessage = 16 * 1024;
    static constexpr std::size_t kMaxBytes = 40 * 1024;
    static constexpr std::size_t kMaxRecord = 16 * 1024 + 2048;

    // The next bytes from the client; false once they broke a bound (see why()), and
    // every call after that.
    bool take(const unsigned char* data, std::size_t size);
    // Whether a ChangeCipherSpec record ends what can be read: in TLS 1.2 the handshake
    // records after it are encrypted. In TLS 1.3 they never are (encrypted ones say
    // application data), and a ChangeCipherSpec is only there for middleboxes.
    void setCipherChangeEncrypts(bool encrypts) { cipherChangeEncrypts_ = encrypts; }
    bool failed() const { return !why_.empty(); }
    const std::string& why() const { return why_; }

  private:
    bool fail(std::string why);

    std::size_t taken_ = 0;
    unsigned char header_[5] = {};
    std::size_t headerHave_ = 0;
    std::size_t recordLeft_ = 0;  // of the record's body
    bool inPlaintext_ = true;     // handshake records can still be read
    bool readingMessages_ = false;  // the record's body holds handshake messages
    bool cipherChangeEncrypts_ = false;
    unsigned char message_[4] = {};  // a handshake message's header, as far as it came
    std::size_t messageHave_ = 0;
    std::size_t messageLeft_ = 0;
    std::string why_;
};

class TlsSession;

class TlsContext {
  public:
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads a PEM certificate (a chain: the server's first) and its private key. False,
    // with one line in *error, when either cannot be read or they do not belong together.
    bool load(const std::string& certFile, const std::string& keyFile, std::string* error);
    // A server-side session on a connected non-blocking socket; null when out of memory.
    std::unique_ptr<TlsSession> accept(int fd, std::string* error) const;

  private:
    ssl_ctx_st* ctx_ = nullptr;
};

class TlsSession {
  public:
    enum class Io {
        Done,       // bytes moved
        WantRead,   // call again once the socket is readable
        WantWrite,  // call again once the socket is writable
        Closed,     // the peer closed, with or without close_notify
        Failed,     // a protocol or socket error, or a bound broken: see error()
    };
    struct Result {
        std::size_t bytes = 0;
        Io io = Io::Done;
    };

    // Key updates a client may ask for in a row, and how often it earns one more.
    static constexpr int kKeyUpdateBurst = 8;
    static constexpr std::chrono::seconds kKeyUpdateEvery{60};

    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the handshake first while it is unfinished. Sets readWantsWrite().
    Result read(char* buffer, std::size_t size);
    // After WantRead or WantWrite, the next call must offer the same bytes again (at
    // least as many; the buffer may move). With more, further writes follow at once, so
    // the kernel may hold this one for a full segment (kt_bio::setMore). Sets
    // writeWantsRead().
    Result write(const char* data, std::size_t size, bool more = false);
    // Bytes held inside the session, decrypted or not: the socket will not signal them.
    // After a read ended in WantRead they are at most part of a record.
    bool pending() const;
    // Sends close_notify when the handshake is done; never waits for the peer's.
    void closeNotify();
    // Reads take several records at once from now on (for a client that logged in): one
    // receive per batch instead of per record, for a larger buffer while one is held.
    void widenReads();

    // What the session holds on the heap now, as OpenSSL takes it: its handshake's state
    // until that ends, then (with `session`) the keys and records of the session itself,
    // and the record buffers while they hold bytes.
    std::size_t footprint(bool session) const;
    bool handshakeDone() const { return handshakeDone_; }

    bool readWantsWrite() const { return readWantsWrite_; }
    bool writeWantsRead() const { return writeWantsRead_; }
    const std::string& error() const { return error_; }

  private:
    friend class TlsContext;
    friend struct TlsGuardBio;
    explicit TlsSession(ssl_st* ssl);
    static void onMessage(int write, int version, int type, const void* data, std::size_t size,
                          ssl_st* ssl, void* arg);
    Result outcome(int ret);  // of SSL_read or SSL_write
    Io classify(int ret);

    ssl_st* ssl_;
    TlsHandshakeGuard guard_;
    bool handshakeDone_ = false;
    bool wide_ = false;
    bool writeHeld_ = false;  // a record made but not all out
    int keyUpdates_ = kKeyUpdateBurst;
    std::chrono::steady_clock::time_point keyUpdateEarned_;
    bool keyUpdatesRefused_ = false;
    bool readWantsWrite_ = false;
    bool writeWantsRead_ = false;
    std::string error_;
};

}  // namespace ktserver

#endif
