/*
 * Declares the file stream, which joins the application's IFileStream interface with the reference
 * counting of KT_Stream. Sends leave through the conference, and what arrives reaches the
 * subscriber through the on... methods.
 */
#ifndef KTSDK_KT_FILESTREAM_H
#define KTSDK_KT_FILESTREAM_H

#include <string>

#include "KT_Lock.h"
#include "KtSdk/IFileStream.h"
#include "stream/KT_Stream.h"

class KT_Conference;

class KT_FileStream : public IFileStream, public KT_Stream {
  public:
    KT_FileStream(const std::string& confId, const std::string& streamId, const std::string& dir,
                  KT_Conference* conference);
    ~KT_FileStream() override;

    std::string getConfId() override { return confId_; }
    std::string getStreamId() override { return streamId_; }
    std::string getType() override;
    std::string getDir() override { return dir_; }
    bool sendFileBlock(const char* data, unsigned int length) override;
    int registerSubscriber(IFileStreamSubscriber* subscriber) override;
    int unregisterSubscriber() override;

    // KT_Stream
    const std::string& kind() const override;
    void close() override;

    // Each of these three passes its event on only while a subscriber is registered and the stream
    // is not closed; otherwise the event is dropped.
    int onReceiveFileBlock(const char* data, int length);
    void onReceiveFileNotify(int code);
    void onSendFileBlock(int length);

  private:
    std::string confId_;
    std::string streamId_;
    std::string dir_;
    KT_Conference* conference_;
    IFileStreamSubscriber* subscriber_;
    // Guards subscriber_ and closed_; held across every callback to the subscriber.
    KT_Mutex lock_;
    bool closed_;
};

#endif
