// Length-prefixed text messages of the login, authentication and join exchanges:
// a 4-byte big-endian length, then the bytes.
#ifndef KTSDK_KT_TEXTMESSAGE_H
#define KTSDK_KT_TEXTMESSAGE_H

#include <string>

#include <sys/types.h>

#include <ace/SOCK_Stream.h>

// Where a connection's handshake texts and requests go: its socket, plain or under TLS.
// Both calls are bounded like kt_socket's (the command's deadline, the socket time-outs).
class KT_ByteChannel {
  public:
    // All len bytes, or -1.
    virtual ssize_t sendAll(const char* data, size_t len) = 0;
    // What one read returns once bytes are there: the count, 0 on close, -1 on a failure.
    virtual ssize_t recvSome(char* data, size_t len) = 0;

  protected:
    ~KT_ByteChannel() = default;
};

struct KT_TextMessage {
    // Largest text a peer may announce; anything longer fails the handshake unread.
    enum { MAX_LENGTH = 65536 };

    // Length and bytes leave in one write, so Nagle never holds the text back. The
    // socket's own send and receive time-outs bound every call.
    static int send(KT_ByteChannel& channel, const std::string& text);
    static int send(ACE_SOCK_Stream& stream, const std::string& text);
    // Reads one text message and keeps it up to its first NUL byte (and, with tail, what
    // follows that NUL). -1 on a closed or failing socket or a time-out; INVALID for a
    // length of 0 or above MAX_LENGTH, which no socket error explains.
    enum { INVALID = -2 };
    static int recv(KT_ByteChannel& channel, std::string& text, std::string* tail = nullptr);
    static int recv(ACE_SOCK_Stream& stream, std::string& text);
};

#endif
