// The engine's TLS front on its own, over socket pairs: what a first byte says, which
// certificate settings it refuses, and how a queue's pieces become records.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TlsFront.h"
#include "support/TlsFiles.h"

namespace {

using ktserver::TlsFront;
using ktserver::TlsSession;

// The certificate files are made at the first call and then shared by the tests here; the
// reference stays valid until the program ends.
const kttest::TlsFiles& files() {
    static const kttest::TlsFiles made;
    return made;
}

// Both ends of a connected, non-blocking stream socket pair.
struct SocketPair {
    // -1 means no descriptor. Both ends keep it when the socketpair call fails, so a test checks
    // `server` before using the pair.
    int server = -1;
    int client = -1;
    SocketPair() {
        int fds[2];
        // Non-blocking because one thread plays both ends: a read with nothing to take returns at
        // once instead of waiting for a peer that cannot run.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    ~SocketPair() {
        closeClient();
        if (server >= 0) {
            ::close(server);
        }
    }
    void closeClient() {
        if (client >= 0) {
            ::close(client);
            // The destructor calls this again, and closing the same number twice could hit a
            // descriptor opened in between.
            client = -1;
        }
    }
};

TEST(TlsFront, TheFirstByteTellsTlsFromPlainAndNothingIsRead) {
    struct Case {
        const char* name;
        std::string sent;  // empty: nothing yet
        bool closed;
        bool tlsOnly;
        TlsFront::First::Kind kind;
    };
    // The plain rows give their length explicitly, since a string built from the bare literal
    // would end at its first zero byte.
    const Case cases[] = {
        {"nothing yet", "", false, false, TlsFront::First::Wait},
        {"a ClientHello record", "\x16\x03\x01", false, false, TlsFront::First::Tls},
        {"a ClientHello, TLS only", "\x16", false, true, TlsFront::First::Tls},
        {"a plain login length", std::string("\0\0\0\x05", 4), false, false,
         TlsFront::First::Plain},
        {"plain bytes, TLS only", std::string("\0\0\0\x05", 4), false, true,
         TlsFront::First::NotTls},
        {"closed before a byte", "", true, false, TlsFront::First::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsFront front;
        ASSERT_TRUE(front.configure(files().certFile, files().keyFile, c.tlsOnly, 0, nullptr));
        SocketPair pair;
        ASSERT_GE(pair.server, 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(pair.client, c.sent.data(), c.sent.size(), 0),
                      static_cast<ssize_t>(c.sent.size()));
        }
        if (c.closed) {
            pair.closeClient();
        }
        EXPECT_EQ(front.sniff(pair.server).kind, c.kind);
        // Asking twice shows that sniffing only peeks: had the first call consumed the byte, the
        // one-byte row would find nothing to classify the second time.
        EXPECT_EQ(front.sniff(pair.server).kind, c.kind) << "the byte is still there";
        if (!c.sent.empty()) {
            EXPECT_EQ(front.sniff(pair.server).byte, static_cast<unsigned char>(c.sent[0]));
        }
    }
}

TEST(TlsFront, RefusesHalfACertificateOrTlsOnlyWithoutOne) {
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        bool tlsOnly;
        bool ok;
        const char* error;  // a part of the reason
    };
    const Case cases[] = {
        {"no TLS at all", "", "", false, true, ""},
        {"a certificate without a key", files().certFile, "", false, false, "both"},
        {"a key without a certificate", "", files().keyFile, false, false, "both"},
        {"TLS only without either", "", "", true, false, "TLS only"},
        {"a missing certificate file", files().path("missing.pem"), files().keyFile, false,
         false, "missing.pem"},
        {"certificate and key", files().certFile, files().keyFile, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsFront front;
        std::string error;
        EXPECT_EQ(front.configure(c.cert, c.key, c.tlsOnly, 0, &error), c.ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Success alone does not turn TLS on: settings without a certificate are accepted, but the
        // front stays disabled.
        EXPECT_EQ(front.enabled(), c.ok && !c.cert.empty());
    }
}

// A TLS 1.3 client on the other end, counting the plaintext of each application-data
// record it reads.
class Client {
  public:
    explicit Client(int fd) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // onMessage counts records by their inner content type, which exists only in TLS 1.3; with
        // an older version `records` would stay empty.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        // The certificate is of the test's own making, and only the shape of the records matters
        // here, so no trust is checked.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
        SSL_set_connect_state(ssl_);
        SSL_set_msg_callback(ssl_, &Client::onMessage);
        // The callback is static and finds its object through this pointer, so a Client must stay
        // where it was constructed.
        SSL_set_msg_callback_arg(ssl_, this);
    }
    ~Client() {
        // SSL_set_fd leaves the descriptor with its owner, so this does not close it; the
        // SocketPair does.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // False also means that the handshake is still waiting for the server, so callers repeat it
    // while letting the server read in between.
    bool handshake() { return SSL_do_handshake(ssl_) == 1; }
    // What is readable now, appended to `got`.
    void readAll(std::string& got) {
        char buffer[4096];
        int n = 0;
        while ((n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        // OpenSSL's error queue belongs to the thread, which the server session shares; an entry
        // left here could be taken for an error of a later call.
        ERR_clear_error();
    }
    std::vector<std::size_t> records;  // plaintext bytes of each application-data record

  private:
    // OpenSSL reports a record's five-byte header first and its decrypted inner type after it, so
    // the length is kept in `lastRecord_` between the two calls. Session tickets and other
    // handshake records have a different inner type and are not counted.
    static void onMessage(int write, int, int type, const void* buf, size_t len, SSL*,
                          void* arg) {
        Client& self = *static_cast<Client*>(arg);
        const auto* bytes = static_cast<const unsigned char*>(buf);
        if (write) {
            return;
        }
        if (type == SSL3_RT_HEADER && len == 5) {
            // The length is big-endian in the last two header bytes: 0x03 0xf9 gives 3 * 256 + 249
            // = 1017.
            self.lastRecord_ = (std::size_t(bytes[3]) << 8) | bytes[4];
        } else if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
                   bytes[0] == SSL3_RT_APPLICATION_DATA) {
            // One byte of type and a 16-byte tag: a length of 1017 means 1000 bytes of plaintext.
            // This holds only for records without padding.
            self.records.push_back(self.lastRecord_ - 17);  // the inner type and the tag
        }
    }
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::size_t lastRecord_ = 0;
};

TEST(TlsFront, WritesPiecesAsRecordsOfAtMostItsSizeGatheringSmallOnes) {
    TlsFront front;
    ASSERT_TRUE(front.configure(files().certFile, files().keyFile, false, 1000, nullptr));
    SocketPair pair;
    std::string why;
    std::unique_ptr<TlsSession> session = front.open(pair.server, &why);
    ASSERT_TRUE(session) << why;
    Client client(pair.client);
    char scratch[256];
    bool done = false;
    for (int round = 0; round < 100 && !done; ++round) {
        done = client.handshake();
        // It follows the client's step in each round, so the round in which the client finishes
        // also hands its last message to the server before the loop ends.
        session->read(scratch, sizeof scratch);  // runs the server's half
    }
    ASSERT_TRUE(done);

    const std::string small = "abc";
    const std::string large(2500, 'L');
    const std::string tail = "12345";
    // iovec has no pointer to const, hence the casts; the strings must outlive the write.
    const iovec pieces[] = {{const_cast<char*>(small.data()), small.size()},
                            {const_cast<char*>(large.data()), large.size()},
                            {const_cast<char*>(tail.data()), tail.size()}};
    const ssize_t taken = front.write(*session, pieces, 3);
    ASSERT_EQ(taken, static_cast<ssize_t>(small.size() + large.size() + tail.size()));
    std::string got;
    // The callback runs inside SSL_read, so `records` is filled only once this has read
    // everything.
    client.readAll(got);
    EXPECT_EQ(got, small + large + tail);
    // Without the gathering the three pieces would leave as five records: 3, 1000, 1000,
    // 500 and 5 bytes.
    EXPECT_EQ(client.records, (std::vector<std::size_t>{1000, 1000, 508}));
}

}  // namespace
