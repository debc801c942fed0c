// A minimal blocking client for the server tests: it reads the wire format by hand
// (independently of the codec) so that tests check the server's bytes exactly; what it
// sends comes from the builders in Wire.h. After useTls() every connection it opens runs
// a TLS handshake first and everything goes through OpenSSL, with its own timeouts.
#ifndef KTSERVER_TESTS_RAWCLIENT_H
#define KTSERVER_TESTS_RAWCLIENT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <ace/SOCK_Stream.h>

#include "ServerEngine.h"

namespace kttest {

using namespace std::chrono_literals;

struct RawFrame {
    int type = -1;
    std::string major;
    std::string minor;
    std::string content;
    std::string raw;
};

class RawClient {
  public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Before connect(): speak TLS. With a CA file the server's chain and the name
    // "localhost" are verified; without one nothing is. recordBytes > 0 sends at most that
    // many bytes per record, so the server sees frames split across records.
    void useTls(const std::string& caFile = "", std::size_t recordBytes = 0);
    bool tls() const;
    // The TLS failure of the last connect(), empty when there was none.
    const std::string& tlsError() const;
    // TLS records of application data received on this connection so far.
    std::size_t recordsReceived() const;
    // TLS 1.3: the next write carries a key update that asks the server for one too.
    bool requestKeyUpdate();

    bool connect(std::uint16_t port);
    // With TLS, close_notify first unless `notify` is false.
    void close(bool notify = true);
    // Bytes straight onto the socket, below TLS when it is on.
    bool sendRaw(const std::string& bytes);
    bool send(const std::string& bytes);
    // As much of bytes as goes out within timeout; how many bytes that was.
    std::size_t sendSome(const std::string& bytes, std::chrono::milliseconds timeout);
    bool sendText(const std::string& text);

    std::optional<std::string> recvExact(std::size_t n, std::chrono::milliseconds timeout = 10s);
    // One handshake text: all N bytes (the length field must be at most 65536).
    std::optional<std::string> recvText(std::chrono::milliseconds timeout = 10s);
    std::optional<RawFrame> recvFrame(std::chrono::milliseconds timeout = 10s);
    // Reads and drops until the server closes; false when it has not within timeout.
    bool waitClosed(std::chrono::milliseconds timeout = 10s);

    // Sends the login text for this port and returns the reply text.
    std::optional<std::string> login(const std::string& userId,
                                     const std::string& role = "organiger",
                                     const std::string& extra = "");
    // The whole handshake with a CHALLENGE or TEMPORARY reply; true when admitted (and,
    // with a confId, joined).
    bool logIn(std::uint16_t port, const std::string& userId, const std::string& password,
               const std::string& confId = "");
    // The same handshake with the join text as given (what follows its NUL asks for
    // extensions): the join's verdict, all of it, or nothing when the login failed. The
    // login's verdict, all of it, is in loginVerdict().
    std::optional<std::string> joinWith(std::uint16_t port, const std::string& userId,
                                        const std::string& password, const std::string& joinText);
    const std::string& loginVerdict() const { return loginVerdict_; }

    std::uint16_t port() const { return port_; }

  private:
    // Below TLS when it is on: bytes moved, 0 at the end of the stream, -1 on time-out
    // (errno ETIME) or an error.
    ssize_t recvSome(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
    std::size_t sendAll(const std::string& bytes, std::chrono::milliseconds timeout);
    bool logInOnly(std::uint16_t port, const std::string& userId, const std::string& password);

    class Tls;
    std::unique_ptr<Tls> tls_;
    ACE_SOCK_Stream stream_;
    bool open_ = false;
    std::uint16_t port_ = 0;
    std::string loginVerdict_;
};

}  // namespace kttest

#endif
