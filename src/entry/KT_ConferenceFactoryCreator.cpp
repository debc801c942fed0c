/*
 * Keeps a map from user id to conference factory, so that an open user id has one factory however
 * often it is asked for. Creating looks the id up and either makes a factory or gives the existing
 * one the new password; closing takes the entry out, after which the same id gets a new factory.
 * Both work under lock_.
 */
#include "entry/KT_ConferenceFactoryCreator.h"

#include <cerrno>
#include <new>

#include "OV_Log.h"
#include "entry/KT_ConferenceFactory.h"
#include "entry/KT_Fork.h"

KT_ConferenceFactoryCreator::KT_ConferenceFactoryCreator() {
    KT_TRACE("KT_ConferenceFactoryCreator::KT_ConferenceFactoryCreator");
}

KT_ConferenceFactoryCreator::~KT_ConferenceFactoryCreator() {
    KT_TRACE("KT_ConferenceFactoryCreator::~KT_ConferenceFactoryCreator");
}

IConferenceFactory* KT_ConferenceFactoryCreator::createConferenceFactory(
    const std::string& userId, const std::string& password) {
    KT_TRACE("KT_ConferenceFactoryCreator::createConferenceFactory");
    if (KT_Fork::refused("createConferenceFactory")) {
        return nullptr;
    }
    // "||" separates the fields of the login request: such a user id would log in
    // with fields the application did not mean.
    if (userId.find("||") != std::string::npos) {
        KT_TRACE_LINE();
        return nullptr;
    }
    // Covers both the look-up and the insertion, so two threads asking for the same new user id
    // cannot each make a factory.
    KT_Guard guard(lock_);
    auto found = factories_.find(userId);
    if (found == factories_.end()) {
        KT_ConferenceFactory* factory = new (std::nothrow) KT_ConferenceFactory(userId, password);
        if (factory == nullptr) {
            // No entry is made, so a later call for this user id can still succeed.
            errno = ENOMEM;
            KT_TRACE_LINE();
            return nullptr;
        }
        factories_[userId] = factory;
        return factory;
    }
    KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(found->second);
    if (factory == nullptr) {
        KT_TRACE_LINE();
        return nullptr;
    }
    // Opening "a" with "p1" and then with "p2" returns the same pointer twice, and the factory's
    // password is "p2" from then on for both callers.
    factory->relogin(userId, password);
    return factory;
}

void KT_ConferenceFactoryCreator::closeConferenceFactory(IConferenceFactory*& factory) {
    KT_TRACE("KT_ConferenceFactoryCreator::closeConferenceFactory");
    if (KT_Fork::refused("closeConferenceFactory")) {
        return;
    }
    KT_Guard guard(lock_);
    // The map is keyed by user id, so a pointer needs a linear search. Only addresses are
    // compared; one that is not in the map changes nothing.
    for (auto it = factories_.begin(); it != factories_.end(); ++it) {
        if (it->second == factory) {
            factories_.erase(it);
            return;
        }
    }
}
