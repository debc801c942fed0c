// Hears the outcome of createConference and joinConference.
#ifndef KTSDK_ICONFERENCEFACTORYSUBSCRIBER_H
#define KTSDK_ICONFERENCEFACTORYSUBSCRIBER_H

#include <string>

class IConference;

class IConferenceFactorySubscriber {
  public:
    virtual void onCreateConference(IConference* conference, const std::string& serverAddr) = 0;
    virtual void onJoinConference(IConference* conference) = 0;
    virtual void onConferenceFailed(int errorCode) = 0;
    virtual int getSubscriberId() = 0;
    // The library never destroys a subscriber.
    virtual ~IConferenceFactorySubscriber() {}
};

#endif
