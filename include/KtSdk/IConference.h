// One conference as this client sees it. Every operation only queues work; outcomes
// arrive through the IConferenceSubscriber.
#ifndef KTSDK_ICONFERENCE_H
#define KTSDK_ICONFERENCE_H

#include <string>

#include "KtSdk/REDO_Participant.h"
#include "KtSdk/Sptr.h"

class IConferenceSubscriber;
class IStream;

class IConference {
  public:
    // The library deletes conferences; the application never does.
    virtual ~IConference() {}
    virtual std::string getConfId() = 0;
    virtual std::string getServerAddr() = 0;
    virtual bool addParticipant(Sptr<REDO_ParticipantList>& participants) = 0;
    virtual bool addParticipant(const std::string& partId, const std::string& role) = 0;
    virtual bool removeParticipant(const std::string& partId) = 0;
    virtual void listParticipants() = 0;
    virtual bool createTextStream(const std::string& dir) = 0;
    virtual bool createFileStream(const std::string& dir) = 0;
    virtual void removeStream(IStream* stream) = 0;
    virtual void registerSubscriber(IConferenceSubscriber* subscriber) = 0;
    virtual void unregisterSubscriber() = 0;
};

#endif
