/// \file
/// A stream opened by the server inside a conference.
#ifndef KTSDK_ISTREAM_H
#define KTSDK_ISTREAM_H

#include <string>

/// What text and file streams have in common. The library owns every stream; the pointer
/// handed to onCreateTextStream / onCreateFileStream is valid until IConference::removeStream
/// for it has run or the conference's end has run. The getters may be called from any
/// thread.
class IStream {
  public:
    /// The library deletes streams.
    virtual ~IStream() {}
    /// The id of the conference the stream belongs to.
    virtual std::string getConfId() = 0;
    /// The id the server gave the stream.
    virtual std::string getStreamId() = 0;
    /// "text" or "file".
    virtual std::string getType() = 0;
    /// The direction the server granted (as asked for in createTextStream / createFileStream).
    virtual std::string getDir() = 0;
    /// Called periodically by the conference on the reactor thread; a text stream queues
    /// its keep-alive here. The application has no need to call it.
    virtual void keepAlive() {}
};

#endif
