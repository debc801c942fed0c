// A stream opened by the server inside a conference.
#ifndef KTSDK_ISTREAM_H
#define KTSDK_ISTREAM_H

#include <string>

class IStream {
  public:
    // The library deletes streams.
    virtual ~IStream() {}
    virtual std::string getConfId() = 0;
    virtual std::string getStreamId() = 0;
    // "text" or "file".
    virtual std::string getType() = 0;
    virtual std::string getDir() = 0;
    // Called periodically by the conference; a text stream sends its keep-alive here.
    virtual void keepAlive() {}
};

#endif
