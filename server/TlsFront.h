// The engine's TLS front: its certificate and key, what a connection's first byte says
// (a TLS ClientHello, or the plain handshake), the session of a TLS connection, and the
// writes of a queue's pieces through that session a record at a time. The loop reads
// through the session itself. Loop thread only.
#ifndef KTSERVER_TLSFRONT_H
#define KTSERVER_TLSFRONT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "ServerTls.h"

namespace ktserver {

class TlsFront {
  public:
    // The most a TLS record carries: one write to a session is at most this.
    static constexpr std::size_t kRecordBytes = 16 * 1024;

    // Without a certificate, a front that speaks no TLS. False, with the reason, when the
    // files cannot be used. `recordBytes` caps each record written (0: kRecordBytes).
    bool configure(const std::string& certFile, const std::string& keyFile, bool tlsOnly,
                   std::size_t recordBytes, std::string* error);
    bool enabled() const { return context_ != nullptr; }

    struct First {
        enum Kind {
            Tls,     // a TLS handshake begins
            Plain,   // the plain handshake begins
            NotTls,  // not a TLS handshake, and only TLS is taken
            Wait,    // nothing to read yet
            Closed,  // the peer closed before its first byte
            Failed,  // the receive failed with `error`
        } kind = Wait;
        unsigned char byte = 0;
        int error = 0;
    };
    // Peeks at the first byte of a connection of a server with TLS; reads nothing.
    First sniff(int fd) const;
    // A server-side session on fd; null (with the reason) when it cannot be had.
    std::unique_ptr<TlsSession> open(int fd, std::string* why) const;

    // sendmsg(2) through the session: as many records as the socket takes, each one
    // record's worth of the pieces from the head. After -1 with EAGAIN, the next call
    // must offer the same head (never fewer bytes), which is what the session requires.
    ssize_t write(TlsSession& session, const iovec* pieces, int count);

  private:
    std::unique_ptr<TlsContext> context_;
    bool tlsOnly_ = false;
    std::size_t record_ = kRecordBytes;
    std::vector<char> gathered_;  // one record's plaintext, gathered from several pieces
};

}  // namespace ktserver

#endif
