/// \file
/// One user account: creates and joins conferences and reports them to its subscribers.
#ifndef KTSDK_ICONFERENCEFACTORY_H
#define KTSDK_ICONFERENCEFACTORY_H

#include <string>

class IConference;
class IConferenceFactorySubscriber;

/// One user account's conferences. Made by IConferenceFactoryCreator; the application
/// owns it and deletes it after closeConferenceFactory(), once its conferences have ended.
///
/// Every call may be made from any thread, callbacks included, and returns at once: a
/// true return only says the command was accepted (queued), never that it succeeded.
/// The outcome of a create or join arrives at the IConferenceFactorySubscriber filed
/// under the subscriberId named in the call. KT_ConferenceFacade::init() must have run.
class IConferenceFactory {
  public:
    /// Queues Create Conference: the worker connects to serverAddress ("host:port", the
    /// control port P), logs in as the organiser and asks the server for a conference.
    /// On success onCreateConference(conference, addr); on any failure
    /// onConferenceFailed(code) and the conference ends by itself (code: a
    /// KtSdk_ErrorCode; 3 and 4 are the server's refusals, any other server value is
    /// passed on, 11 for an unreachable server, a refused login or the command's
    /// deadline, 12 for an invalid reply). saveHistory and the texts go to the server as
    /// they are; loginExtra, if not empty, is appended to every login of the conference.
    /// False, with nothing queued, for an empty confType or confSubject, a loginExtra
    /// containing "||", an address with nothing after its first ':', a port above 65535,
    /// or when the worker pool is not started.
    virtual bool createConference(const std::string& serverAddress, const std::string& confType,
                                  const std::string& confSubject,
                                  const std::string& confDescription, const std::string& mailAddr,
                                  bool saveHistory, int subscriberId,
                                  const std::string& loginExtra) = 0;
    /// Queues Join Conference for the existing conference confId at serverAddress, as a
    /// participant. The server has no join request: the conference is set up locally and
    /// reported through onJoinConference(conference); whether this user may use it is
    /// checked by the server at the first request, usually the first createTextStream /
    /// createFileStream: a server that refuses the stream gives onCommandFailed with its
    /// code (4 from ktserver for a user who is not a participant), one that grants it but
    /// refuses the data connection's join onCommandFailed(11). False, with nothing queued,
    /// for an empty confId, a loginExtra containing "||", an address with nothing after
    /// its first ':', a port above 65535, or when the worker pool is not started.
    virtual bool joinConference(const std::string& serverAddress, const std::string& confId,
                                int subscriberId, const std::string& loginExtra) = 0;
    /// Queues Terminate Conference: asks the server to close the conference for everyone.
    /// A refusal comes through the conference's onCommandFailed (4: no permission);
    /// success has no callback. The conference object stays: still call endConference.
    /// A pointer that is not a live conference of this factory is ignored.
    virtual void terminateConference(IConference* conference) = 0;
    /// Queues End Conference, which leaves it: the streams are deleted, LOGOUT is sent
    /// first on each open connection when sendLogout is true, and the connections close.
    /// Commands queued before it still run; from now on every operation on the
    /// conference returns true and queues nothing, and no callback follows the end. The
    /// conference and stream pointers stay valid until the end has run (fini() waits for
    /// it). A pointer that is not a live conference of this factory is ignored.
    virtual void endConference(IConference* conference, bool sendLogout) = 0;
    /// Files the subscriber under subscriber->getSubscriberId() (called now, on this
    /// thread), replacing one filed under the same id. Null is ignored. The application
    /// owns the subscriber and keeps it alive until it is unregistered or every
    /// conference it was named for has ended.
    virtual void registerSubscriber(IConferenceFactorySubscriber* subscriber) = 0;
    /// The subscriber filed under subscriberId, or null.
    virtual IConferenceFactorySubscriber* getSubscriber(int subscriberId) = 0;
    /// The library's own bookkeeping of live conferences; an application must not call it.
    virtual void addConference(IConference* conference) = 0;
    /// The library's own bookkeeping of live conferences; an application must not call it.
    virtual void removeConference(IConference* conference) = 0;
    /// Removes what is filed under subscriber->getSubscriberId(); null is ignored. Once it
    /// has returned the library makes no further call to that subscriber (a callback in
    /// progress on a library thread completes first, so do not call it while holding a
    /// lock that callback needs).
    virtual void unregisterSubscriber(IConferenceFactorySubscriber* subscriber) = 0;
    /// The application deletes a factory once it is closed and its conferences have ended.
    virtual ~IConferenceFactory() {}
};

#endif
