#ifndef KTSDK_KT_CONFERENCEFACTORY_H
#define KTSDK_KT_CONFERENCEFACTORY_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KT_Lock.h"
#include "KtSdk/IConferenceFactory.h"
#include "entry/KT_Configuration.h"

class ACE_Reactor;
class IConnectionSubscriber;
class KT_Conference;
class KT_Listener;
class KT_TlsContext;

// Thread rules: every operation may be called from any thread. Factory-subscriber
// callbacks run with the subscriber lock held (withSubscriber), so unregistering a
// subscriber waits until a call into it has returned.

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
    // A copy of the list of conferences that have not ended.
    std::vector<IConference*> conferences();
    // conference as a KT_Conference when it is one of this factory's, null otherwise.
    KT_Conference* liveConference(IConference* conference);

    // Copies of the account's credentials, which a re-login may replace at any time.
    std::string userId() const { return configuration_.getUserId(); }
    std::string password() const { return configuration_.getPassword(); }
    // What the next opens of this factory's connections speak: TLS with this context, or
    // plain TCP (null). A leaf lock: taken by workers under a connection's lock_.
    std::shared_ptr<KT_TlsContext> tls() const;
    void setTls(std::shared_ptr<KT_TlsContext> context);
    // The library's reactor: timers, data-connection input and deferred deletions.
    ACE_Reactor* reactor() const;

    // How long the factory's conferences try to get a lost data connection back, in
    // seconds; 0: resume is off.
    int resumeWindow() const { return resumeWindow_.load(); }
    void setResumeWindow(int seconds) { resumeWindow_ = seconds; }
    void setConnectionSubscriber(IConnectionSubscriber* subscriber);
    // Runs call(subscriber) with the connection-subscriber lock held; subscriber may be
    // null. A leaf lock but for the application it calls.
    template <class F>
    void withConnectionSubscriber(F&& call) {
        KT_Guard guard(connectionSubscriberLock_);
        call(connectionSubscriber_);
    }

    // Runs call(subscriber) with the subscriber lock held; subscriber is null when none
    // is filed under that id. The lock is taken before the look-up, so a subscriber that
    // was unregistered is never called.
    template <class F>
    void withSubscriber(int subscriberId, F&& call) {
        KT_Guard guard(subscribersLock_);
        auto found = subscribers_.find(subscriberId);
        call(found == subscribers_.end() ? nullptr : found->second);
    }

  private:
    KT_Listener* listener_;
    KT_Configuration configuration_;
    std::map<int, IConferenceFactorySubscriber*> subscribers_;
    // Held by conferences around every factory-subscriber callback.
    KT_Mutex subscribersLock_;
    std::vector<IConference*> conferences_;
    KT_Mutex conferencesLock_;
    std::shared_ptr<KT_TlsContext> tls_;
    mutable KT_Mutex tlsLock_;
    std::atomic<int> resumeWindow_{30};
    IConnectionSubscriber* connectionSubscriber_ = nullptr;
    KT_Mutex connectionSubscriberLock_;
};

#endif
