// The BIO under every TLS session, the library's and the server's: a connected socket,
// read and written without blocking (MSG_DONTWAIT, whatever the descriptor's mode) and
// without SIGPIPE (MSG_NOSIGNAL), so that a host process need not ignore the signal for a
// peer that went away. Each side's own loop waits for readiness when OpenSSL asks it to.
#ifndef KTSDK_KT_SOCKETBIO_H
#define KTSDK_KT_SOCKETBIO_H

typedef struct bio_st BIO;

namespace kt_bio {

// A BIO on fd that never closes it; null when out of memory. Freed with BIO_free (or
// with the SSL it was given to).
BIO* socketBio(int fd);

// While set, writes are not the last of a batch: the kernel may hold them (MSG_MORE)
// until a write without it, so a batch of records leaves in full segments instead of
// one segment, and one wake-up of the peer, per record.
void setMore(BIO* bio, bool more);

// With gather, a write while more is set may be held back, up to a few records, and leave
// in one send with the writes after it: the batch's last write (more unset) or a flush
// sends what is held first, and succeeds only once all of it is out. Off by default.
void setGather(BIO* bio, bool gather);
// Whether written bytes are still held back.
bool holds(BIO* bio);
// The bytes written to the BIO so far, and of those the bytes the socket took: a writer
// that noted taken() after a write knows that write out once sent() reaches it.
unsigned long long taken(BIO* bio);
unsigned long long sent(BIO* bio);

}  // namespace kt_bio

#endif
