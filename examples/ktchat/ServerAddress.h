// The --server address: checked before the library sees it, so that a missing port is
// told plainly instead of failing deep in a connect.
#ifndef KTCHAT_SERVERADDRESS_H
#define KTCHAT_SERVERADDRESS_H

#include <string>

namespace ktchat {

struct ServerAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT" with a decimal PORT from 1 to 65533 (the server also uses PORT + 1 and
// PORT + 2). False with the problem in a few words in *problem.
bool parseServerAddress(const std::string& text, ServerAddress* address, std::string* problem);

// Whether host names a machine (a name the resolver knows, or a numeric address); false
// with the resolver's reason in *problem, for a name the library found unknown.
bool hostResolves(const std::string& host, std::string* problem);

}  // namespace ktchat

#endif
