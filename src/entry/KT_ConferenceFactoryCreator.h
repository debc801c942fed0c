/*
 * Declares the singleton that gives out conference factories for a user id and password, and holds
 * factory pointers in a string-keyed map beside a lock.
 */
#ifndef KTSDK_KT_CONFERENCEFACTORYCREATOR_H
#define KTSDK_KT_CONFERENCEFACTORYCREATOR_H

#include <map>
#include <string>

#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include "KT_Lock.h"
#include "KtSdk/IConferenceFactoryCreator.h"

class KT_ConferenceFactoryCreator : public IConferenceFactoryCreator {
  public:
    KT_ConferenceFactoryCreator();
    ~KT_ConferenceFactoryCreator() override;

    IConferenceFactory* createConferenceFactory(const std::string& userId,
                                                const std::string& password) override;
    // Taken by reference, so the call can change the caller's own pointer.
    void closeConferenceFactory(IConferenceFactory*& factory) override;

  private:
    // Not owning: the application owns a factory once it has closed it.
    std::map<std::string, IConferenceFactory*> factories_;
    KT_Mutex lock_;
};

// Unmanaged: ACE's object manager does not delete the instance at exit, so it lives until close()
// is called explicitly.
typedef ACE_Unmanaged_Singleton<KT_ConferenceFactoryCreator, ACE_Thread_Mutex>
    KT_ConferenceFactoryCreatorSingleton;

#endif
