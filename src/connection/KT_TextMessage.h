// Length-prefixed text messages of the login, authentication and join exchanges:
// a 4-byte big-endian length, then the bytes.
#ifndef KTSDK_KT_TEXTMESSAGE_H
#define KTSDK_KT_TEXTMESSAGE_H

#include <string>

#include <ace/SOCK_Stream.h>

struct KT_TextMessage {
    // Largest text a peer may announce; anything longer fails the handshake unread.
    enum { MAX_LENGTH = 65536 };

    // Length and bytes leave in one write, so Nagle never holds the text back. The
    // socket's own send and receive time-outs bound every call.
    static int send(ACE_SOCK_Stream& stream, const std::string& text);
    // Reads one text message and keeps it up to its first NUL byte. -1 on a closed or
    // failing socket, a time-out, or a length of 0 or above MAX_LENGTH.
    static int recv(ACE_SOCK_Stream& stream, std::string& text);
};

#endif
