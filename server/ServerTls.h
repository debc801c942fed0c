// The server's side of TLS: one context per engine (certificate, key, protocol floor) and
// one session per connection, driven without blocking on the connection's own socket.
// The event loop reads and writes through a session exactly as it would through the
// socket; what a session needs before it can go on (the socket readable, or writable) is
// reported, never waited for. Internal to ktserver_core.
#ifndef KTSERVER_SERVERTLS_H
#define KTSERVER_SERVERTLS_H

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace ktserver {

// The first byte of a TLS ClientHello record (a handshake record). A plain client begins
// with the big-endian length of its login text, at most 64 KiB, whose first byte is 0.
constexpr unsigned char kTlsHandshakeByte = 0x16;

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
        Failed,     // a protocol or socket error: see error()
    };
    struct Result {
        std::size_t bytes = 0;
        Io io = Io::Done;
    };

    explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the handshake first while it is unfinished. Sets readWantsWrite().
    Result read(char* buffer, std::size_t size);
    // After WantRead or WantWrite, the next call must offer the same bytes again (at
    // least as many; the buffer may move). Sets writeWantsRead().
    Result write(const char* data, std::size_t size);
    // Bytes held inside the session, decrypted or not: the socket will not signal them.
    // After a read ended in WantRead they are at most part of a record.
    bool pending() const;
    // Sends close_notify when the handshake is done; never waits for the peer's.
    void closeNotify();

    bool readWantsWrite() const { return readWantsWrite_; }
    bool writeWantsRead() const { return writeWantsRead_; }
    const std::string& error() const { return error_; }

  private:
    Result outcome(int ret);  // of SSL_read or SSL_write
    Io classify(int ret);

    ssl_st* ssl_;
    bool readWantsWrite_ = false;
    bool writeWantsRead_ = false;
    std::string error_;
};

}  // namespace ktserver

#endif
