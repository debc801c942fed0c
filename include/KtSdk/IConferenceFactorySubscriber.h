/// \file
/// Hears the outcome of createConference and joinConference.
#ifndef KTSDK_ICONFERENCEFACTORYSUBSCRIBER_H
#define KTSDK_ICONFERENCEFACTORYSUBSCRIBER_H

#include <string>

class IConference;

/// Implemented by the application and registered with IConferenceFactory::registerSubscriber.
/// Its callbacks run on the conference's worker thread with the factory's subscriber lock
/// held. The library's locks are recursive, so a callback may call back into the library
/// (register a conference subscriber, create streams, end the conference); it must not
/// block for long, since other conferences wait for the same worker, and must not throw
/// (an exception is caught at the library boundary, logged once at LM_ERROR, and lost).
class IConferenceFactorySubscriber {
  public:
    /// The conference asked for with createConference exists on the server; its id is
    /// set. serverAddr equals conference->getServerAddr(). The library owns conference.
    virtual void onCreateConference(IConference* conference, const std::string& serverAddr) = 0;
    /// The conference asked for with joinConference is set up (see joinConference: the
    /// server is first asked when a stream opens). The library owns conference.
    virtual void onJoinConference(IConference* conference) = 0;
    /// A create or join named for this subscriber failed; the conference was never handed
    /// over and ends by itself. errorCode is a KtSdk_ErrorCode, or a server's own return
    /// value. Use one subscriber id per outstanding request to tell failures apart.
    virtual void onConferenceFailed(int errorCode) = 0;
    /// The id this subscriber is filed under. Called when it is registered and
    /// unregistered; it must return the same value each time.
    virtual int getSubscriberId() = 0;
    /// The library never destroys a subscriber.
    virtual ~IConferenceFactorySubscriber() {}
};

#endif
