/*
 * Implements the conference factory: it holds an account's credentials, TLS context, resume
 * window, subscribers and list of live conferences, and passes create and join requests on to
 * KT_Conference along with itself. The exported KtSdk_ functions reach the same object by casting
 * the public interface pointer, and change settings through its setters. The exported functions
 * and the interface operations test KT_Fork::refused before they take a lock. Conferences,
 * subscribers, the connection subscriber and the TLS context have a mutex each, so work on one
 * group does not hold up another.
 */
#include "entry/KT_ConferenceFactory.h"

#include <algorithm>

#include "KtSdk/IConferenceFactorySubscriber.h"
#include "KtSdk/KtErrors.h"
#include "KtSdk/KtResume.h"
#include "KtSdk/KtTls.h"
#include "OV_Log.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Listener.h"
#include "connection/KT_Tls.h"
#include "entry/KT_Fork.h"

KT_ConferenceFactory::KT_ConferenceFactory(const std::string& userId, const std::string& password)
    : listener_(KT_Listener::instance()) {
    KT_TRACE("KT_ConferenceFactory::KT_ConferenceFactory");
    configuration_.set(userId, password);
    // The listener may be null; the factory is still built then, and reactor() returns null for
    // its whole life.
    if (listener_ != nullptr) {
        listener_->start();
    }
}

KT_ConferenceFactory::~KT_ConferenceFactory() {
    KT_TRACE("KT_ConferenceFactory::~KT_ConferenceFactory");
}

// Returns a copy of the shared pointer, so a caller's context stays alive even when setTls()
// replaces it a moment later.
std::shared_ptr<KT_TlsContext> KT_ConferenceFactory::tls() const {
    KT_Guard guard(tlsLock_);
    return tls_;
}

// Connections that hold the former context keep it; this only drops the factory's own reference.
// If that was the last one, the context is destroyed here, with tlsLock_ held.
void KT_ConferenceFactory::setTls(std::shared_ptr<KT_TlsContext> context) {
    KT_Guard guard(tlsLock_);
    tls_ = std::move(context);
}

extern "C" KTSDK_EXPORT int KtSdk_SetTls(IConferenceFactory* factory,
                                         const KtSdk_TlsSettings* settings) {
    if (KT_Fork::refused("KtSdk_SetTls")) {
        return KTSDK_ERR_BAD_PARAM;
    }
    // The cast gives null for a null pointer as well as for another implementation of the
    // interface, so one test covers both.
    KT_ConferenceFactory* own = dynamic_cast<KT_ConferenceFactory*>(factory);
    if (own == nullptr) {
        KT_LOG(LM_ERROR, "%s", "KtSdk, [status = TLS settings refused, reason = not a factory]");
        return KTSDK_ERR_BAD_PARAM;
    }
    // Null settings are a valid request: they clear the context, and the next opens use plain TCP.
    if (settings == nullptr) {
        own->setTls(nullptr);
        return KTSDK_OK;
    }
    std::string why;
    // The context is built completely before setTls() is called. Loading files therefore never
    // happens under tlsLock_, and when it fails the factory keeps the context it had.
    std::shared_ptr<KT_TlsContext> context = KT_TlsContext::create(*settings, why);
    if (!context) {
        KT_LOG(LM_ERROR, "KtSdk, [status = TLS settings refused, reason = %s]", why.c_str());
        return KTSDK_ERR_BAD_PARAM;
    }
    own->setTls(std::move(context));
    return KTSDK_OK;
}

// Takes the lock that withConnectionSubscriber() holds during its callback, so replacing or
// clearing the subscriber waits for a call running on another thread to return.
void KT_ConferenceFactory::setConnectionSubscriber(IConnectionSubscriber* subscriber) {
    KT_Guard guard(connectionSubscriberLock_);
    connectionSubscriber_ = subscriber;
}

extern "C" KTSDK_EXPORT int KtSdk_SetResume(IConferenceFactory* factory, int windowSeconds) {
    if (KT_Fork::refused("KtSdk_SetResume")) {
        return KTSDK_ERR_BAD_PARAM;
    }
    KT_ConferenceFactory* own = dynamic_cast<KT_ConferenceFactory*>(factory);
    // The window is 0 to 3600 seconds inclusive: 0 turns resume off, 3600 is accepted, and -1 or
    // 3601 is refused with the earlier value (30 unless set before) left in place.
    if (own == nullptr || windowSeconds < 0 || windowSeconds > 3600) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Resume setting refused, window = %d]", windowSeconds);
        return KTSDK_ERR_BAD_PARAM;
    }
    own->setResumeWindow(windowSeconds);
    return KTSDK_OK;
}

extern "C" KTSDK_EXPORT int KtSdk_SetConnectionSubscriber(IConferenceFactory* factory,
                                                          IConnectionSubscriber* subscriber) {
    if (KT_Fork::refused("KtSdk_SetConnectionSubscriber")) {
        return KTSDK_ERR_BAD_PARAM;
    }
    KT_ConferenceFactory* own = dynamic_cast<KT_ConferenceFactory*>(factory);
    if (own == nullptr) {
        return KTSDK_ERR_BAD_PARAM;
    }
    own->setConnectionSubscriber(subscriber);
    return KTSDK_OK;
}

