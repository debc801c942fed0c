#ifndef KTSDK_KT_CONFERENCEFACTORY_H
#define KTSDK_KT_CONFERENCEFACTORY_H

#include <map>
#include <string>
#include <vector>

#include "KT_Lock.h"
#include "KtSdk/IConferenceFactory.h"
#include "entry/KT_Configuration.h"

class KT_Conference;
class KT_Listener;

class KT_ConferenceFactory : public IConferenceFactory {
  public:
    KT_ConferenceFactory(const std::string& userId, const std::string& password);
    ~KT_ConferenceFactory() override;

    bool createConference(const std::string& serverAddress, const std::string& confType,
                          const std::string& confSubject, const std::string& confDescription,
                          const std::string& mailAddr, bool saveHistory, int subscriberId,
                          const std::string& loginExtra) override;
    bool joinConference(const std::string& serverAddress, const std::string& confId,
                        int subscriberId, const std::string& loginExtra) override;
    void terminateConference(IConference* conference) override;
    void endConference(IConference* conference, bool sendLogout) override;
    void registerSubscriber(IConferenceFactorySubscriber* subscriber) override;
    IConferenceFactorySubscriber* getSubscriber(int subscriberId) override;
    void addConference(IConference* conference) override;
    void removeConference(IConference* conference) override;
    void unregisterSubscriber(IConferenceFactorySubscriber* subscriber) override;

    // Replaces the credentials of an open user id (a second createConferenceFactory).
    void relogin(const std::string& userId, const std::string& password) {
        configuration_.set(userId, password);
    }
    size_t conferenceCount();
    // conference as a KT_Conference when it is one of this factory's, null otherwise.
    KT_Conference* liveConference(IConference* conference);

    KT_Listener* listener_;
    KT_Configuration configuration_;
    std::map<int, IConferenceFactorySubscriber*> subscribers_;
    // Held by conferences around every factory-subscriber callback.
    KT_Mutex subscribersLock_;
    std::vector<IConference*> conferences_;
    KT_Mutex conferencesLock_;
};

#endif
