/// \file
/// A stream of page messages and typing indications.
#ifndef KTSDK_ITEXTSTREAM_H
#define KTSDK_ITEXTSTREAM_H

#include "KtSdk/IStream.h"
#include "KtSdk/PageMessage.h"
#include "KtSdk/Sptr.h"

class ITextStreamSubscriber;

/// A text stream of a conference (IStream::getType() == "text"). Its messages travel on
/// the conference's data connection while that is aimed at the text port.
class ITextStream : public IStream {
  public:
    /// Queues one page message, or a typing indication when its subtype is
    /// PageMessage::TYPING_SUBTYPE. The message leaves with the account's user id as
    /// sender (set on the given object) and is encoded before the call returns. False
    /// for a null message; false at once after the data connection was lost, until a new
    /// stream reopens it (with resume, see KtResume.h, a loss the library mends is no loss:
    /// the message waits and goes out once the connection is back). A failed write is
    /// reported through onCommandFailed(11). Once endConference is queued, true, and
    /// nothing is sent.
    virtual bool sendTextMessage(Sptr<PageMessage> message) = 0;
    /// Sets the one subscriber of inbound messages, replacing any other; 0, or -1 when
    /// the stream's lock could not be taken. The application owns the subscriber and
    /// keeps it alive until it is unregistered or the stream is gone.
    virtual int registerSubscriber(ITextStreamSubscriber* subscriber) = 0;
    /// Removes the subscriber; once this has returned no further callback reaches it.
    /// 0, or -1 when the stream's lock could not be taken.
    virtual int unregisterSubscriber() = 0;
};

#endif
