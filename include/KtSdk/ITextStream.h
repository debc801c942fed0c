// A stream of page messages and typing indications.
#ifndef KTSDK_ITEXTSTREAM_H
#define KTSDK_ITEXTSTREAM_H

#include "KtSdk/IStream.h"
#include "KtSdk/PageMessage.h"
#include "KtSdk/Sptr.h"

class ITextStreamSubscriber;

class ITextStream : public IStream {
  public:
    // The message leaves with the account's user id as sender (set on the given object).
    virtual bool sendTextMessage(Sptr<PageMessage> message) = 0;
    virtual int registerSubscriber(ITextStreamSubscriber* subscriber) = 0;
    virtual int unregisterSubscriber() = 0;
};

#endif
