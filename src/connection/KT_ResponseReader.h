// The receiving half of the control connection's exchange, without the socket: one REDO
// response, fed in pieces of any size as they arrive, framed from its header alone and
// decoded once whole. And the check that a response answers the request that was sent.
#ifndef KTSDK_KT_RESPONSEREADER_H
#define KTSDK_KT_RESPONSEREADER_H

#include <cstddef>
#include <string>
#include <vector>

class REDO_Message;

class KT_ResponseReader {
  public:
    // CORRUPT: the header can never start a valid frame (or memory for it ran out);
    // nothing after it can be framed, so the connection is finished.
    enum Status { NEED_MORE, COMPLETE, CORRUPT };

    KT_ResponseReader();

    // Takes bytes as they arrive, split anywhere; returns how many it used. It never
    // uses a byte past the end of the frame, and once COMPLETE or CORRUPT it uses none.
    // The buffer grows with the bytes that arrive, up to what a sound header announces
    // and no further.
    size_t feed(const char* data, size_t length, Status& status);
    // While NEED_MORE, at least 1: the header bytes still missing, then the rest of the
    // frame. A socket read of at most this many leaves the next frame in the kernel.
    // 0 once COMPLETE or CORRUPT.
    size_t wanted() const;
    Status status() const { return status_; }
    // Once COMPLETE, decodes the frame into message: 0, or -1 when it does not decode.
    int take(REDO_Message& message) const;
    // Ready for the next response.
    void reset();
    // Bytes the reader holds memory for.
    size_t bufferCapacity() const { return buffer_.capacity(); }

  private:
    // Makes the buffer hold at least needed bytes; false when memory is short.
    bool room(size_t needed);

    Status status_;
    std::vector<char> buffer_;
    size_t have_;   // bytes of the frame held
    size_t frame_;  // the announced frame length once the header passed, else 0
};

// True when response answers a request of requestType carrying reqId: its type is the
// request's plus one and its content is a JSON object whose top-level "reqId" is that
// string (the last one, should the member repeat).
bool KT_isAnswerTo(const REDO_Message& response, int requestType, const std::string& reqId);

#endif
