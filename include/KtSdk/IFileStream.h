/// \file
/// A stream of file blocks of at most MAX_FILE_BLOCK bytes.
#ifndef KTSDK_IFILESTREAM_H
#define KTSDK_IFILESTREAM_H

#include "KtSdk/IStream.h"

class IFileStreamSubscriber;

/// Limits of file streams.
enum {
    /// The largest block sendFileBlock accepts, in bytes.
    MAX_FILE_BLOCK = 8192
};

/// A file stream of a conference (IStream::getType() == "file"). Its blocks travel on
/// the conference's data connection while that is aimed at the file port. The library
/// queues every accepted block: pace the sender with IFileStreamSubscriber::onSendFileBlock
/// (a window of blocks in flight, see docs/guide.md) rather than queuing a whole file. To
/// send whole files, offered, verified and carried on over lost connections, use the file
/// transfers of KtSdk/KtTransfer.h instead.
class IFileStream : public IStream {
  public:
    /// Queues one block of 0 to MAX_FILE_BLOCK bytes, copied before the call returns.
    /// onSendFileBlock(length) follows once it is written; a failed write is reported
    /// through onCommandFailed(11). False when data is null or length exceeds
    /// MAX_FILE_BLOCK, and at once after the data connection was lost, until a new stream
    /// reopens it (with resume, see KtResume.h, a loss the library mends is no loss: the
    /// block waits, and is confirmed once it is written). Once endConference is queued,
    /// true, and nothing is sent.
    virtual bool sendFileBlock(const char* data, unsigned int length) = 0;
    /// Sets the one subscriber, replacing any other; 0, or -1 when the stream's lock could
    /// not be taken. The application owns the subscriber and keeps it alive until it is
    /// unregistered or the stream is gone.
    virtual int registerSubscriber(IFileStreamSubscriber* subscriber) = 0;
    /// Removes the subscriber; once this has returned no further callback reaches it.
    /// 0, or -1 when the stream's lock could not be taken.
    virtual int unregisterSubscriber() = 0;
};

#endif
