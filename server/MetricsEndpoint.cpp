/*
 * Serves the metrics over HTTP with libmicrohttpd. start() parses the address, resolves it and
 * launches a daemon with its own polling thread; that thread calls answer() for requests, which
 * renders the figures and queues them through reply(). The daemon holds a plain pointer to the
 * ServerMetrics, which must therefore outlive it. stop(), also run by the destructor, ends the
 * thread.
 */
#include "MetricsEndpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "CommandLine.h"
#include "Metrics.h"
#include "ServerLog.h"

namespace ktserver {

namespace {

// Scrapers are few: a handful of connections, none held open long.
const unsigned kConnectionLimit = 32;
// Passed through the variadic arguments of MHD_start_daemon, which reads these limits as unsigned
// int, so the type matters.
const unsigned kPerAddressLimit = 8;
const unsigned kTimeoutSeconds = 10;

// The library copies the body, because the caller's string may be gone before it is sent.
// Returning MHD_NO makes the library drop the connection.
MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response keeps its own until sent.
    MHD_destroy_response(response);
    return queued;
}

// Runs on the daemon's thread. HEAD takes the same path as GET, and the library leaves out the
// body.
MHD_Result answer(void* closure, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
    const ServerMetrics& metrics = *static_cast<const ServerMetrics*>(closure);
    const char* const plain = "text/plain; charset=utf-8";
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", plain);
    }
    if (std::strcmp(url, "/metrics") == 0) {
        return reply(connection, MHD_HTTP_OK, metrics.render(),
                     "text/plain; version=0.0.4; charset=utf-8");
    }
    if (std::strcmp(url, "/") == 0) {
        return reply(connection, MHD_HTTP_OK, "ktserver: the figures are at /metrics\n", plain);
    }
    return reply(connection, MHD_HTTP_NOT_FOUND, "not found; the figures are at /metrics\n", plain);
}

// Messages longer than 511 characters are cut. A final newline is removed before the text goes to
// the server's log.
void logError(void*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = '\0';
    }
    KTS_LOG(LogLevel::Warning, "metrics: %s", text);
}

}  // namespace

bool parseMetricsAddress(const std::string& text, std::string* host, int* port,
                         std::string* error) {
    std::string h = "127.0.0.1";
    std::string p = text;
    // The last colon, since an IPv6 address contains others: "[::1]:9100" gives "::1" and 9100,
    // while a bare "::1" is refused.
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
            h = h.substr(1, h.size() - 2);
        } else if (h.find(':') != std::string::npos) {
            h.clear();  // an IPv6 address needs its brackets to be told from the port
        }
    }
    long n = 0;
    // An empty host, as in ":9100", is refused too. Both outputs are written only on success.
    if (h.empty() || !ktcli::parseNumber(p.c_str(), 0, 65535, &n)) {
        *error = "--metrics must be ADDR:PORT, [ADDR6]:PORT or PORT";
        return false;
    }
    *host = h;
    *port = static_cast<int>(n);
    return true;
}

MetricsEndpoint::~MetricsEndpoint() {
    stop();
}

// Expects no daemon to be running, as daemon_ is overwritten.
bool MetricsEndpoint::start(const std::string& address, std::string* error) {
    std::string host;
    int port = 0;
    if (!parseMetricsAddress(address, &host, &port, error)) {
        return false;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot serve metrics on " + address + ": " + ::gai_strerror(rc);
        return false;
    }
    // Copied so that the list can be freed now. Only the first address found is used, even if the
    // name has several.
    sockaddr_storage where = {};
    std::memcpy(&where, found->ai_addr, found->ai_addrlen);
    const bool six = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    // The library has to be told the family of the socket address it is given.
    if (six) {
        flags |= MHD_USE_IPv6;
    }
    // Cleared so that an older error is not reported as the reason for a failed start.
    errno = 0;
    // The logger first, so that what the library says about the rest comes through it.
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &answer,
        const_cast<ServerMetrics*>(&metrics_), MHD_OPTION_EXTERNAL_LOGGER, &logError, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where), MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *error = "cannot serve metrics on " + address + ": " +
                 (errno != 0 ? std::strerror(errno) : "the HTTP server did not start");
        return false;
    }
    // With port 0 the system picks the port, so the daemon is asked which one it got.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    const int bound = info != nullptr && info->port != 0 ? info->port : port;
    // Brackets go back around an IPv6 host, giving a form that parseMetricsAddress() accepts.
    bound_ = (six ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    return true;
}

void MetricsEndpoint::stop() {
    if (daemon_ != nullptr) {
        // Waits for the daemon's thread, so no answer() uses the metrics afterwards. Clearing the
        // pointer makes a second stop() do nothing.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        bound_.clear();
    }
}

}  // namespace ktserver
