#ifndef KTSDK_KT_TEXTSTREAM_H
#define KTSDK_KT_TEXTSTREAM_H

#include <memory>
#include <string>

#include <ace/Time_Value.h>

#include "KT_Lock.h"
#include "KtSdk/ITextStream.h"
#include "stream/KT_Stream.h"

class IConferenceFactory;
class KT_Conference;
class KT_TextTap;

class KT_TextStream : public ITextStream, public KT_Stream {
  public:
    enum { BLOCK_SIZE = 1024 };

    KT_TextStream(const std::string& confId, const std::string& streamId, const std::string& dir,
                  KT_Conference* conference, IConferenceFactory* factory);
    ~KT_TextStream() override;

    std::string getConfId() override { return confId_; }
    std::string getStreamId() override { return streamId_; }
    std::string getType() override;
    std::string getDir() override { return dir_; }
    void keepAlive() override;
    bool sendTextMessage(Sptr<PageMessage> message) override;
    int registerSubscriber(ITextStreamSubscriber* subscriber) override;
    int unregisterSubscriber() override;

    // KT_Stream
    const std::string& kind() const override;
    void close() override;

    // Inbound page message, on the reactor thread.
    int onReceiveTextMessage(Sptr<PageMessage> message);
    // Sets (or, with null, clears) what sees inbound messages before the subscriber; once
    // this returns the previous tap is no longer called.
    void setTap(std::shared_ptr<KT_TextTap> tap);

  private:
    ITextStreamSubscriber* subscriber_;
    // Guards subscriber_ and closed_; held across every callback to the subscriber.
    KT_Mutex lock_;
    bool closed_;
    std::shared_ptr<KT_TextTap> tap_;  // guarded by lock_
    std::string confId_;
    std::string streamId_;
    std::string dir_;
    ACE_Time_Value lastKeepAlive_;
    KT_Conference* conference_;
    IConferenceFactory* factory_;
};

#endif
