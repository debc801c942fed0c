/// \file
/// Hears the results and notifications of one conference.
#ifndef KTSDK_ICONFERENCESUBSCRIBER_H
#define KTSDK_ICONFERENCESUBSCRIBER_H

#include <string>

#include "KtSdk/REDO_Participant.h"
#include "KtSdk/Sptr.h"

class ITextStream;
class IFileStream;

/// Implemented by the application and registered with IConference::registerSubscriber.
///
/// Results of commands (onAddParticipant, onListParticipants, onCreateTextStream,
/// onCreateFileStream, onCommandFailed) run on the conference's worker thread; the
/// server's notifications (onServerShutdown, onConnectionTimeout, onParticipant*) and
/// the loss of the data connection (onCommandFailed(11)) on the reactor thread; the
/// notifications come on the text data connection, so only while it is aimed there (a
/// file stream hears the server's codes through IFileStreamSubscriber). Every
/// callback runs with the conference's subscriber lock held; one on the reactor thread
/// holds no other library lock a worker needs, so it delays no other conference: only
/// this conference's own worker callbacks and its end wait for it (as does
/// unregisterSubscriber). The locks are recursive, so a callback may call back into the
/// library (create streams, send, register subscribers, end the conference). A callback
/// must not block for long and must not throw (an exception is caught at the library
/// boundary, logged once at LM_ERROR, and lost). No callback starts once the conference's
/// end has run.
class IConferenceSubscriber {
  public:
    /// The server announced it is shutting down, or that the conference was terminated
    /// (notification 1; ktserver's param is then "conference terminated"); param is its
    /// reason. End the conference: the server will close its connections.
    virtual void onServerShutdown(const std::string& param) = 0;
    /// The server is closing the data connection for idleness (notification 2). The
    /// library closes its side at once, without reporting a loss: sends are refused until
    /// a new stream reopens it. The end of the conference then sends no LOGOUT, unless an
    /// endConference called after this asks for one.
    virtual void onConnectionTimeout() = 0;
    /// addParticipant succeeded; participants is what was sent, shared (may be kept).
    virtual void onAddParticipant(Sptr<REDO_ParticipantList>& participants) = 0;
    /// A participant was added to the conference (notification 3); param is its user id.
    virtual void onParticipantAdded(const std::string& param) = 0;
    /// A participant was removed from the conference (notification 4); param is its user id.
    virtual void onParticipantRemoved(const std::string& param) = 0;
    /// A participant joined the conference (notification 5); param is its user id.
    virtual void onParticipantJoined(const std::string& param) = 0;
    /// A participant left (notification 6); param is its user id.
    virtual void onParticipantLeft(const std::string& param) = 0;
    /// listParticipants succeeded; participants is the server's list (possibly empty)
    /// and may be kept.
    virtual void onListParticipants(Sptr<REDO_ParticipantList>& participants) = 0;
    /// createTextStream succeeded. Register the stream's subscriber here to miss nothing:
    /// inbound messages wait until this callback has returned. The library owns stream.
    virtual void onCreateTextStream(ITextStream* stream) = 0;
    /// createFileStream succeeded; as onCreateTextStream.
    virtual void onCreateFileStream(IFileStream* stream) = 0;
    /// A command of this conference failed, or its data connection was lost (11, once;
    /// stream sends queued behind it are dropped without a callback each). errorCode is
    /// a KtSdk_ErrorCode or the server's own return value. Failures are reported in the
    /// order the commands were queued.
    virtual void onCommandFailed(int errorCode) = 0;
    /// The library never destroys a subscriber.
    virtual ~IConferenceSubscriber() {}
};

#endif
