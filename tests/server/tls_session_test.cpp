// What a TLS session takes from a client before and after its handshake: the guard's
// bounds on handshake records and messages, key updates in rate, and what the session
// says it holds for the memory budget.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ServerTls.h"
#include "TlsFront.h"
#include "support/TlsFiles.h"

namespace {

using ktserver::TlsHandshakeGuard;
using ktserver::TlsSession;

// A TLS record: type, version 3.3, and the body's length as two big-endian bytes, so a body of 512
// bytes gives 0x02 0x00. The body must stay below 64 KiB to fit that field.
std::string record(unsigned char type, const std::string& body) {
    std::string r = {static_cast<char>(type), '\x03', '\x03', static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff)};
    return r + body;
}

// A handshake message's header announcing `length`, and `body` after it.
std::string message(unsigned char type, std::size_t length, const std::string& body = "") {
    // The three length bytes come from `length`, not from `body`, so a test can announce more than
    // it sends: 130996 becomes 0x01 0xff 0xb4 whatever follows.
    return std::string{static_cast<char>(type), static_cast<char>(length >> 16),
                       static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)} +
           body;
}

TEST(TlsHandshakeGuard, BoundsMessagesRecordsAndBytesHoweverTheyArrive) {
    const std::string hello = message(1, 508, std::string(508, 'h'));
    // Read as a message header by mistake, these bytes would announce 16,777,215 bytes and be
    // refused, so a row that passes shows they were skipped.
    const std::string finished(40, '\xff');  // encrypted: no message header to read
    struct Case {
        const char* name;
        std::string bytes;
        bool cipherChangeEncrypts;
        const char* refused;  // the start of the reason; nullptr: taken
        // Counted from 1, with record headers included.
        std::size_t refusedAt;  // fed a byte at a time, the byte that breaks the bound
    };
    // The positions follow from the headers. An announced length is complete after 5 + 4 = 9
    // bytes, or after 7 + 7 = 14 when two records carry two bytes of it each. In the TLS 1.3 row
    // the hello record takes 517 bytes and the ChangeCipherSpec 6, so the next message header ends
    // at 523 + 9 = 532. The three large records come to 45,027 bytes, and byte 40,961 is the first
    // over the total.
    const Case cases[] = {
        {"a ClientHello", record(22, hello), false, nullptr, 0},
        {"a ClientHello announcing 131,000 bytes, refused at its header",
         record(22, message(1, 130996, std::string(200, 'x'))), false,
         "a TLS handshake message of 130996 bytes", 9},
        {"a message header split over two records",
         record(22, std::string("\x01\x00", 2)) + record(22, std::string("\x50\x00", 2)), false,
         "a TLS handshake message of 20480 bytes", 14},
        {"messages running over records within the bounds",
         record(22, hello.substr(0, 100)) + record(22, hello.substr(100)) +
             record(22, message(16, 5, "abcde")),
         false, nullptr, 0},
        {"a record longer than TLS allows", std::string("\x16\x03\x03\x48\x01", 5), false,
         "a TLS record of 18433 bytes", 5},
        {"more than 40 KiB before the end",
         record(22, message(1, 15000, std::string(15000, 'a'))) +
             record(22, message(1, 15000, std::string(15000, 'b'))) +
             record(22, message(1, 15000, std::string(15000, 'c'))),
         false, "more than 40960 bytes before the TLS handshake ended", 40961},
        {"TLS 1.2: the Finished after ChangeCipherSpec is encrypted, not a message",
         record(22, hello) + record(20, "\x01") + record(22, finished), true, nullptr, 0},
        {"TLS 1.3: a ChangeCipherSpec ends nothing; a second ClientHello is checked",
         record(22, hello) + record(20, "\x01") + record(22, message(1, 100000)), false,
         "a TLS handshake message of 100000 bytes", 532},
        {"encrypted records are not read as messages", record(22, hello) + record(23, finished),
         false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // The same bytes go through two guards, once in a single call and once byte by byte,
        // because the verdict must not depend on how the network splits them.
        TlsHandshakeGuard whole;
        whole.setCipherChangeEncrypts(c.cipherChangeEncrypts);
        EXPECT_EQ(whole.take(bytes, c.bytes.size()), c.refused == nullptr);
        TlsHandshakeGuard single;
        single.setCipherChangeEncrypts(c.cipherChangeEncrypts);
        std::size_t at = 0;
        while (at < c.bytes.size() && single.take(bytes + at, 1)) {
            // Only accepted bytes are counted, so after a refusal `at` is the zero-based index of
            // the refused byte.
            ++at;
        }
        if (c.refused == nullptr) {
            EXPECT_FALSE(whole.failed()) << whole.why();
            EXPECT_EQ(at, c.bytes.size()) << single.why();
            continue;
        }
        // rfind from position 0 matches only at the start, so the reason may go on after the
        // expected text.
        EXPECT_EQ(whole.why().rfind(c.refused, 0), 0u) << whole.why();
        EXPECT_EQ(single.why(), whole.why());
        EXPECT_EQ(at + 1, c.refusedAt) << "refused as soon as the bound was broken";
        // This byte was accepted as the first of the stream; it is refused now because a failed
        // guard stays failed.
        EXPECT_FALSE(single.take(bytes, 1)) << "and from then on";
    }
}

const kttest::TlsFiles& files() {
    static const kttest::TlsFiles made;
    return made;
}

// A server session and an OpenSSL client on the two ends of a socket pair.
class SessionPair {
  public:
    SessionPair() {
        int fds[2];
        // A constructor cannot use gtest's ASSERT macros, so failures here are recorded and the
        // setup runs on.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        server_ = fds[0];
        client_ = fds[1];
        EXPECT_TRUE(front_.configure(files().certFile, files().keyFile, false, 0, nullptr));
        std::string why;
        session = front_.open(server_, &why);
        EXPECT_TRUE(session) << why;
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Key updates exist only in TLS 1.3, so keyUpdate() depends on this minimum.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, client_);
        SSL_set_connect_state(ssl_);
    }
    ~SessionPair() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // The session is ended by hand while the front and its descriptor still exist. Left to
        // member destruction it would go last, being declared first, after both sockets were
        // closed.
        session.reset();
        ::close(server_);
        ::close(client_);
    }
    // Both halves of the handshake, to the end.
    bool handshake() {
        bool done = false;
        // Both ends must report the end: the client finishes as soon as it has sent its last
        // message, which the server has yet to read. The limit of 100 rounds stops a handshake
        // that never completes.
        for (int round = 0; round < 100 && !(done && session->handshakeDone()); ++round) {
            done = SSL_do_handshake(ssl_) == 1;
            serverRead();
        }
        // A failed step may leave entries in the thread's error queue, which the server session
        // also uses.
        ERR_clear_error();
        return done && session->handshakeDone();
    }
    // Drives the session when only its state matters: the plaintext is dropped, and the result
    // still tells how much there was.
    TlsSession::Result serverRead() {
        char buffer[256];
        return session->read(buffer, sizeof buffer);
    }
    bool keyUpdate() {
        // SSL_key_update only schedules the message; SSL_do_handshake then sends it. Not
        // requesting an update in return changes the keys of the client's direction alone.
        return SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
               SSL_do_handshake(ssl_) == 1;
    }
    // Goes past OpenSSL straight to the socket, so a test can leave the server an unfinished
    // record that SSL_write would not produce.
    bool sendRaw(const std::string& bytes) {
        return ::send(client_, bytes.data(), bytes.size(), 0) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool send(const std::string& text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }

    std::unique_ptr<TlsSession> session;

  private:
    ktserver::TlsFront front_;
    int server_ = -1;
    int client_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

TEST(TlsSession, KeyUpdatesPastTheirBurstFailTheSession) {
    SessionPair one;
    ASSERT_TRUE(one.handshake());
    for (int i = 0; i < TlsSession::kKeyUpdateBurst; ++i) {
        ASSERT_TRUE(one.keyUpdate()) << i;
        // A key update carries no plaintext, so a read that accepts it still ends wanting more.
        EXPECT_EQ(one.serverRead().io, TlsSession::Io::WantRead) << i;
    }
    ASSERT_TRUE(one.send("still here"));
    char buffer[64];
    // With the whole burst used the session still decrypts, here the 10 bytes of the text; only
    // the next update is one too many.
    EXPECT_EQ(one.session->read(buffer, sizeof buffer).bytes, 10u);
    ASSERT_TRUE(one.keyUpdate());
    EXPECT_EQ(one.serverRead().io, TlsSession::Io::Failed);
    EXPECT_EQ(one.session->error(), "too many TLS key updates");

    // A flood sent at once stops at the first update past the burst: what follows it is
    // never decrypted.
    SessionPair flood;
    ASSERT_TRUE(flood.handshake());
    // Nothing is read by the server until all are sent, so a single read meets the whole flood.
    // The count has to exceed the burst.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(flood.keyUpdate()) << i;
    }
    ASSERT_TRUE(flood.send("after the flood"));
    const TlsSession::Result r = flood.serverRead();
    EXPECT_EQ(r.io, TlsSession::Io::Failed);
    // The text sent after the updates was not delivered along with the failure.
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(flood.session->error(), "too many TLS key updates");
}

