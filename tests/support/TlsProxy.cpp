/*
 * Ends TLS in front of a plain TCP backend: it listens on three loopback ports in a row and relays
 * a client of port_ + i to backendPort_ + i. start() runs an accept loop per listener, and that
 * loop adds a relay thread per client to threads_, guarded by threadsLock_. The threads poll the
 * read end of stopPipe_ along with their sockets, so stop() can wake them before it joins them and
 * closes the listeners and the pipe.
 */
#include "support/TlsProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "KT_SocketBio.h"

namespace kttest {

struct TlsProxy::Context {
    SSL_CTX* ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

namespace {
int listenAt(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets the port be bound although old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        // send may take part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool loadIdentity(SSL_CTX* ctx, const ktserver::Pem& identity) {
    BIO* certBio = BIO_new_mem_buf(identity.cert.data(), static_cast<int>(identity.cert.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size()));
    X509* cert =
        certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key =
        keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // The certificate goes in first, so that SSL_CTX_use_PrivateKey can refuse a key that does not
    // belong to it. Both calls take their own references, so the objects are freed below either
    // way, and the free functions accept null.
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    return ok;
}
}  // namespace

TlsProxy::TlsProxy(std::uint16_t backendPort, const ktserver::Pem& identity,
                   const TlsProxyOptions& options)
    : backendPort_(backendPort), options_(options), context_(new Context) {
    context_->ctx = SSL_CTX_new(TLS_server_method());
    if (context_->ctx != nullptr) {
        SSL_CTX_set_min_proto_version(context_->ctx, TLS1_2_VERSION);
        if (!loadIdentity(context_->ctx, identity)) {
            SSL_CTX_free(context_->ctx);
            // A null ctx is how start() learns that the identity could not be loaded.
            context_->ctx = nullptr;
        }
    }
}

TlsProxy::~TlsProxy() {
    stop();
}

std::string TlsProxy::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

bool TlsProxy::start() {
    if (context_->ctx == nullptr || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        return false;
    }
    // Three consecutive free ports below the ephemeral range: there, no client socket of
    // a busy machine holds one of them, as one often does next to a port the kernel hands out.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int ephemeral = 0;
    if (!(range >> ephemeral) || ephemeral <= 1024) {
        ephemeral = 32768;
    }
    std::mt19937 random(std::random_device{}());
    // The highest base leaves room for two more ports below the range: with 32768 it is 32765,
    // giving 32765 to 32767.
    std::uniform_int_distribution<int> bases(10000, std::max(10000, ephemeral - 3));
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
        const auto base = static_cast<std::uint16_t>(bases(random));
        int fds[3] = {-1, -1, -1};
        // Stops after the first port that cannot be had, so an open fds[2] means that the other
        // two are open as well.
        for (int i = 0; i < 3 && (i == 0 || fds[i - 1] >= 0); ++i) {
            fds[i] = listenAt(static_cast<std::uint16_t>(base + i));
        }
        if (fds[2] >= 0) {
            std::copy(fds, fds + 3, listeners_);
            port_ = base;
            break;
        }
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    if (port_ == 0) {
        return false;
    }
    // Held while the loops start, since the first of them may already want to add a relay to
    // threads_.
    std::lock_guard<std::mutex> lock(threadsLock_);
    for (int offset = 0; offset < 3; ++offset) {
        threads_.emplace_back(&TlsProxy::acceptLoop, this, listeners_[offset], offset);
    }
    return true;
}

void TlsProxy::stop() {
    // The destructor calls this again after an explicit stop(); the first call does the work.
    if (stopping_.exchange(true)) {
        return;
    }
    if (stopPipe_[1] >= 0) {
        // The byte is never read, so the pipe stays readable and this one write ends the polls of
        // all the threads, later ones included.
        const char byte = 0;
        (void)::write(stopPipe_[1], &byte, 1);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        // The threads are joined outside the lock, since an accept loop may be waiting for it. A
        // relay is either in threads_ before this swap or, as stopping_ is already set, not
        // started.
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Closed after the joins, as the threads poll these descriptors.
    for (int& fd : listeners_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    for (int& fd : stopPipe_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void TlsProxy::acceptLoop(int listener, int offset) {
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // After EINTR the revents are still 0, so the loop polls again.
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(threadsLock_);
        // Checked under the lock: while stopping_ is false here, stop() has yet to take threads_,
        // so the new relay will be joined.
        if (stopping_) {
            ::close(client);
            return;
        }
        threads_.emplace_back(&TlsProxy::relay, this, client, offset);
    }
}

// Runs one client from handshake to close on its own thread. ok turns false on a failure and ends
// the relay loop; the cleanup at the end is reached either way.
void TlsProxy::relay(int client, int offset) {
    // Waits for fd (or the stop pipe); false once the proxy stops.
    auto waitFor = [this](int fd, short events) {
        pollfd entries[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
        while (::poll(entries, 2, -1) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return entries[1].revents == 0;
    };
    SSL* ssl = SSL_new(context_->ctx);
    int backend = -1;
    // Non-blocking, so a stop ends a stalled handshake or relay.
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL, 0) | O_NONBLOCK);
    BIO* bio = kt_bio::socketBio(client);  // no SIGPIPE when the client has gone
    // The SSL takes over the BIO, so SSL_free releases it; passing the same one for reading and
    // writing uses up a single reference.
    SSL_set_bio(ssl, bio, bio);
    bool ok = true;
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(ssl, result);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            !waitFor(client, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        ++handshakes_;
        // Connected after the handshake, so a client that fails it does not reach the backend.
        // With backendPort_ 7000, offset 2 goes to 7002.
        backend = connectTo(static_cast<std::uint16_t>(backendPort_ + offset));
        ok = backend >= 0;
    }
    // One SSL call at a time, retried while it wants the socket.
    auto sslCall = [&](auto&& op) {
        for (;;) {
            // OpenSSL wants a write repeated with the same arguments, which op holds fixed across
            // the retries.
            const int result = op();
            if (result > 0) {
                return result;
            }
            const int error = SSL_get_error(ssl, result);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !waitFor(client, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                return -1;
            }
        }
    };
    char buffer[65536];
    while (ok) {
        // Bytes OpenSSL has already decrypted do not show up in poll, so they are read first.
        if (SSL_pending(ssl) == 0) {
            pollfd entries[3] = {
                {client, POLLIN, 0}, {backend, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(entries, 3, -1) < 0) {
                ok = errno == EINTR;
                continue;
            }
            if (entries[2].revents != 0) {
                break;
            }
            if (entries[1].revents != 0) {
                const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                const size_t most =
                    options_.recordBytes != 0 ? options_.recordBytes : static_cast<size_t>(n);
                // With recordBytes 100 and n 250 the writes are 100, 100 and 50 bytes; with
                // recordBytes 0 the block goes out in one SSL_write.
                for (ssize_t done = 0; ok && done < n;) {
                    const int len = static_cast<int>(std::min<size_t>(most, n - done));
                    // Key updates of this kind exist in TLS 1.3. The call schedules one that goes
                    // out with the next write and asks the client to change its keys too.
                    if (options_.keyUpdates && SSL_version(ssl) == TLS1_3_VERSION) {
                        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                    }
                    ok = sslCall([&] { return SSL_write(ssl, buffer + done, len); }) == len;
                    done += len;
                }
                continue;
            }
            if (entries[0].revents == 0) {
                continue;
            }
        }
        const int result = SSL_read(ssl, buffer, sizeof buffer);
        if (result > 0) {
            ok = sendAll(backend, buffer, static_cast<size_t>(result));
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        // A read can end without data when part of a record or just a key update has arrived; then
        // the loop polls again. A close by the client or another error ends the relay.
        ok = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(client);
    if (backend >= 0) {
        ::close(backend);
    }
}

}  // namespace kttest
