// Hears the page messages and typing indications of a text stream.
#ifndef KTSDK_ITEXTSTREAMSUBSCRIBER_H
#define KTSDK_ITEXTSTREAMSUBSCRIBER_H

#include <string>

#include "KtSdk/PageMessage.h"
#include "KtSdk/Sptr.h"

class ITextStreamSubscriber {
  public:
    virtual void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) = 0;
    // The library never destroys a subscriber.
    virtual ~ITextStreamSubscriber() {}
};

#endif