TEST(TlsSession, SaysWhatItHoldsBeforeAndAfterItsHandshake) {
    SessionPair pair;
    // Taken before any handshake step, so this is what a newly opened connection is charged.
    const std::size_t opening = pair.session->footprint(true);
    ASSERT_TRUE(pair.handshake());
    const std::size_t session = pair.session->footprint(true);
    EXPECT_GT(opening, session) << "a handshake holds more than the session it makes";
    EXPECT_GT(session, 0u);
    EXPECT_EQ(pair.session->footprint(false), 0u) << "a logged-in client's session is its own";

    // Part of a record held: the read buffer counts, larger once reads are wide.
    ASSERT_TRUE(pair.sendRaw(std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, 'p')));
    // The header announces 0x4000 = 16384 bytes but only 100 follow. That length is allowed, so
    // the session keeps the 105 bytes and waits rather than failing.
    EXPECT_EQ(pair.serverRead().io, TlsSession::Io::WantRead);
    ASSERT_TRUE(pair.session->pending());
    const std::size_t narrow = pair.session->footprint(false);
    // Only 105 bytes arrived, so the figure reflects the size of the buffer and not how full it
    // is.
    EXPECT_GT(narrow, 16u * 1024);

    SessionPair wide;
    ASSERT_TRUE(wide.handshake());
    // Widened before the partial record is read, so that the larger buffer is the one holding it.
    wide.session->widenReads();
    ASSERT_TRUE(wide.sendRaw(std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, 'p')));
    EXPECT_EQ(wide.serverRead().io, TlsSession::Io::WantRead);
    // As `narrow` is above 16 KiB, this asks for more than 48 KiB with the same 105 bytes held.
    EXPECT_GT(wide.session->footprint(false), 3 * narrow);
}

}  // namespace
