// One conference as this client sees it: the object behind every IConference pointer.
// Public operations only queue commands; the conference's worker runs them, talks to the
// server and reports through the subscribers. Inbound traffic arrives on the reactor
// thread through the data connection.
//
// Thread rules: public operations on any thread only queue (they never wait for the
// worker or the network); the *_i operations and execCommand run on the conference's
// worker, one command at a time; inbound dispatch (onReceive*, onDataConnectionLost)
// and the timers run on the reactor thread. Lock order: docs/architecture.md.
#ifndef KTSDK_KT_CONFERENCE_H
#define KTSDK_KT_CONFERENCE_H

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <ace/Event_Handler.h>

#include "KT_AppCall.h"
#include "KT_Lock.h"
#include "KtSdk/IConference.h"
#include "KtSdk/IConferenceSubscriber.h"

class IConferenceFactory;
class KT_Command;
class KT_CommandAttr;
class KT_ConferenceFactory;
class KT_ConferencesTask;
class KT_CtrlConnection;
class KT_DataConnection;
class KT_ResumeSession;
class KT_Stream;
class KT_StreamHold;
class REDO_Message;
class REDO_Response;
class BaseData;
class RedoException;

class KT_Conference : public IConference, public ACE_Event_Handler {
  public:
    // onReceiveTextMessage: the frame was well formed but its content did not decode; a
    // notification that the server will close the data connection (code 1); or that it
    // closes it now for idleness (code 2), so the library closes it too.
    enum { CONTENT_INVALID = 1, CLOSE_ANNOUNCED = 2, TIMED_OUT = 3 };

    KT_Conference(const char* host, int port, const char* role, IConferenceFactory* factory,
                  const std::string& loginExtra);
    ~KT_Conference() override;

    // IConference
    std::string getConfId() override;
    std::string getServerAddr() override;
    bool addParticipant(Sptr<REDO_ParticipantList>& participants) override;
    bool addParticipant(const std::string& partId, const std::string& role) override;
    bool removeParticipant(const std::string& partId) override;
    void listParticipants() override;
    bool createTextStream(const std::string& dir) override;
    bool createFileStream(const std::string& dir) override;
    void removeStream(IStream* stream) override;
    void registerSubscriber(IConferenceSubscriber* subscriber) override;
    void unregisterSubscriber() override;

    // The reference count, kept in a std::atomic rather than ACE's counter (inside libACE,
    // which ThreadSanitizer does not see): the last release on one thread is then ordered
    // after every use on the others. Starts at one, the owner's.
    Reference_Count add_reference() override;
    Reference_Count remove_reference() override;