bool KT_ConferenceFactory::createConference(const std::string& serverAddress,
                                            const std::string& confType,
                                            const std::string& confSubject,
                                            const std::string& confDescription,
                                            const std::string& mailAddr, bool saveHistory,
                                            int subscriberId, const std::string& loginExtra) {
    KT_TRACE("KT_ConferenceFactory::createConference");
    if (KT_Fork::refused("IConferenceFactory::createConference")) {
        return false;
    }
    return KT_Conference::createConference(serverAddress, confType, confSubject, confDescription,
                                           mailAddr, saveHistory, subscriberId, loginExtra, this);
}

bool KT_ConferenceFactory::joinConference(const std::string& serverAddress,
                                          const std::string& confId, int subscriberId,
                                          const std::string& loginExtra) {
    KT_TRACE("KT_ConferenceFactory::joinConference");
    if (KT_Fork::refused("IConferenceFactory::joinConference")) {
        return false;
    }
    return KT_Conference::joinConference(serverAddress, confId, subscriberId, loginExtra, this);
}

void KT_ConferenceFactory::terminateConference(IConference* conference) {
    KT_TRACE("KT_ConferenceFactory::terminateConference");
    if (KT_Fork::refused("IConferenceFactory::terminateConference")) {
        return;
    }
    // Held from the look-up to the end of the call, so removeConference() on another thread cannot
    // take the conference off the list in between. liveConference() locks the same mutex again on
    // this thread, so KT_Mutex has to allow recursive locking.
    KT_Guard guard(conferencesLock_);
    KT_Conference* conf = liveConference(conference);
    if (conf == nullptr) {
        KT_TRACE_LINE();
        return;
    }
    KT_Conference::terminateConference(conf);
}

void KT_ConferenceFactory::endConference(IConference* conference, bool sendLogout) {
    KT_TRACE("KT_ConferenceFactory::endConference");
    if (KT_Fork::refused("IConferenceFactory::endConference")) {
        return;
    }
    KT_Guard guard(conferencesLock_);
    KT_Conference* conf = liveConference(conference);
    if (conf == nullptr) {
        KT_TRACE_LINE();
        return;
    }
    // Set before end(), so that the caller's choice about the logout is in place when ending
    // starts.
    conf->setSendLogout(sendLogout);
    conf->end();
}

void KT_ConferenceFactory::registerSubscriber(IConferenceFactorySubscriber* subscriber) {
    KT_TRACE("KT_ConferenceFactory::registerSubscriber");
    if (KT_Fork::refused("IConferenceFactory::registerSubscriber")) {
        return;
    }
    if (subscriber == nullptr) {
        return;
    }
    KT_Guard guard(subscribersLock_);
    // Filing under an id already in use replaces the earlier subscriber. The map keeps a bare
    // pointer and does not own the object.
    subscribers_[subscriber->getSubscriberId()] = subscriber;
}

// The lock is released on return, so the pointer is not protected against a later unregistering.
// Code that calls into the subscriber uses withSubscriber(), which keeps the lock during the call.
IConferenceFactorySubscriber* KT_ConferenceFactory::getSubscriber(int subscriberId) {
    if (KT_Fork::refused("IConferenceFactory::getSubscriber")) {
        return nullptr;
    }
    KT_Guard guard(subscribersLock_);
    auto found = subscribers_.find(subscriberId);
    return found == subscribers_.end() ? nullptr : found->second;
}

void KT_ConferenceFactory::addConference(IConference* conference) {
    if (KT_Fork::refused("IConferenceFactory::addConference")) {
        return;
    }
    KT_Guard guard(conferencesLock_);
    conferences_.push_back(conference);
}

void KT_ConferenceFactory::removeConference(IConference* conference) {
    if (KT_Fork::refused("IConferenceFactory::removeConference")) {
        return;
    }
    KT_Guard guard(conferencesLock_);
    auto found = std::find(conferences_.begin(), conferences_.end(), conference);
    // An unknown pointer is ignored; erasing end() would be undefined behaviour.
    if (found != conferences_.end()) {
        conferences_.erase(found);
    }
}

void KT_ConferenceFactory::unregisterSubscriber(IConferenceFactorySubscriber* subscriber) {
    KT_TRACE("KT_ConferenceFactory::unregisterSubscriber");
    if (KT_Fork::refused("IConferenceFactory::unregisterSubscriber")) {
        return;
    }
    if (subscriber == nullptr) {
        return;
    }
    KT_Guard guard(subscribersLock_);
    // The entry is found by asking for the id again, so the subscriber must still report the id it
    // was registered with.
    subscribers_.erase(subscriber->getSubscriberId());
}

// The search compares pointer values without dereferencing them. The result is only sure to stay
// listed while the caller itself holds conferencesLock_, as terminateConference() and
// endConference() do.
KT_Conference* KT_ConferenceFactory::liveConference(IConference* conference) {
    // Only a conference of this factory that has not ended: any other pointer may
    // already be gone, so it is not even cast.
    KT_Guard guard(conferencesLock_);
    if (std::find(conferences_.begin(), conferences_.end(), conference) == conferences_.end()) {
        return nullptr;
    }
    return dynamic_cast<KT_Conference*>(conference);
}

ACE_Reactor* KT_ConferenceFactory::reactor() const {
    return listener_ != nullptr ? listener_->reactor() : nullptr;
}

// Callers can walk the copy without the lock while conferences are added or removed; a pointer in
// it may have ended by then, which liveConference() can check.
std::vector<IConference*> KT_ConferenceFactory::conferences() {
    KT_Guard guard(conferencesLock_);
    return conferences_;
}

size_t KT_ConferenceFactory::conferenceCount() {
    KT_Guard guard(conferencesLock_);
    return conferences_.size();
}
