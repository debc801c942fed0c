// One user account: creates and joins conferences and reports them to its subscribers.
#ifndef KTSDK_ICONFERENCEFACTORY_H
#define KTSDK_ICONFERENCEFACTORY_H

#include <string>

class IConference;
class IConferenceFactorySubscriber;

class IConferenceFactory {
  public:
    // serverAddress is "host:port". The conference arrives in onCreateConference of the
    // subscriber filed under subscriberId; true means only that the work was queued.
    virtual bool createConference(const std::string& serverAddress, const std::string& confType,
                                  const std::string& confSubject,
                                  const std::string& confDescription, const std::string& mailAddr,
                                  bool saveHistory, int subscriberId,
                                  const std::string& loginExtra) = 0;
    virtual bool joinConference(const std::string& serverAddress, const std::string& confId,
                                int subscriberId, const std::string& loginExtra) = 0;
    virtual void terminateConference(IConference* conference) = 0;
    virtual void endConference(IConference* conference, bool sendLogout) = 0;
    virtual void registerSubscriber(IConferenceFactorySubscriber* subscriber) = 0;
    virtual IConferenceFactorySubscriber* getSubscriber(int subscriberId) = 0;
    // Used by the library itself.
    virtual void addConference(IConference* conference) = 0;
    virtual void removeConference(IConference* conference) = 0;
    virtual void unregisterSubscriber(IConferenceFactorySubscriber* subscriber) = 0;
    virtual ~IConferenceFactory() {}
};

#endif
