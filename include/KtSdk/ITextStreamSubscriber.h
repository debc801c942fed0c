/// \file
/// Hears the page messages and typing indications of a text stream.
#ifndef KTSDK_ITEXTSTREAMSUBSCRIBER_H
#define KTSDK_ITEXTSTREAMSUBSCRIBER_H

#include <string>

#include "KtSdk/PageMessage.h"
#include "KtSdk/Sptr.h"

/// Implemented by the application and registered with ITextStream::registerSubscriber.
/// Runs on the reactor thread with the stream's lock held; it may call back into the
/// library but must not block for long (it holds up every conference's inbound traffic)
/// and must not throw. Inbound text goes to the conference's first text stream.
class ITextStreamSubscriber {
  public:
    /// A page message or typing indication (subtype PageMessage::TYPING_SUBTYPE) arrived.
    /// sender is message->getSender(); the message is shared and may be kept.
    virtual void onReceiveTextMessage(const std::string& sender, Sptr<PageMessage> message) = 0;
    /// The library never destroys a subscriber.
    virtual ~ITextStreamSubscriber() {}
};

#endif
