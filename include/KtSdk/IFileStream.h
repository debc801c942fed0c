// A stream of file blocks of at most MAX_FILE_BLOCK bytes.
#ifndef KTSDK_IFILESTREAM_H
#define KTSDK_IFILESTREAM_H

#include "KtSdk/IStream.h"

class IFileStreamSubscriber;

enum { MAX_FILE_BLOCK = 8192 };

class IFileStream : public IStream {
  public:
    // False when data is null or length exceeds MAX_FILE_BLOCK. The bytes are copied
    // before the call returns.
    virtual bool sendFileBlock(const char* data, unsigned int length) = 0;
    virtual int registerSubscriber(IFileStreamSubscriber* subscriber) = 0;
    virtual int unregisterSubscriber() = 0;
};

#endif
