// Hears the results and notifications of one conference.
#ifndef KTSDK_ICONFERENCESUBSCRIBER_H
#define KTSDK_ICONFERENCESUBSCRIBER_H

#include <string>

#include "KtSdk/REDO_Participant.h"
#include "KtSdk/Sptr.h"

class ITextStream;
class IFileStream;

class IConferenceSubscriber {
  public:
    virtual void onServerShutdown(const std::string& param) = 0;
    virtual void onConnectionTimeout() = 0;
    virtual void onAddParticipant(Sptr<REDO_ParticipantList>& participants) = 0;
    virtual void onParticipantAdded(const std::string& param) = 0;
    virtual void onParticipantRemoved(const std::string& param) = 0;
    virtual void onParticipantJoined(const std::string& param) = 0;
    virtual void onParticipantLeft(const std::string& param) = 0;
    virtual void onListParticipants(Sptr<REDO_ParticipantList>& participants) = 0;
    virtual void onCreateTextStream(ITextStream* stream) = 0;
    virtual void onCreateFileStream(IFileStream* stream) = 0;
    virtual void onCommandFailed(int errorCode) = 0;
    // The library never destroys a subscriber.
    virtual ~IConferenceSubscriber() {}
};

#endif
