// The two stream type names: what getType returns, the type in stream records, the
// conference's media types, and what inbound dispatch compares.
#ifndef KTSDK_KT_STREAMTYPES_H
#define KTSDK_KT_STREAMTYPES_H

#include <string>

struct KT_StreamTypes {
    static const std::string TEXT;  // "text"
    static const std::string FILE;  // "file"
};

#endif
