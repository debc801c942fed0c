/*
 * Splits a --server value into host and port by its text alone and, as a separate step, asks the
 * resolver whether the host is known. Both functions fail by returning false with a sentence in
 * *problem; the address is written only after the checks on the text have passed.
 */
#include "ServerAddress.h"

#include <netdb.h>
#include <sys/socket.h>

#include "CommandLine.h"

namespace ktchat {

bool parseServerAddress(const std::string& text, ServerAddress* address, std::string* problem) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        *problem = "--server wants HOST:PORT, and " + text + " has no port";
        return false;
    }
    // Tested before the empty host, so "::1:80" is reported as IPv6, not as lacking a host.
    if (text.find(':', colon + 1) != std::string::npos || text[0] == '[') {
        // The library splits the address at its first colon.
        *problem = "--server cannot take an IPv6 address (" + text +
                   "); name the server by an IPv4 address or a host name";
        return false;
    }
    if (colon == 0) {
        *problem = "--server wants HOST:PORT, and " + text + " has no host";
        return false;
    }
    long port = 0;
    // The upper bound keeps PORT + 2 within 65535.
    if (!ktcli::parseNumber(text.c_str() + colon + 1, 1, 65533, &port)) {
        *problem =
            "the port of --server must be a number from 1 to 65533, not " + text.substr(colon + 1);
        return false;
    }
    address->host = text.substr(0, colon);
    address->port = static_cast<int>(port);
    return true;
}

bool hostResolves(const std::string& host, std::string* problem) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Only the outcome matters here; the addresses found are dropped.
    if (rc == 0) {
        ::freeaddrinfo(found);
        return true;
    }
    *problem = std::string("unknown host ") + host + " (" + ::gai_strerror(rc) + ")";
    return false;
}

}  // namespace ktchat
