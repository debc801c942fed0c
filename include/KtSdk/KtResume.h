/// \file
/// Resume: a conference that loses its server for a while, or whose server freezes, gets
/// it back by itself and misses nothing.
///
/// When the server offers it at login (ktserver does), a factory's data connections run
/// the resume extension of docs/protocol.md: every page message, typing indication,
/// notification and file block is numbered in each direction and kept by its sender until
/// the other side acknowledges it; each side sends a no-op when it has been quiet and
/// counts a connection that stays silent as lost (10 s by default, the server's choice).
/// A lost data connection is replaced at once, and again after each failed try with
/// pauses of at most 200 ms, for as long as the resume window lasts: each side then sends
/// what the other has not received, in order, once. The application's code does nothing
/// for it: a short outage is invisible unless an IConnectionSubscriber is registered.
///
/// Meanwhile the conference's sends return true and wait: page messages and file blocks
/// are written once the connection is back, and file blocks are confirmed
/// (IFileStreamSubscriber::onSendFileBlock) as they are written. A conference keeps at
/// most 8 MiB of what is sent and not yet acknowledged, or waits; a send past that is
/// refused (false, with an LM_ERROR line) rather than dropped. When the window passes
/// without the connection coming back, or the server says it cannot resume (the window
/// there passed, or the conference's backlog grew too large), the library gives up and
/// reports the loss exactly as without resume: onCommandFailed(11) once, and sends are
/// refused until a new stream opens a new data connection.
///
/// Control requests are not resumed: one whose connection is lost fails with 11 as
/// always, and the next request connects again.
#ifndef KTSDK_KTRESUME_H
#define KTSDK_KTRESUME_H

#include "KtSdk/Export.h"

class IConference;
class IConferenceFactory;

/// Hears, for every conference of a factory, that its data connection was lost, that it
/// is back, or that the library gave up on it. Optional: without it an outage the library
/// mends is invisible. Implemented by the application and registered with
/// KtSdk_SetConnectionSubscriber.
///
/// Thread rules: every call runs on the conference's worker (the reactor thread, which
/// notices most losses, only hands them on), in the order interrupted, then resumed or
/// given up. Every call runs with the factory's connection-subscriber lock held, which
/// only these calls and KtSdk_SetConnectionSubscriber take, and with no other library
/// lock a worker or the reactor needs; the locks are
/// recursive, so a callback may call into the library (send, end the conference), and
/// KtSdk_SetConnectionSubscriber(factory, null) waits for a call in progress (do not make
/// that call while holding a lock the callback needs). A callback must not block for long
/// and must not throw (an exception is caught at the library boundary, logged once at
/// LM_ERROR, and lost). No call comes for a conference once its end has run.
class IConnectionSubscriber {
  public:
    /// conference's data connection was lost; the library is getting it back. reason is a
    /// KtSdk_Reason (KtErrors.h): why it was lost.
    virtual void onInterrupted(IConference* conference, int reason) = 0;
    /// conference is connected again and nothing was lost.
    virtual void onResumed(IConference* conference) = 0;
    /// The library gave up on conference's data connection; reason (a KtSdk_Reason) says
    /// why. onCommandFailed(11) reports the loss to the conference's subscriber as well.
    virtual void onGivenUp(IConference* conference, int reason) = 0;
    /// The library never destroys a subscriber.
    virtual ~IConnectionSubscriber() {}
};

extern "C" {
/**
 * @brief How long a factory's conferences try to get a lost data connection back.
 *
 * The window counts from the loss; the server's own window (in its offer) caps it. The
 * setting applies to the data connections the factory opens next. Any thread.
 *
 * @param factory a factory of this library (from createConferenceFactory).
 * @param windowSeconds 0 turns resume off for the factory (its connections then run as
 *        with a server that offers nothing); 1 to 3600. The default is 30.
 * @return KTSDK_OK, or KTSDK_ERR_BAD_PARAM (with an LM_ERROR line) when factory is not the
 *         library's or windowSeconds is out of range; the setting is then unchanged.
 */
KTSDK_EXPORT int KtSdk_SetResume(IConferenceFactory* factory, int windowSeconds);

/**
 * @brief Files the connection subscriber of a factory's conferences, replacing any other.
 *
 * @param factory a factory of this library.
 * @param subscriber the application's, kept until it is replaced or removed; null removes
 *        it, and once that call has returned no further call reaches the old one.
 * @return KTSDK_OK, or KTSDK_ERR_BAD_PARAM when factory is not the library's.
 */
KTSDK_EXPORT int KtSdk_SetConnectionSubscriber(IConferenceFactory* factory,
                                               IConnectionSubscriber* subscriber);
}

#endif
