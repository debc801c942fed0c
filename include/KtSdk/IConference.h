/// \file
/// One conference as this client sees it. Every operation only queues work; outcomes
/// arrive through the IConferenceSubscriber.
#ifndef KTSDK_ICONFERENCE_H
#define KTSDK_ICONFERENCE_H

#include <string>

#include "KtSdk/REDO_Participant.h"
#include "KtSdk/Sptr.h"

class IConferenceSubscriber;
class IStream;

/// One conference, handed over by onCreateConference or onJoinConference. The library
/// owns it; the pointer is valid until IConferenceFactory::endConference has run (or the
/// conference ended by itself after a failed create or join).
///
/// Every call may be made from any thread, callbacks included, and returns at once; a
/// bool return only says the command was accepted. Commands run on the conference's one
/// worker, one at a time, in the order they were made. A failure of a command is
/// reported once, through IConferenceSubscriber::onCommandFailed(code) (code: a
/// KtSdk_ErrorCode; 11 for a socket failure or the command's deadline, 12 for an invalid
/// reply, otherwise the server's return value). Once endConference is queued, every call
/// returns true and queues nothing.
///
/// A conference has one data connection, and it follows the kind of its most recent
/// stream: createTextStream aims it at the text port, createFileStream at the file port,
/// closing what was open. Text and files at once need two conference objects (join the
/// same conference id a second time); the file transfers of KtSdk/KtTransfer.h keep that
/// second object themselves.
class IConference {
  public:
    /// The library deletes conferences; the application never does.
    virtual ~IConference() {}
    /// The server's id of the conference ("" until a create has succeeded).
    virtual std::string getConfId() = 0;
    /// The numeric "address:port" of the server's control port this conference talks to,
    /// after any redirection ("" until the create or join has run).
    virtual std::string getServerAddr() = 0;
    /// Queues Add Participant for every non-null entry of the list (copied now; null or
    /// empty: nothing is sent or reported). Success: onAddParticipant; refusal:
    /// onCommandFailed (3, 4, or the server's value). False only when it cannot be queued.
    virtual bool addParticipant(Sptr<REDO_ParticipantList>& participants) = 0;
    /// Queues Add Participant for one user id with one role. False, with nothing queued,
    /// when partId or role is empty.
    virtual bool addParticipant(const std::string& partId, const std::string& role) = 0;
    /// Queues Remove Participant. Success has no callback; refusal: onCommandFailed (4,
    /// 6 participant not found, or the server's value). False when partId is empty.
    virtual bool removeParticipant(const std::string& partId) = 0;
    /// Queues List Participant; the server's list arrives in onListParticipants.
    /// Nothing is reported when the command cannot be queued.
    virtual void listParticipants() = 0;
    /// Queues Create Stream for a text stream with the direction dir (passed to the
    /// server as is, e.g. "both", "send" or "recv"), then joins the data connection to
    /// the text port P+1. Success: onCreateTextStream(stream); refusal: onCommandFailed
    /// (2, 3, 4, 6); a data connection that cannot be opened or joined: 11.
    virtual bool createTextStream(const std::string& dir) = 0;
    /// As createTextStream, for a file stream on the file port P+2 (onCreateFileStream).
    virtual bool createFileStream(const std::string& dir) = 0;
    /// Queues Remove Stream for stream (its id is read now: the pointer must be valid).
    /// On success the stream is deleted, without a callback, as soon as nothing the library
    /// was already doing with it (a send queued before, an inbound message being
    /// delivered) needs it: do not use the pointer after this call. Refusal:
    /// onCommandFailed (4, 6, 8); the stream then stays. Null is ignored.
    virtual void removeStream(IStream* stream) = 0;
    /// Sets the one subscriber of this conference, replacing any other. The application
    /// owns it and keeps it alive until it is unregistered or the conference has ended.
    virtual void registerSubscriber(IConferenceSubscriber* subscriber) = 0;
    /// Removes the subscriber. Once this has returned no further callback reaches it (one
    /// in progress on a library thread completes first).
    virtual void unregisterSubscriber() = 0;
};

#endif