    // ACE_Event_Handler: deferred deletion and the conference timer, on the reactor thread.
    int handle_exception(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;

    // Called by the factory on the application's thread.
    static bool createConference(const std::string& serverAddress, const std::string& confType,
                                 const std::string& confSubject, const std::string& confDescription,
                                 const std::string& mailAddr, bool saveHistory, int subscriberId,
                                 const std::string& loginExtra, KT_ConferenceFactory* factory);
    static bool joinConference(const std::string& serverAddress, const std::string& confId,
                               int subscriberId, const std::string& loginExtra,
                               KT_ConferenceFactory* factory);
    static void terminateConference(KT_Conference* conference);

    // Queues End Conference (once).
    void end();
    // Tears down after End Conference: closes the connections and posts the deletion.
    void destroy();
    bool isEnded();
    // End Conference is queued, or has run.
    bool endIssued();
    void setSendLogout(bool sendLogout) { sendLogout_ = sendLogout; }
    bool getSendLogout() const { return sendLogout_.load(); }

    // Takes ownership of attr (which may be null). Any thread.
    bool putCommand(int type, KT_CommandAttr* attr);
    std::string nextRequestId();
    void execCommand(KT_Command* command);
    // Runs consecutive Send Stream commands (types 10 and 11) of this conference as
    // execCommand would, one after the other, but with one write for all their blocks.
    void execSendCommands(KT_Command* const* commands, size_t count);
    static bool isSendCommand(const KT_Command* command);

    std::string getLoginExtra() const { return loginExtra_; }
    std::string getMediaType();
    // The kind of traffic the data connection carries ("text" or "file"); set by the
    // worker when a stream is created, and by tests that feed a connection directly.
    void setMediaType(const std::string& mediaType);
    std::string getUserId() const { return userId_; }

    // Inbound dispatch, from the data connection on the reactor thread.
    int onReceiveTextMessage(REDO_Message& message);
    int onReceiveFileBlock(const char* data, int length);
    void onReceiveFileNotify(int code);
    // Reactor thread: the data connection was closed by the server or failed (reason, a
    // KtSdk_Reason). In a resume session the library gets it back; otherwise the loss is
    // reported once (onCommandFailed 11) unless the server announced the close, and
    // stream sends are refused until a new stream reopens the connection.
    void onDataConnectionLost(bool announced, int reason);
    // Reactor thread: the server said it closes the data connection (NOTIFY 1 or 2), so
    // its close, or a write that fails on it meanwhile, is no loss to report.
    void onDataCloseAnnounced();
    bool isDataLost() const { return dataLost_.load(); }
    // Resume is getting the lost data connection back (sends wait, nothing is heard).
    bool isDataInterrupted() const;

    // Worker-side operations.
    void createConference_i(KT_CommandAttr* attr);
    void joinConference_i(KT_CommandAttr* attr);
    void terminateConference_i();
    void endConference_i();
    void addParticipants_i(KT_CommandAttr* attr);
    void removeParticipant_i(KT_CommandAttr* attr);
    void listParticipant_i();
    void createTextStream_i(KT_CommandAttr* attr);
    void createFileStream_i(KT_CommandAttr* attr);
    void removeStream_i(KT_CommandAttr* attr);
    void listStream_i();
    // Resume: one try at getting the data connection back.
    void resume_i();

    void setDataConnAddr(const std::string& serverAddr);

    // For the library's own tests.
    KT_CtrlConnection* ctrlConnection() { return ctrlConnection_; }
    KT_DataConnection* dataConnection() { return dataConnection_; }
    KT_ConferencesTask* task() const { return task_; }
    KT_ResumeSession* resumeSession() const { return resume_.get(); }
    size_t streamCount();
    // The listed streams, in list order.
    std::vector<IStream*> streams();
    // Whether a stream of that kind is listed (inbound traffic of that kind waits until
    // one is).
    bool hasStream(const std::string& kind);
    // Conferences constructed and not yet deleted, process-wide.
    static int liveCount() { return liveCount_.load(); }

  private:
    // The first stream of that kind, held; empty when there is none.
    KT_StreamHold firstStream(const std::string& kind);
    int processTextMessage(REDO_Message& message);
    int processNotify(REDO_Message& message);
    // Sends payload as a request of `type` on the control connection and parses the
    // answer into `answer`, which it returns; null when there is no control connection
    // (nothing is sent). Raises 11 "<prefix>: Socket Error" when the exchange fails and
    // 12 "<prefix>: Invalid response from server" when the answer is not a response.
    // The answer must be of type + 1 and carry the request's reqId, else it is another
    // request's answer or garbage: 12 as well.
    Sptr<REDO_Response> ask(int type, const std::string& reqId, const BaseData& payload,
                            const Sptr<REDO_Response>& answer, const char* prefix,
                            const char* socketError = nullptr);
    void parseResponse(REDO_Message& response, REDO_Response& payload, const char* prefix);
    // Raises the listed message for a listed return value and "<prefix>: Server refused
    // request" with the server's code for any other non-zero one.
    struct Refusal {
        int code;
        const char* message;
    };
    // line: where the caller read the return value, for the failure's log line.
    void raiseRefusal(int returnValue, const char* prefix, std::initializer_list<Refusal> listed,
                      int line);
    void createStream_i(KT_CommandAttr* attr, bool text);
    // Resume (docs/protocol.md): the data connection of a live session was lost (any
    // thread): the application may hear of it and a try is queued. Once per loss.
    void interrupt(int reason);
    // The session cannot be got back: the loss is reported as without resume.
    void giveUp(int reason);
    // Another stream takes the data connection: the session ends (a LOGOUT, or the loss
    // of what waited) before it is re-aimed.
    void endSession();
    // The next try after a failed one, after a pause on the reactor.
    void retryLater();
    // Calls the factory's connection subscriber, if one is filed, with its lock held;
    // nothing once the conference has ended.
    template <class F>
    void notifyConnection(const char* callback, F&& call);
    void reportCommandFailure(const std::string& name, const RedoException& e);
    // A write to the data connection failed: the connection is failed and the loss
    // reported once; later sends are dropped without a report each.
    void dataWriteFailed(const std::string& name, const RedoException& e);
    // Calls the conference subscriber, if one is registered, with its lock held.
    // Nothing once the conference has ended: End Conference sets that under this lock.
    template <class F>
    void notifySubscriber(const char* callback, F&& call) {
        KT_Guard guard(subscriberLock_);
        if (subscriber_ != nullptr && !isEnded()) {
            KT_callApp(callback, [&] { call(subscriber_); });
        }
    }
    // Runs before() and then the factory subscriber's callback, with the factory's
    // subscriber lock held across both.
    template <class Before, class F>
    void notifyFactory(const char* callback, Before&& before, F&& call);
    void startConferenceTimer();
    void cancelConferenceTimer();
    void setConfId(const std::string& confId);
    void setServerAddrText(const std::string& addr);
    void discardUnused();

    std::string userId_;
    std::string confId_;
    std::string serverAddr_;
    std::string loginExtra_;
    std::string mediaType_;
    // Guards confId_, serverAddr_ and mediaType_, which the worker writes while the
    // application and the reactor thread read them.
    KT_Mutex fieldsLock_;
    int reqIdCounter_;
    IConferenceSubscriber* subscriber_;
    KT_Mutex subscriberLock_;
    KT_Mutex streamsLock_;
    // One reference each; a removed stream goes once nothing else holds it.
    std::vector<KT_Stream*> streams_;
    // The streams of an ended conference, freed with it: a call that another thread is
    // making at the end may still be inside one.
    std::vector<KT_Stream*> retiredStreams_;
    KT_CtrlConnection* ctrlConnection_;
    KT_Mutex ctrlConnectionLock_;
    KT_DataConnection* dataConnection_;
    KT_Mutex dataConnectionLock_;
    std::atomic<bool> sendLogout_;
    // The data connection was lost or failed and no stream has reopened it since.
    std::atomic<bool> dataLost_;
    // The server announced the close of the current session.
    std::atomic<bool> dataCloseAnnounced_;
    // The resume extension's session of the data connection, shared with it.
    std::shared_ptr<KT_ResumeSession> resume_;
    // Tries since the loss (worker); the one-shot timer of the next one (timerLock_).
    int resumeTries_;
    // The reason of an interruption the worker has not told the application yet.
    std::atomic<int> interruptedBecause_;
    // The application was told of an interruption and not yet of its end (worker): a
    // connection lost again while it was being got back is the same outage.
    bool interruptionTold_;
    long resumeTimerId_;
    KT_ConferenceFactory* factory_;
    // The process's reactor, taken from the factory at construction: the deletion on the
    // reactor thread may run after the application has freed the factory (after fini).
    ACE_Reactor* const reactor_;
    bool ended_;
    KT_Mutex endedLock_;
    bool endQueued_;
    KT_Mutex commandLock_;
    long timerId_;
    KT_Mutex timerLock_;
    // Keeps the worker allocated for as long as this conference may queue to it.
    std::shared_ptr<KT_ConferencesTask> taskRef_;
    KT_ConferencesTask* task_;
    int subscriberId_;
    static std::atomic<int> liveCount_;
    std::atomic<long> references_{1};
};

#endif
