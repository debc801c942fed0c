/*
 * Fetches a metrics page over a plain IPv4 socket and turns it into a map from sample name to
 * value. httpRequest() does one exchange per connection and httpGet() wraps it; scrapeUntil()
 * repeats fetch and parse until a caller's condition holds. mismatches() compares such a map with
 * expected values and words the differences for a test message.
 */
#include "support/MetricsScrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace kttest {

namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll() takes a negative timeout as no limit.
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool httpRequest(const std::string& hostPort, const std::string& requestLine, HttpReply* reply,
                 std::string* why, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const size_t colon = hostPort.rfind(':');
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    // inet_pton() takes numeric addresses and resolves no names, so "localhost:80" is refused
    // here.
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
        *why = "not an IPv4 HOST:PORT: " + hostPort;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *why = "cannot connect to " + hostPort + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // HTTP/1.0 without keep-alive: the server closes the connection after its answer, and that
    // close is what ends the receive loop.
    const std::string request = requestLine + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
    std::string received;
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end
    // the test program. A short send counts as failure.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
    while (ok) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
            *why = "no whole answer from " + hostPort + " in time";
            ok = false;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) {
            break;
        }
        // An interrupted recv() is neither an error nor data; the loop goes back to poll() with
        // the time that is left.
        if (n < 0 && errno != EINTR) {
            *why = std::string("receive failed: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n > 0) {
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos || received.compare(0, 5, "HTTP/") != 0) {
        *why = "not an HTTP answer: " + received.substr(0, 200);
        return false;
    }
    // In "HTTP/1.0 200 OK" the first space is at index 8, so the number is read from index 9 and
    // gives 200.
    reply->status = std::atoi(received.c_str() + received.find(' ') + 1);
    reply->headers = received.substr(0, end);
    reply->body = received.substr(end + 4);
    return true;
}

bool httpGet(const std::string& hostPort, const std::string& path, HttpReply* reply,
             std::string* why, std::chrono::milliseconds timeout) {
    return httpRequest(hostPort, "GET " + path, reply, why, timeout);
}

Samples parseSamples(const std::string& page) {
    Samples out;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the last space keeps spaces inside label values: a line ending in {path="a
        // b"} 3 has the whole labelled name as its key and 3 as its value.
        const size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// An empty result means that every expected sample is there with exactly that value. Samples on
// the page that were not expected are ignored.
std::string mismatches(const Samples& samples, const Expected& expected) {
    std::string out;
    for (const auto& e : expected) {
        const auto it = samples.find(e.first);
        if (it == samples.end() || it->second != e.second) {
            out += e.first + ": expected " + std::to_string(e.second) + ", scraped " +
                   (it == samples.end() ? std::string("nothing") : std::to_string(it->second)) +
                   "\n";
        }
    }
    return out;
}

bool scrapeUntil(const std::string& hostPort, const std::function<bool(const Samples&)>& done,
                 Samples* last, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        HttpReply reply;
        std::string why;
        // A failed request or a status other than 200 leaves *last as it was and is tried again,
        // so a server that is still starting up is tolerated.
        if (httpGet(hostPort, "/metrics", &reply, &why) && reply.status == 200) {
            *last = parseSamples(reply.body);
            if (done(*last)) {
                return true;
            }
        }
        // Checked after the attempt, so at least one scrape is made whatever the timeout.
        if (Clock::now() >= deadline) {
            return false;
        }
        // Each scrape is a whole request; a short pause keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kttest
