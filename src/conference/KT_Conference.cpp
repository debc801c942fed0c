/*
 * Carries one conference from create or join to its end. Public calls become commands that
 * putCommand queues on a shared worker; execCommand and execSendCommands run them there, in queue
 * order, as requests on the control connection or writes on the data connection, and results reach
 * the application through callbacks. Inbound messages take the other way, from the data connection
 * to the first stream of the matching kind or to the subscriber. When a resumable data connection
 * is lost, interrupt, resume_i and retryLater try to get it back until it works or giveUp reports
 * the loss. The end must go through end(), endConference_i and destroy in that order, since calls
 * and timers on other threads may still hold the object. Separate locks guard the connections,
 * streams, subscriber, timers, text fields and end flags.
 */
#include "conference/KT_Conference.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include <ace/Reactor.h>

#include "KT_Tuning.h"
#include "KtSdk/IConferenceFactorySubscriber.h"
#include "KtSdk/KtErrors.h"
#include "KtSdk/KtResume.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "command/KT_Command.h"
#include "command/KT_ConferencesTask.h"
#include "conference/RedoException.h"
#include "connection/KT_CtrlConnection.h"
#include "connection/KT_DataConnection.h"
#include "connection/KT_Listener.h"
#include "connection/KT_ResumeSession.h"
#include "connection/KT_SocketIO.h"
#include "entry/KT_ConferenceFactory.h"
#include "stream/KT_FileStream.h"
#include "stream/KT_StreamTypes.h"
#include "stream/KT_TextStream.h"
#include "entry/KT_Fork.h"

#define KT_CONF_RAISE(code, msg) KT_RAISE(code, msg, "KT_Conference")
#define KT_CONF_RAISE_BECAUSE(code, msg, reason, detail) \
    KT_RAISE_BECAUSE(code, msg, "KT_Conference", reason, detail)

namespace {
// createConference hands this role to both connections, joinConference the one below.
const char ROLE_ORGANISER[] = "organiger";
const char ROLE_PARTICIPANT[] = "participator";

// Splits "host:port" at its first colon, or "[v6 address]:port" after its bracket. The
// port is the leading decimal digits after the colon (0 when there are none). False when
// there is no colon, nothing after it, or the port cannot be a TCP port.
bool splitAddress(const std::string& address, std::string& host, int& port) {
    // With "host:5060" the colon is at 4, so the host is characters 0 to 3 and the port 5060. With
    // "[::1]:80" the closing bracket is at 4 and the colon at 5, so the host is the three
    // characters "::1" without brackets.
    size_t colon = address.find(':');
    size_t hostStart = 0;
    size_t hostEnd = colon;
    if (!address.empty() && address[0] == '[') {
        hostStart = 1;
        hostEnd = address.find(']');
        // A missing closing bracket leaves colon at npos, which the size test below rejects
        // together with an address that ends at its bracket.
        colon = hostEnd == std::string::npos ? hostEnd : hostEnd + 1;
        if (colon >= address.size() || address[colon] != ':') {
            return false;
        }
    }
    if (colon == std::string::npos || colon + 1 == address.size()) {
        return false;
    }
    // host is written before the port is checked, so a caller that gets false must not rely on
    // host being unchanged.
    host = address.substr(hostStart, hostEnd - hostStart);
    long value = 0;
    // The limit is tested after each digit, so value never grows past 655359 and cannot overflow,
    // however many digits follow. "h:65535" passes and "h:65536" fails at its last digit; "h:80x"
    // stops at the x and gives 80.
    for (size_t i = colon + 1; i < address.size() && address[i] >= '0' && address[i] <= '9'; ++i) {
        value = value * 10 + (address[i] - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = static_cast<int>(value);
    return true;
}

// The act of the one-shot timer that queues the next resume try.
const char kResumeTimer = 0;
// The longest pause between two tries: the connection is back within it once the path is.
const long RESUME_PAUSE_MAX_MSEC = 200;

// The application's view of a stream the conference holds.
IStream* streamOf(KT_Stream* stream) {
    // The cast goes through the concrete class because KT_Stream and IStream are separate views of
    // the same object. A kind other than TEXT is taken for a file stream, so a third kind would
    // need its own branch here.
    if (stream->kind() == KT_StreamTypes::TEXT) {
        return static_cast<KT_TextStream*>(stream);
    }
    return static_cast<KT_FileStream*>(stream);
}

}  // namespace

// before runs even when there is no factory or no subscriber to tell, and ahead of call when there
// is one. execCommand depends on both: the end of a failed conference is queued whether or not
// anybody listens.
template <class Before, class F>
void KT_Conference::notifyFactory(const char* callback, Before&& before, F&& call) {
    if (factory_ == nullptr) {
        before();
        return;
    }
    factory_->withSubscriber(subscriberId_, [&](IConferenceFactorySubscriber* subscriber) {
        before();
        if (subscriber != nullptr) {
            KT_callApp(callback, [&] { call(subscriber); });
        }
    });
}

// Counts the conference objects that exist, raised in the constructor and lowered in the
// destructor. A conference that has ended still counts until its last reference is gone.
std::atomic<int> KT_Conference::liveCount_(0);

// Relaxed order is enough here: whoever adds a reference already holds one or knows the object is
// alive, so nothing has to be synchronised.
ACE_Event_Handler::Reference_Count KT_Conference::add_reference() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The acquire-release decrement makes what other threads wrote before dropping their references
// visible to the thread that deletes. The count is kept in a local because no member may be read
// after the delete.
ACE_Event_Handler::Reference_Count KT_Conference::remove_reference() {
    const long left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

// Does not fail visibly: a connection that cannot be allocated stays null with errno set, and the
// methods that use it test for null under its lock. A factory of another class than
// KT_ConferenceFactory leaves factory_ null and with it reactor_, so such a conference has no
// timers and no factory callbacks. reactor_ is computed from factory_, so factory_ must be
// declared before it.
KT_Conference::KT_Conference(const char* host, int port, const char* role,
                             IConferenceFactory* factory, const std::string& loginExtra)
    : ACE_Event_Handler(nullptr, 0),
      loginExtra_(loginExtra),
      reqIdCounter_(0),
      subscriber_(nullptr),
      ctrlConnection_(nullptr),
      dataConnection_(nullptr),
      sendLogout_(true),
      dataLost_(false),
      dataCloseAnnounced_(false),
      resume_(std::make_shared<KT_ResumeSession>()),
      resumeTries_(0),
      interruptedBecause_(KTSDK_REASON_NONE),
      interruptionTold_(false),
      resumeTimerId_(-1),
      factory_(dynamic_cast<KT_ConferenceFactory*>(factory)),
      reactor_(factory_ != nullptr ? factory_->reactor() : nullptr),
      ended_(false),
      endQueued_(false),
      timerId_(-1),
      task_(nullptr),
      subscriberId_(0) {
    ++liveCount_;
    // With this policy on, the reactor takes a reference of its own for each timer and
    // notification it holds, so the object cannot be deleted between scheduling and dispatch.
    reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
    // taskRef_ keeps the worker allocated for the life of this conference, even after the pool has
    // been stopped; task_ is only a shorter way to it. It is null when the pool is not fully
    // started, and putCommand then refuses.
    taskRef_ = KT_acquireConferencesTask();
    task_ = taskRef_.get();
    if (factory_ != nullptr) {
        userId_ = factory_->userId();
    }
    // The data connection starts one port above the control connection: 5000 for control gives
    // 5001 for data. setDataConnAddr aims it anew each time a stream is created.
    const unsigned short ctrlPort = static_cast<unsigned short>(port);
    const unsigned short dataPort = static_cast<unsigned short>(port + 1);
    ctrlConnection_ =
        new (std::nothrow) KT_CtrlConnection(host, ctrlPort, role, factory, loginExtra);
    if (ctrlConnection_ == nullptr) {
        errno = ENOMEM;
    } else {
        ctrlConnection_->setConference(this);
    }
    dataConnection_ =
        new (std::nothrow) KT_DataConnection(host, dataPort, role, factory, loginExtra);
    if (dataConnection_ == nullptr) {
        errno = ENOMEM;
    } else {
        dataConnection_->setConference(this);
        // The session is shared with the data connection, so the connection and this class see the
        // same resume state and the same record of what has been sent.
        dataConnection_->setResumeSession(resume_);
    }
}

// After a normal end streams_ is empty and the streams are in retiredStreams_; both lists are
// released for the paths that never reached endConference_i. The connections are only forgotten
// here, because destroy and discardUnused take them out and close them before they drop the
// conference's reference.
KT_Conference::~KT_Conference() {
    --liveCount_;
    for (KT_Stream* stream : streams_) {
        stream->release();
    }
    for (KT_Stream* stream : retiredStreams_) {
        stream->release();
    }
    {
        KT_Guard guard(ctrlConnectionLock_);
        ctrlConnection_ = nullptr;
    }
    {
        KT_Guard guard(dataConnectionLock_);
        dataConnection_ = nullptr;
    }
}

// ---------------------------------------------------------------- static operations

bool KT_Conference::createConference(const std::string& serverAddress, const std::string& confType,
                                     const std::string& confSubject,
                                     const std::string& confDescription,
                                     const std::string& mailAddr, bool saveHistory,
                                     int subscriberId, const std::string& loginExtra,
                                     KT_ConferenceFactory* factory) {
    // True means only that the create command was accepted. The outcome comes later from the
    // worker, as onCreateConference or onConferenceFailed.
    KT_TRACE("KT_Conference::createConference");
    std::string host;
    int port = 0;
    // "||" separates login fields: an extra text carrying it would add fields.
    if (confType.empty() || confSubject.empty() || loginExtra.find("||") != std::string::npos ||
        !splitAddress(serverAddress, host, port)) {
        KT_TRACE_LINE();
        return false;
    }
    KT_Conference* conference =
        new (std::nothrow) KT_Conference(host.c_str(), port, ROLE_ORGANISER, factory, loginExtra);
    if (conference == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // The subscriber id, the media type and the entry in the factory are set before the command is
    // queued, because the worker may run it at once and needs them to report back. After a
    // successful putCommand the conference may already be in use, or even gone, on another thread
    // and is not touched again.
    conference->subscriberId_ = subscriberId;
    conference->setMediaType(confType);
    factory->addConference(conference);
    KT_CommandAttr* attr = new (std::nothrow) KT_CreateConfCommandAttr(
        serverAddress, confType, confSubject, confDescription, mailAddr, saveHistory);
    // putCommand takes attr over whatever it returns, so a refusal leaves nothing to free here but
    // the conference itself.
    if (attr == nullptr || !conference->putCommand(KT_CMD_CREATE_CONFERENCE, attr)) {
        if (attr == nullptr) {
            errno = ENOMEM;
        }
        // Nobody will ever hear of this conference: do not leave it behind.
        conference->discardUnused();
        return false;
    }
    return true;
}

bool KT_Conference::joinConference(const std::string& serverAddress, const std::string& confId,
                                   int subscriberId, const std::string& loginExtra,
                                   KT_ConferenceFactory* factory) {
    // Follows the same steps as createConference, but nothing has been sent to the server when
    // onJoinConference arrives: joinConference_i only records the id and checks that the
    // connections exist.
    KT_TRACE("KT_Conference::joinConference");
    std::string host;
    int port = 0;
    if (confId.empty() || loginExtra.find("||") != std::string::npos ||
        !splitAddress(serverAddress, host, port)) {
        KT_TRACE_LINE();
        return false;
    }
    KT_Conference* conference =
        new (std::nothrow) KT_Conference(host.c_str(), port, ROLE_PARTICIPANT, factory, loginExtra);
    if (conference == nullptr) {
        errno = ENOMEM;
        return false;
    }
    conference->subscriberId_ = subscriberId;
    factory->addConference(conference);
    KT_CommandAttr* attr = new (std::nothrow) KT_JoinConfCommandAttr(serverAddress, confId);
    if (attr == nullptr || !conference->putCommand(KT_CMD_JOIN_CONFERENCE, attr)) {
        if (attr == nullptr) {
            errno = ENOMEM;
        }
        // The command was refused, so the worker holds no pointer to this conference and it can be
        // taken apart on the calling thread.
        conference->discardUnused();
        return false;
    }
    return true;
}

// Asks the server to terminate the conference; it does not end the local object, which lives on
// until end() is called. A refusal by the queue is not passed on to the caller.
void KT_Conference::terminateConference(KT_Conference* conference) {
    KT_TRACE("KT_Conference::terminateConference");
    KT_CommandAttr* attr = new (std::nothrow) KT_TerminateConfCommandAttr();
    if (attr == nullptr) {
        errno = ENOMEM;
        return;
    }
    conference->putCommand(KT_CMD_TERMINATE_CONFERENCE, attr);
}

// Takes apart a conference whose first command was never queued. No worker command and no timer
// refers to it yet, so it skips the detour over the reactor that destroy needs. The last line may
// delete the object, so nothing may follow it.
void KT_Conference::discardUnused() {
    if (factory_ != nullptr) {
        factory_->removeConference(this);
    }
    KT_CtrlConnection* ctrl = nullptr;
    KT_DataConnection* data = nullptr;
    {
        KT_Guard guard(ctrlConnectionLock_);
        // The pointer is swapped out under the lock and closed after the lock is released: another
        // thread then finds null instead of a connection that is closing, and does not wait for
        // the close.
        std::swap(ctrl, ctrlConnection_);
    }
    {
        KT_Guard guard(dataConnectionLock_);
        std::swap(data, dataConnection_);
    }
    if (ctrl != nullptr) {
        // Detached before the close, so that the closing connection no longer calls back into a
        // conference that is about to go.
        ctrl->setConference(nullptr);
        ctrl->close(std::string(), false, true);
    }
    if (data != nullptr) {
        data->setConference(nullptr);
        data->close(std::string(), false, true);
    }
    remove_reference();
}

// ---------------------------------------------------------------- fields

std::string KT_Conference::getConfId() {
    // The text fields are handed out as copies made under fieldsLock_, because the worker sets
    // them while application threads read them. In a forked child the answer is an empty string.
    if (KT_Fork::refused("IConference::getConfId")) {
        return std::string();
    }
    KT_Guard guard(fieldsLock_);
    return confId_;
}

std::string KT_Conference::getServerAddr() {
    if (KT_Fork::refused("IConference::getServerAddr")) {
        return std::string();
    }
    KT_Guard guard(fieldsLock_);
    return serverAddr_;
}

std::string KT_Conference::getMediaType() {
    KT_Guard guard(fieldsLock_);
    return mediaType_;
}

void KT_Conference::setConfId(const std::string& confId) {
    KT_Guard guard(fieldsLock_);
    confId_ = confId;
}

void KT_Conference::setServerAddrText(const std::string& addr) {
    KT_Guard guard(fieldsLock_);
    serverAddr_ = addr;
}

void KT_Conference::setMediaType(const std::string& mediaType) {
    KT_Guard guard(fieldsLock_);
    mediaType_ = mediaType;
}

bool KT_Conference::isEnded() {
    KT_Guard guard(endedLock_);
    return ended_;
}

// True from the moment the end is queued, not only once it has run. It takes commandLock_ first
// and endedLock_ inside it, the order putCommand uses too; taking them the other way round
// elsewhere could deadlock.
bool KT_Conference::endIssued() {
    KT_Guard guard(commandLock_);
    return endQueued_ || isEnded();
}

size_t KT_Conference::streamCount() {
    KT_Guard guard(streamsLock_);
    return streams_.size();
}

// The pointers carry no reference. One stays good only until its stream is removed or the
// conference is freed, and a stream still being announced by createStream_i is not listed yet.
std::vector<IStream*> KT_Conference::streams() {
    KT_Guard guard(streamsLock_);
    std::vector<IStream*> listed;
    for (KT_Stream* stream : streams_) {
        listed.push_back(streamOf(stream));
    }
    return listed;
}

// Counts up from 0, so the first request carries "1". ask accepts an answer only if it brings the
// same id back.
std::string KT_Conference::nextRequestId() {
    return std::to_string(++reqIdCounter_);
}

// ---------------------------------------------------------------- public operations

bool KT_Conference::addParticipant(Sptr<REDO_ParticipantList>& participants) {
    KT_TRACE("KT_Conference::addParticipant");
    if (KT_Fork::refused("IConference::addParticipant")) {
        return false;
    }
    KT_AddParticipantCommandAttr* attr = new (std::nothrow) KT_AddParticipantCommandAttr();
    if (attr == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // A null list and null entries are skipped rather than refused. With nothing left the command
    // is still queued and the call returns true, but addParticipants_i then sends no request.
    if (participants) {
        for (int i = 0; i < participants->getParticipantCount(); ++i) {
            Sptr<REDO_Participant> participant = participants->getParticipant(i);
            if (participant) {
                attr->addParticipant(KT_AddParticipantCommandAttr::Participant(
                    participant->getRoleList(), participant->getPartId()));
            }
        }
    }
    return putCommand(KT_CMD_ADD_PARTICIPANT, attr);
}

bool KT_Conference::addParticipant(const std::string& partId, const std::string& role) {
    KT_TRACE("KT_Conference::addParticipant");
    if (KT_Fork::refused("IConference::addParticipant")) {
        return false;
    }
    if (partId.empty() || role.empty()) {
        KT_TRACE_LINE();
        return false;
    }
    KT_AddParticipantCommandAttr* attr = new (std::nothrow) KT_AddParticipantCommandAttr();
    if (attr == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // The single role is wrapped in a list of one, so both overloads reach the worker in the same
    // form.
    attr->addParticipant(KT_AddParticipantCommandAttr::Participant({role}, partId));
    return putCommand(KT_CMD_ADD_PARTICIPANT, attr);
}

bool KT_Conference::removeParticipant(const std::string& partId) {
    KT_TRACE("KT_Conference::removeParticipant");
    if (KT_Fork::refused("IConference::removeParticipant")) {
        return false;
    }
    if (partId.empty()) {
        KT_TRACE_LINE();
        return false;
    }
    KT_CommandAttr* attr = new (std::nothrow) KT_RemoveParticipantCommandAttr(partId);
    if (attr == nullptr) {
        errno = ENOMEM;
        return false;
    }
    return putCommand(KT_CMD_REMOVE_PARTICIPANT, attr);
}

void KT_Conference::listParticipants() {
    KT_TRACE("KT_Conference::listParticipants");
    if (KT_Fork::refused("IConference::listParticipants")) {
        return;
    }
    // There is no return value to tell whether the request was queued; the answer arrives as
    // onListParticipants, a failure on the worker as onCommandFailed.
    KT_CommandAttr* attr = new (std::nothrow) KT_CommandAttr("List Participant");
    if (attr == nullptr) {
        errno = ENOMEM;
        return;
    }
    putCommand(KT_CMD_LIST_PARTICIPANT, attr);
}

// The media type and the re-aiming of the data connection follow on the worker, in
// queue order: a callback on the reactor thread may create a stream, and must then not
// wait for a worker that holds the data connection across a connect or a write.
bool KT_Conference::createTextStream(const std::string& dir) {
    KT_TRACE("KT_Conference::createTextStream");
    if (KT_Fork::refused("IConference::createTextStream")) {
        return false;
    }
    KT_CommandAttr* attr = new (std::nothrow) KT_CreateTextStreamCommandAttr(dir);
    if (attr == nullptr) {
        errno = ENOMEM;
        return false;
    }
    return putCommand(KT_CMD_CREATE_TEXT_STREAM, attr);
}

// True means accepted, not created. The stream itself comes with onCreateFileStream and a failure
// with onCommandFailed; once the end has been queued the call still returns true and is dropped.
bool KT_Conference::createFileStream(const std::string& dir) {
    KT_TRACE("KT_Conference::createFileStream");
    if (KT_Fork::refused("IConference::createFileStream")) {
        return false;
    }
    KT_CommandAttr* attr = new (std::nothrow) KT_CreateFileStreamCommandAttr(dir);
    if (attr == nullptr) {
        errno = ENOMEM;
        return false;
    }
    return putCommand(KT_CMD_CREATE_FILE_STREAM, attr);
}

void KT_Conference::removeStream(IStream* stream) {
    KT_TRACE("KT_Conference::removeStream");
    if (KT_Fork::refused("IConference::removeStream")) {
        return;
    }
    if (stream == nullptr) {
        KT_TRACE_LINE();
        return;
    }
    // Only the id goes into the command, so the caller's pointer is needed no longer than this
    // call. The stream stays in the list, and goes on receiving, until the server has agreed to
    // the removal.
    KT_CommandAttr* attr = new (std::nothrow) KT_RemoveStreamCommandAttr(stream->getStreamId());
    if (attr == nullptr) {
        errno = ENOMEM;
        return;
    }
    putCommand(KT_CMD_REMOVE_STREAM, attr);
}

void KT_Conference::registerSubscriber(IConferenceSubscriber* subscriber) {
    if (KT_Fork::refused("IConference::registerSubscriber")) {
        return;
    }
    KT_Guard guard(subscriberLock_);
    subscriber_ = subscriber;
}

// processNotify holds subscriberLock_ through its callbacks, so this call waits for a notification
// that is being delivered on another thread. After it returns, processNotify does not start a
// callback on the old subscriber.
void KT_Conference::unregisterSubscriber() {
    if (KT_Fork::refused("IConference::unregisterSubscriber")) {
        return;
    }
    KT_Guard guard(subscriberLock_);
    subscriber_ = nullptr;
}

// Needs the media type set beforehand, since the type picks the port. From "host:5000" a text
// stream gets 5001 and a file stream 5002; with another type, or an address that cannot be split,
// the connection keeps the address it had.
void KT_Conference::setDataConnAddr(const std::string& serverAddr) {
    KT_TRACE("KT_Conference::setDataConnAddr");
    std::string host;
    int port = 0;
    if (!splitAddress(serverAddr, host, port)) {
        KT_TRACE_LINE();
        return;
    }
    KT_Guard guard(dataConnectionLock_);
    if (dataConnection_ == nullptr) {
        KT_TRACE_LINE();
        return;
    }
    // Read with dataConnectionLock_ held, so fieldsLock_ is taken inside it. Code that holds
    // fieldsLock_ must therefore not ask for the data connection.
    const std::string mediaType = getMediaType();
    int offset = 0;
    if (mediaType == KT_StreamTypes::TEXT) {
        offset = 1;
    } else if (mediaType == KT_StreamTypes::FILE) {
        offset = 2;
    } else {
        KT_TRACE_LINE();
        return;
    }
    ACE_INET_Addr addr(static_cast<unsigned short>(port + offset), host.c_str());
    dataConnection_->setServerAddr(addr);
}

// ---------------------------------------------------------------- queuing

bool KT_Conference::putCommand(int type, KT_CommandAttr* attr) {
    OV_Trace kt_trace_("KT_Conference:: putCommand", __LINE__, __FILE__);
    if (KT_Fork::refused("KT_Conference::putCommand")) {
        delete attr;
        return false;
    }
    // Only stream data is subject to the two checks below. Other commands pass them even when the
    // data connection is lost, which is how creating a stream can reopen it.
    const bool send = type == KT_CMD_SEND_TEXT_STREAM || type == KT_CMD_SEND_FILE_STREAM;
    if (send && dataLost_ && !endIssued()) {
        // Reported once when the data connection was lost; until a stream reopens it,
        // sends fail here, at once and without a line each (once the end is queued, they
        // are accepted and dropped like every other call).
        delete attr;
        return false;
    }
    if ((type == KT_CMD_SEND_TEXT_STREAM || type == KT_CMD_SEND_FILE_STREAM) &&
        resume_->state() != KT_ResumeSession::OFF) {
        // What a session keeps until the server has it is bounded: past it the send is
        // refused rather than dropped.
        KT_SendStreamCommandAttr* send = dynamic_cast<KT_SendStreamCommandAttr*>(attr);
        // Checked here, on the caller's thread, so that the caller gets the refusal as a return
        // value. A send without a block skips the test and is skipped again by execSendCommands.
        if (send != nullptr && send->getBlock() != nullptr &&
            !resume_->fits(send->getBlock()->length())) {
            KT_LOG(LM_ERROR,
                   "KtSdk, [status = Send refused, userId = %s, confId = %s, reason = resume "
                   "buffer full]",
                   userId_.c_str(), getConfId().c_str());
            delete attr;
            return false;
        }
    }
    // No worker could be had when the conference was constructed, because the pool was not fully
    // started. That does not change later, so such a conference refuses each command.
    if (task_ == nullptr) {
        delete attr;
        return false;
    }
    // Ownership is nested from here on: the block owns the command and the command carries attr.
    // Each failure below therefore frees just the outermost object made so far.
    KT_Command* command = new (std::nothrow) KT_Command(static_cast<unsigned int>(type), attr);
    if (command == nullptr) {
        errno = ENOMEM;
        delete attr;
        return false;
    }
    KT_ConferencesTask::ConferenceCommand* block =
        new (std::nothrow) KT_ConferencesTask::ConferenceCommand(command, this);
    if (block == nullptr) {
        errno = ENOMEM;
        delete command;
        return false;
    }
    // Read before the block is queued: from then on the worker may run and free the
    // command and, after End Conference, the conference itself.
    const bool debug = OV_LogManager::admits(LM_DEBUG);
    std::string name;
    std::string confId;
    if (debug) {
        name = command->getName();
        confId = getConfId();
    }
    if (type == KT_CMD_END_CONFERENCE) {
        {
            KT_Guard guard(commandLock_);
            // A second end is harmless: its block is freed and the call reports success, since the
            // end it asks for is already on its way.
            if (endQueued_ || isEnded()) {
                delete block;
                return true;
            }
            // From here on nothing else is queued for this conference.
            endQueued_ = true;
        }
        // Queued without the lock held: once it is in the queue the worker may run it
        // and the conference may be gone, so nothing of it is touched afterwards.
        if (!task_->putCommand(block)) {
            delete block;
            // Not queued after all: a later end must still be able to queue it.
            KT_Guard guard(commandLock_);
            endQueued_ = false;
            return false;
        }
    } else {
        // "Not ending, then queue" is one step, so nothing can land behind End
        // Conference. The conference outlives this call: End can only be queued after
        // the lock is released, and runs after this command.
        KT_Guard guard(commandLock_);
        // Dropped with true rather than false: a call that crosses the end is not an error the
        // application has to deal with.
        if (endQueued_ || isEnded()) {
            delete block;
            return true;
        }
        if (!task_->putCommand(block)) {
            delete block;
            return false;
        }
    }
    // Uses only the two copies made before queuing, because the command, and after an end the
    // conference as well, may be gone by now.
    if (debug) {
        KT_LOG(LM_DEBUG, "KtSdk, [status = PutCommand Success, confId = %s, command = %s]",
               confId.c_str(), name.c_str());
    }
    return true;
}

// ---------------------------------------------------------------- execution

void KT_Conference::execCommand(KT_Command* command) {
    // Runs on the worker, one command of this conference at a time. Exceptions of type
    // RedoException from the methods below stop here and become callbacks, so that a failed
    // request does not end the worker thread shared with other conferences.
    KT_TRACE("KT_Conference::execCommand");
    const unsigned int type = command->getType();
    const std::string name = command->getName();
    KT_CommandAttr* attr = command->getAttr();
    // A type above KT_CMD_DATA_ACK is dropped without a word, so a new command must be numbered
    // below it or this bound must move. The end test drops what reaches an ended conference.
    if (type > KT_CMD_DATA_ACK || isEnded()) {
        return;
    }
    // The worker's loop recognises sends and batches them itself, so this branch only covers a
    // send handed in directly, as a batch of one.
    if (isSendCommand(command)) {
        execSendCommands(&command, 1);
        return;
    }
    // Create and join stand apart because their failure is fatal: it goes to the factory's
    // subscriber and ends the conference. A failure of a later command goes to the conference's
    // own subscriber, and the conference carries on.
    if (type == KT_CMD_CREATE_CONFERENCE || type == KT_CMD_JOIN_CONFERENCE) {
        try {
            if (type == KT_CMD_CREATE_CONFERENCE) {
                createConference_i(attr);
            } else {
                joinConference_i(attr);
            }
        } catch (const RedoException& e) {
            if (type == KT_CMD_CREATE_CONFERENCE) {
                KT_LOG(LM_ERROR,
                       "KtSdk, [status = Create Conference Failed, userId = %s, errorCode = %d, "
                       "errorMsg = %s, lineNumber = %d]",
                       userId_.c_str(), e.errorCode, e.errorMsg.c_str(), e.lineNumber);
            } else {
                KT_LOG(LM_ERROR,
                       "KtSdk, [status = Join Conference Failed, userId = %s, confId = %s, "
                       "errorCode = %d, errorMsg = %s, lineNumber = %d]",
                       userId_.c_str(), getConfId().c_str(), e.errorCode, e.errorMsg.c_str(),
                       e.lineNumber);
            }
            // End Conference is queued before the application hears of the failure: an
            // application that then stops the pool (fini) queues its stop behind it, so
            // the conference is still torn down and freed.
            KT_FailureScope failure(e.reason, e.detail);
            notifyFactory(
                "onConferenceFailed", [this] { end(); },
                [&](IConferenceFactorySubscriber* s) { s->onConferenceFailed(e.errorCode); });
            return;
        }
    } else {
        try {
            switch (type) {
                case KT_CMD_TERMINATE_CONFERENCE:
                    terminateConference_i();
                    break;
                case KT_CMD_ADD_PARTICIPANT:
                    addParticipants_i(attr);
                    break;
                case KT_CMD_REMOVE_PARTICIPANT:
                    removeParticipant_i(attr);
                    break;
                case KT_CMD_LIST_PARTICIPANT:
                    listParticipant_i();
                    break;
                case KT_CMD_CREATE_FILE_STREAM:
                    createFileStream_i(attr);
                    break;
                case KT_CMD_CREATE_TEXT_STREAM:
                    createTextStream_i(attr);
                    break;
                case KT_CMD_REMOVE_STREAM:
                    removeStream_i(attr);
                    break;
                case KT_CMD_LIST_STREAM:
                    listStream_i();
                    break;
                case KT_CMD_RESUME:
                    resume_i();
                    // Leaves without the success line at the end of the method: this was one try,
                    // and resume_i writes its own line when the connection is really back.
                    return;
                case KT_CMD_DATA_ACK: {
                    KT_Guard guard(dataConnectionLock_);
                    if (dataConnection_ == nullptr || dataLost_) {
                        return;
                    }
                    // The raise unwinds out of this block and so releases dataConnectionLock_
                    // before the handler below calls dataWriteFailed, which takes the same lock
                    // again.
                    if (!dataConnection_->sendAck()) {
                        KT_CONF_RAISE(KT_ERR_SOCKET, "SendAck: Socket Error");
                    }
                    return;
                }
                case KT_CMD_CTRL_NOOP: {
                    KT_Guard guard(ctrlConnectionLock_);
                    if (ctrlConnection_ == nullptr) {
                        return;
                    }
                    ctrlConnection_->sendNoopMsg();
                    break;
                }
                case KT_CMD_DATA_NOOP: {
                    KT_Guard guard(dataConnectionLock_);
                    if (dataConnection_ == nullptr || dataLost_) {
                        return;
                    }
                    dataConnection_->sendNoopMsg();
                    break;
                }
                case KT_CMD_END_CONFERENCE:
                    // Only marks the conference as ended. The worker's loop sees isEnded
                    // afterwards and calls destroy, so the object outlives this command.
                    endConference_i();
                    break;
                default:
                    break;
            }
        } catch (const RedoException& e) {
            // A socket error while writing a no-op or an acknowledgement means that the data
            // connection is gone, which may start a resume instead of a report. The same error
            // from a control request says nothing about the data connection and is reported as an
            // ordinary failure.
            if (e.errorCode == KT_ERR_SOCKET &&
                (type == KT_CMD_DATA_NOOP || type == KT_CMD_DATA_ACK)) {
                dataWriteFailed(name, e);
            } else {
                reportCommandFailure(name, e);
            }
            return;
        }
    }
    if (OV_LogManager::admits(LM_DEBUG)) {
        KT_LOG(LM_DEBUG, "KtSdk, [status = %s Success, userId = %s, confId = %s]", name.c_str(),
               userId_.c_str(), getConfId().c_str());
    }
}

void KT_Conference::reportCommandFailure(const std::string& name, const RedoException& e) {
    // Declared ahead of the callback and alive until the method returns, so the reason and detail
    // of the failure are in place while the application runs onCommandFailed.
    KT_FailureScope failure(e.reason, e.detail);
    KT_LOG(LM_ERROR,
           "KtSdk, [status = %s Failed, userId = %s, confId = %s, errorCode = %d, "
           "errorMsg = %s, lineNumber = %d]",
           name.c_str(), userId_.c_str(), getConfId().c_str(), e.errorCode, e.errorMsg.c_str(),
           e.lineNumber);
    notifySubscriber("onCommandFailed",
                     [&](IConferenceSubscriber* s) { s->onCommandFailed(e.errorCode); });
}

// Decides what a failed write means. With a resume session and no announced close, the session is
// interrupted and the application is not told of a failed command. Otherwise the first loss is
// reported and later ones are silent, until createStream_i has reopened the connection. The caller
// must have released dataConnectionLock_.
void KT_Conference::dataWriteFailed(const std::string& name, const RedoException& e) {
    {
        // The lock is confined to this block, because the interruption or the callback that
        // follows must not run while the data connection is held.
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ != nullptr) {
            dataConnection_->fail();
        }
    }
    if (resume_->state() != KT_ResumeSession::OFF && !dataCloseAnnounced_) {
        interrupt(KTSDK_REASON_CONNECTION_LOST);
        return;
    }
    // Once per session; not at all when the server announced the close.
    if (dataLost_.exchange(true) || dataCloseAnnounced_) {
        return;
    }
    reportCommandFailure(name, e);
}

bool KT_Conference::isDataInterrupted() const {
    return resume_->state() == KT_ResumeSession::INTERRUPTED;
}

// Makes the close that follows silent: neither the reading nor the writing side then reports a
// loss or tries to resume. createStream_i clears the flag once it has opened the connection again.
void KT_Conference::onDataCloseAnnounced() {
    dataCloseAnnounced_ = true;
}

// The counterpart of dataWriteFailed for a loss noticed by the connection itself. It reaches the
// same three outcomes, resume, report or silence, but leaves the connection as it is instead of
// calling fail() on it.
void KT_Conference::onDataConnectionLost(bool announced, int reason) {
    if (!announced && !dataCloseAnnounced_ && resume_->state() != KT_ResumeSession::OFF) {
        interrupt(reason);
        return;
    }
    if (announced || dataCloseAnnounced_) {
        // The server closes the session's connection on purpose: nothing to resume.
        resume_->end();
    }
    // The exchange stands first on purpose: dataLost_ must become true even for an announced
    // close, so that later sends are refused at once. It also lets only the first of several
    // reports of one loss go further.
    if (dataLost_.exchange(true) || announced || dataCloseAnnounced_) {
        return;
    }
    {
        KT_Guard guard(commandLock_);
        if (endQueued_ || isEnded()) {
            // Ending anyway: the close is no news to the application.
            return;
        }
    }
    KT_LOG(LM_ERROR,
           "KtSdk, [status = Data connection lost, userId = %s, confId = %s, errorCode = %d]",
           userId_.c_str(), getConfId().c_str(), KT_ERR_SOCKET);
    KT_FailureScope failure(reason, std::string());
    notifySubscriber("onCommandFailed",
                     [](IConferenceSubscriber* s) { s->onCommandFailed(KT_ERR_SOCKET); });
}

// These events go to the connection subscriber held by the factory, not to the conference's own
// subscriber, and stop once the conference has ended. Without a factory there is nobody to tell.
template <class F>
void KT_Conference::notifyConnection(const char* callback, F&& call) {
    if (factory_ == nullptr) {
        return;
    }
    factory_->withConnectionSubscriber([&](IConnectionSubscriber* subscriber) {
        if (subscriber != nullptr && !isEnded()) {
            KT_callApp(callback, [&] { call(subscriber); });
        }
    });
}

// A failed write on the worker and a loss seen by the connection can both arrive here for the same
// break. Only a call for which the session accepts the interruption queues a Resume command.
void KT_Conference::interrupt(int reason) {
    if (!resume_->interrupt()) {
        return;
    }
    {
        KT_Guard guard(commandLock_);
        if (endQueued_ || isEnded()) {
            // Ending anyway: nothing to get back.
            return;
        }
    }
    KT_LOG(LM_ERROR,
           "KtSdk, [status = Data connection interrupted, userId = %s, confId = %s, reason = %s]",
           userId_.c_str(), getConfId().c_str(), KtSdk_ReasonText(reason));
    // The application hears of it from the worker, like the resumption: the reactor
    // thread never waits for a connection subscriber busy on a worker.
    interruptedBecause_ = reason;
    // The reason is stored before the command is queued, because resume_i may run at once on the
    // worker and takes its first report to the application from it.
    putCommand(KT_CMD_RESUME, new (std::nothrow) KT_CommandAttr("Resume"));
}

// Makes one try per run. When it fails for a reason that may pass, retryLater sets a timer whose
// expiry queues another Resume, so the worker can serve its other conferences between tries. When
// it succeeds, the frames the server lacks are written again before the application is told.
void KT_Conference::resume_i() {
    KT_TRACE("KT_Conference::resume_i");
    // A Resume left over from an earlier interruption may run after the session is back or has
    // been ended; it has nothing to do then.
    if (resume_->state() != KT_ResumeSession::INTERRUPTED) {
        return;
    }
    {
        KT_Guard guard(commandLock_);
        if (endQueued_ || isEnded()) {
            return;
        }
    }
    // Taking the reason out makes the first run of an interruption different from the retries,
    // which find KTSDK_REASON_NONE. Only the first run resets the count of tries and with it the
    // length of the pauses.
    const int interrupted = interruptedBecause_.exchange(KTSDK_REASON_NONE);
    if (interrupted != KTSDK_REASON_NONE) {
        resumeTries_ = 0;
        // Stays set until the resumption is complete or given up. If the new connection breaks
        // while the old frames are being written again, the tries start afresh, but the
        // application does not hear of a second interruption.
        if (!interruptionTold_) {
            interruptionTold_ = true;
            notifyConnection("onInterrupted", [&](IConnectionSubscriber* s) {
                s->onInterrupted(this, interrupted);
            });
        }
    }
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           KT_ResumeSession::Clock::now() - resume_->interruptedAt())
                           .count();
    const long window = resume_->windowMsec();
    // The window is counted from the interruption and not from this try. Leaving here also
    // guarantees that the remaining time used below is at least 1 ms.
    if (since >= window) {
        giveUp(KTSDK_REASON_WINDOW_PASSED);
        return;
    }
    bool resumed = false;
    int reason = KTSDK_REASON_NONE;
    std::uint64_t serverReceived = 0;
    {
        // One try, within what is left of the window and never longer than the silence
        // the server allows: a worker shared with other conferences is not held up long.
        const long bound = std::min<long>(window - since, resume_->offer().silenceMsec);
        // With a window of 20000 ms, 15000 ms gone and a silence limit of 8000 ms, the try gets
        // min(5000, 8000) = 5000 ms. The deadline object covers the close and the open up to the
        // end of this block.
        KT_Deadline deadline(KT_Deadline::Clock::now() + std::chrono::milliseconds(bound));
        // Held from the close to the end of the open, so that no other thread can write to the old
        // socket or to one that is half open.
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ == nullptr) {
            return;
        }
        // The lost connection's socket goes first; no LOGOUT, the session goes on.
        dataConnection_->close(getConfId(), false, false);
        if (dataConnection_->open() == 0) {
            resumed = true;
            // Read under the same lock as the open, so the position belongs to this connection; it
            // decides which frames are sent again.
            serverReceived = dataConnection_->serverReceived();
        } else {
            reason = dataConnection_->failureReason();
        }
    }
    if (!resumed) {
        // What will not change by trying again ends it at once.
        if (reason == KTSDK_REASON_RESUME_REFUSED || reason == KTSDK_REASON_JOIN_REFUSED ||
            reason == KTSDK_REASON_LOGIN_REFUSED || reason == KTSDK_REASON_CERTIFICATE_REFUSED) {
            giveUp(reason);
        } else {
            retryLater();
        }
        return;
    }
    // Everything the server has not received, in order, before anything new.
    std::vector<KT_ResumeSession::Outbound> frames = resume_->resendFrom(serverReceived);
    std::vector<const ACE_Message_Block*> blocks;
    blocks.reserve(frames.size());
    for (const KT_ResumeSession::Outbound& frame : frames) {
        blocks.push_back(frame.block);
    }
    size_t written = 0;
    {
        KT_Guard guard(dataConnectionLock_);
        // With nothing to send again, written is 0, the loop below does not run and the resumption
        // counts as complete. With frames waiting but the connection gone, written is 0 too, and
        // the first frame then marks the resend as incomplete.
        written = dataConnection_ != nullptr && !blocks.empty()
                      ? dataConnection_->sendBlocks(blocks.data(), blocks.size())
                      : 0;
    }
    size_t covered = 0;
    bool whole = true;
    for (const KT_ResumeSession::Outbound& frame : frames) {
        // Turns the byte count back into frames. With frames of 100, 200 and 50 bytes and 250
        // written, the first is complete at 100, the second would need 300 and stops the loop; the
        // second and third stay with the session for the next try.
        covered += frame.block->length();
        if (covered > written) {
            whole = false;
            break;
        }
        // A file block that was confirmed before the connection broke has been reported to its
        // stream already. Leaving it out here keeps the stream from counting it twice, although
        // its bytes had to go out again.
        if (!frame.confirmed && frame.stream != nullptr &&
            frame.stream->kind() == KT_StreamTypes::FILE) {
            static_cast<KT_FileStream*>(frame.stream)->onSendFileBlock(frame.length);
        }
        resume_->confirmed(frame.seq);
    }
    KT_ResumeSession::release(frames);
    if (!whole) {
        // The session is live again at this point, so this failure goes through interrupt and
        // queues a fresh Resume.
        dataWriteFailed("Resume",
                        RedoException(KT_ERR_SOCKET, "Resume: Socket Error", "KT_Conference",
                                      __LINE__, KTSDK_REASON_CONNECTION_LOST));
        return;
    }
    KT_LOG(LM_INFO, "KtSdk, [status = Data connection resumed, userId = %s, confId = %s]",
           userId_.c_str(), getConfId().c_str());
    interruptionTold_ = false;
    notifyConnection("onResumed", [&](IConnectionSubscriber* s) { s->onResumed(this); });
    KT_Guard guard(dataConnectionLock_);
    if (dataConnection_ != nullptr) {
        // Inbound data that arrived during the resumption is delivered only now, after onResumed,
        // so the application learns that the connection is back before it sees new traffic.
        dataConnection_->deliverBuffered();
    }
}

// The generator is one per thread, so workers draw from it without a lock.
void KT_Conference::retryLater() {
    // At once, then pauses doubling from 10 ms to RESUME_PAUSE_MAX_MSEC, each drawn
    // between half of that and all of it, so that many clients do not try in step.
    static thread_local std::minstd_rand jitter(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int tries = ++resumeTries_;
    // The shift is capped at 10, so it cannot overflow after many tries. Try 1 gives a ceiling of
    // 20 ms, try 2 gives 40, then 80 and 160; from try 5 on, the 320 and more are cut to 200.
    const long ceiling = std::min<long>(RESUME_PAUSE_MAX_MSEC, 10L << std::min(tries, 10));
    // Half the ceiling is fixed and the rest is random: a ceiling of 20 gives 10 + (0 to 10), a
    // ceiling of 200 gives 100 + (0 to 100) ms.
    const long pause = ceiling / 2 + static_cast<long>(jitter() % (ceiling / 2 + 1));
    ACE_Reactor* reactor = reactor_;
    {
        KT_Guard guard(timerLock_);
        // A timer already pending will bring the next try; a second one would double the tries.
        if (resumeTimerId_ != -1) {
            return;
        }
        // Scheduled with timerLock_ held: a timer that fires at once waits in handle_timeout until
        // its id is stored, so the clearing there cannot be overwritten by a stale id. The address
        // of kResumeTimer is what marks this timer as the resume one.
        resumeTimerId_ = reactor != nullptr ? reactor->schedule_timer(this, &kResumeTimer,
                                                                      KT_Tuning::toTime(pause))
                                            : -1;
        if (resumeTimerId_ != -1) {
            return;
        }
    }
    KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Resume timer schedule failed]");
    // Without a timer there is no later try: the loss is the application's now.
    giveUp(KTSDK_REASON_CONNECTION_LOST);
}

// The final end of a resume session: from here on sends are refused until a new stream reopens the
// connection. It calls the application, so the caller must hold neither the data connection's lock
// nor commandLock_.
void KT_Conference::giveUp(int reason) {
    interruptionTold_ = false;
    resume_->end();
    {
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ != nullptr) {
            dataConnection_->fail();
        }
    }
    // Set before any callback, so that a send made from inside onGivenUp or onCommandFailed
    // already fails. A loss that was reported earlier is not reported again.
    if (dataLost_.exchange(true)) {
        return;
    }
    {
        KT_Guard guard(commandLock_);
        if (endQueued_ || isEnded()) {
            return;
        }
    }
    KT_LOG(LM_ERROR,
           "KtSdk, [status = Data connection lost, userId = %s, confId = %s, errorCode = %d, "
           "reason = %s]",
           userId_.c_str(), getConfId().c_str(), KT_ERR_SOCKET, KtSdk_ReasonText(reason));
    // The connection subscriber first: the conference's own report closes the matter.
    notifyConnection("onGivenUp", [&](IConnectionSubscriber* s) { s->onGivenUp(this, reason); });
    KT_FailureScope failure(reason, std::string());
    notifySubscriber("onCommandFailed",
                     [](IConferenceSubscriber* s) { s->onCommandFailed(KT_ERR_SOCKET); });
}

// Closes the books on the current session before createStream_i aims the data connection at
// another port. What it does depends on the state: a live session is logged out, an interrupted
// one is given up and its loss reported, and without a session there is nothing to say.
void KT_Conference::endSession() {
    switch (resume_->state()) {
        case KT_ResumeSession::LIVE: {
            // The server ends the session at once instead of keeping the place.
            KT_Guard guard(dataConnectionLock_);
            if (dataConnection_ != nullptr) {
                dataConnection_->sendLogoutMsg(getConfId());
            }
            break;
        }
        case KT_ResumeSession::INTERRUPTED:
            // What waited for the old connection cannot go on a new session.
            giveUp(KTSDK_REASON_CONNECTION_LOST);
            break;
        case KT_ResumeSession::OFF:
            break;
    }
    // After giveUp this is the second end() on the session; the live case needs it, since the
    // logout alone does not change the state held here.
    resume_->end();
}

bool KT_Conference::isSendCommand(const KT_Command* command) {
    return command->getType() == KT_CMD_SEND_TEXT_STREAM ||
           command->getType() == KT_CMD_SEND_FILE_STREAM;
}

// Writes a run of sends in one call and then works out what became of each. The commands must
// belong to this conference and be in queue order; they stay the caller's, which frees them
// afterwards.
void KT_Conference::execSendCommands(KT_Command* const* commands, size_t count) {
    KT_TRACE("KT_Conference::execSendCommands");
    if (isEnded()) {
        return;
    }
    const bool debug = OV_LogManager::admits(LM_DEBUG);
    if (dataLost_) {
        // Reported once already; these were queued before the loss was known.
        if (debug) {
            KT_LOG(LM_DEBUG, "KtSdk, [status = Sends dropped, confId = %s, count = %d]",
                   getConfId().c_str(), static_cast<int>(count));
        }
        return;
    }
    // In a resume session each page message, typing indication and file block is kept,
    // numbered, until the server has it; while the connection is being got back they
    // wait, and only no-ops and what was numbered before go out.
    const KT_ResumeSession::State state = resume_->state();
    std::vector<const ACE_Message_Block*> blocks;
    // A number of 0 means that the session does not hold the block, either because there is no
    // session or because the block is not of a kind that gets numbered.
    std::vector<std::uint64_t> numbers(count, 0);
    blocks.reserve(count);
    // Once true it stays true for the rest of the batch. If a later block went out past a waiting
    // one, the server would get them in the wrong order.
    bool waiting = state == KT_ResumeSession::INTERRUPTED;
    size_t writing = 0;
    for (size_t i = 0; i < count; ++i) {
        KT_SendStreamCommandAttr* send =
            dynamic_cast<KT_SendStreamCommandAttr*>(commands[i]->getAttr());
        if (send == nullptr || send->getBlock() == nullptr) {
            continue;
        }
        // Kept before it is written, so a break in the middle of the write cannot lose it. A block
        // that isSequenced turns down is not kept and goes out only while nothing is waiting.
        if (state != KT_ResumeSession::OFF && KT_ResumeSession::isSequenced(*send->getBlock())) {
            numbers[i] = resume_->keep(send->getBlock(), send->getStream(), send->getLength());
            // Numbered no more: the connection was lost meanwhile, and this frame and all
            // after it wait.
            waiting = waiting || numbers[i] == 0;
        }
        if (!waiting) {
            blocks.push_back(send->getBlock());
            // Marks the end of the part that is really written. If the third of four sends gets no
            // number, blocks holds two entries and writing is 2, so the loop below reports on the
            // first two and leaves the others to the session.
            writing = i + 1;
        }
    }
    if (blocks.empty()) {
        return;
    }
    bool connection = false;
    size_t written = 0;
    {
        // One lock and one write cover the batch, so a no-op or an acknowledgement from another
        // command cannot fall between its blocks.
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ != nullptr) {
            connection = true;
            written = dataConnection_->sendBlocks(blocks.data(), blocks.size());
        }
    }
    // What each command's own write would have reported, in queue order, up to the
    // first that did not go out whole: the connection has failed there, and the server
    // could not frame anything written after it.
    size_t covered = 0;
    // Three blocks of 100 bytes with 250 written: the sums 100 and 200 are covered, 300 is not, so
    // the first two are confirmed and the third is treated as the failed write.
    for (size_t i = 0; i < writing; ++i) {
        KT_Command* command = commands[i];
        KT_SendStreamCommandAttr* send =
            dynamic_cast<KT_SendStreamCommandAttr*>(command->getAttr());
        const bool text = command->getType() == KT_CMD_SEND_TEXT_STREAM;
        if (connection && send != nullptr && send->getBlock() != nullptr) {
            covered += send->getBlock()->length();
            if (covered > written) {
                // In a session, what did not go out whole is written again once the
                // connection is back, and confirmed then.
                dataWriteFailed(
                    command->getName(),
                    RedoException(
                        KT_ERR_SOCKET,
                        text ? "SendTextStream_i: Socket Error" : "sendFileStream: Socket Error",
                        "KT_Conference", __LINE__, KTSDK_REASON_CONNECTION_LOST));
                return;
            }
            if (!text && send->getStream() != nullptr &&
                send->getStream()->kind() == KT_StreamTypes::FILE) {
                // File streams learn here that a block has left; text sends have no such report.
                static_cast<KT_FileStream*>(send->getStream())->onSendFileBlock(send->getLength());
            }
            // Tells the session that this block has been reported. If it must be sent again after
            // a resume, resume_i finds it confirmed and does not tell the file stream a second
            // time.
            if (numbers[i] != 0) {
                resume_->confirmed(numbers[i]);
            }
        }
        if (debug) {
            KT_LOG(LM_DEBUG, "KtSdk, [status = %s Success, userId = %s, confId = %s]",
                   command->getName().c_str(), userId_.c_str(), getConfId().c_str());
        }
    }
}

// Sends one request on the control connection and waits for its answer, which is parsed into the
// object the caller passes in. Null means that the request could not be built or the connection is
// already gone; a failed exchange or an unusable answer is raised instead. Whether the server
// agreed is not judged here: callers pass the return value to raiseRefusal.
Sptr<REDO_Response> KT_Conference::ask(int type, const std::string& reqId, const BaseData& payload,
                                       const Sptr<REDO_Response>& answer, const char* prefix,
                                       const char* socketError) {
    REDO_Message request(type);
    if (request.contentData(&payload) != 0) {
        return nullptr;
    }
    REDO_Message response;
    {
        KT_Guard guard(ctrlConnectionLock_);
        if (ctrlConnection_ == nullptr) {
            return nullptr;
        }
        // The lock is held from the request to its answer, so that two requests cannot pick up
        // each other's answers. The failure reason is read before it is released, while it still
        // belongs to this exchange.
        if (!ctrlConnection_->doCommand(request, response)) {
            KT_CONF_RAISE_BECAUSE(KT_ERR_SOCKET,
                                  socketError != nullptr ? std::string(socketError)
                                                         : std::string(prefix) + ": Socket Error",
                                  ctrlConnection_->failureReason(),
                                  ctrlConnection_->failureDetail());
        }
    }
    // Must come before the check below, which reads the request id out of the parsed answer. An
    // answer counts only if its type is the request's type plus one and it carries the same id.
    parseResponse(response, *answer, prefix);
    if (response.messageType != type + 1 || answer->getReqId() != reqId) {
        KT_CONF_RAISE_BECAUSE(KT_ERR_INVALID_RESPONSE,
                              std::string(prefix) + ": Invalid response from server",
                              KTSDK_REASON_INVALID_ANSWER, std::string());
    }
    return answer;
}

// Raises instead of returning a flag, so callers can use the payload straight afterwards.
void KT_Conference::parseResponse(REDO_Message& response, REDO_Response& payload,
                                  const char* prefix) {
    if (!payload.parse(response.contentText())) {
        KT_CONF_RAISE_BECAUSE(KT_ERR_INVALID_RESPONSE,
                              std::string(prefix) + ": Invalid response from server",
                              KTSDK_REASON_INVALID_ANSWER, std::string());
    }
}

// Turns the server's return value into an exception that keeps the code. For a create request, 4
// gives the listed "No Permission" text, while an unlisted 9 gives "CreateConference: Server
// refused request" with code 9. line comes from the caller, so the log points at the request and
// not at this helper.
void KT_Conference::raiseRefusal(int returnValue, const char* prefix,
                                 std::initializer_list<Refusal> listed, int line) {
    if (returnValue == REDO_ReturnCodes::RC_SUCCESS) {
        return;
    }
    for (const Refusal& refusal : listed) {
        if (refusal.code == returnValue) {
            throw RedoException(returnValue, refusal.message, "KT_Conference", line);
        }
    }
    // Every other non-zero value is a refusal too, with the server's own code.
    throw RedoException(returnValue, std::string(prefix) + ": Server refused request",
                        "KT_Conference", line);
}

// ---------------------------------------------------------------- lifecycle

void KT_Conference::createConference_i(KT_CommandAttr* attr) {
    // Each raise in here leads execCommand to queue the end and call onConferenceFailed, so no
    // step has to undo the ones before it. Only the control connection is opened; the data
    // connection waits for the first stream.
    KT_TRACE("KT_Conference::createConference_i");
    static const char prefix[] = "CreateConference";
    Sptr<REDO_CreateConfReq> req = REDO_CreateConfReq::create();
    if (!req || attr == nullptr) {
        KT_CONF_RAISE(KT_ERR_SOCKET, "CreateConference: Open Connection Error");
    }
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setConfType(attr->getConfType());
    req->setConfSubject(attr->getConfSubject());
    req->setConfDescription(attr->getConfDescription());
    req->setMailAddr(attr->getMailAddr());
    req->setSaveHistory(attr->getSaveHistory());
    Sptr<REDO_CreateConfResp> resp = REDO_CreateConfResp::create();
    if (!resp) {
        KT_CONF_RAISE_BECAUSE(KT_ERR_INVALID_RESPONSE,
                              "CreateConference: Invalid response from server",
                              KTSDK_REASON_INVALID_ANSWER, std::string());
    }
    {
        KT_Guard guard(ctrlConnectionLock_);
        if (ctrlConnection_ == nullptr) {
            KT_CONF_RAISE(KT_ERR_SOCKET, "CreateConference: Open Connection Error");
        }
        if (ctrlConnection_->open() != 0) {
            KT_CONF_RAISE_BECAUSE(KT_ERR_SOCKET, "CreateConference: Open Connection Error",
                                  ctrlConnection_->failureReason(),
                                  ctrlConnection_->failureDetail());
        }
        // Recorded from the opened connection, because createStream_i later derives the port of
        // the data connection from this text.
        setServerAddrText(ctrlConnection_->getServerAddr());
    }
    // Null means that no answer could even be asked for. Here that must be raised, since a quiet
    // return would leave the application waiting for a conference that was never created.
    if (!ask(MT_CREATE_CONF, reqId, *req, resp, prefix,
             "CreateConference: Do CreateConf Request Error")) {
        KT_CONF_RAISE(KT_ERR_SOCKET, "CreateConference: Open Connection Error");
    }
    {
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ == nullptr) {
            KT_LOG(LM_ERROR, "%s", "KtSdk, [status = CreateConference: Invalid Data Connection]");
            // Without a data connection the conference cannot carry any stream.
            KT_CONF_RAISE(KT_ERR_SOCKET, "CreateConference: Invalid Data Connection");
        }
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "CreateConference: No Permission to create conference"},
                  {3, "CreateConference: No Resources to create conference"}},
                 __LINE__);
    if (resp->getConfId().empty()) {
        // An accepted conference without an id could never be joined or used.
        KT_CONF_RAISE_BECAUSE(KT_ERR_INVALID_RESPONSE,
                              "CreateConference: Invalid response from server",
                              KTSDK_REASON_INVALID_ANSWER, std::string());
    }
    // The id and the timer are in place before the application is told, because it may use the
    // conference from inside onCreateConference.
    setConfId(resp->getConfId());
    startConferenceTimer();
    const std::string serverAddr = getServerAddr();
    notifyFactory(
        "onCreateConference", [] {},
        [&](IConferenceFactorySubscriber* s) { s->onCreateConference(this, serverAddr); });
}

// Sends nothing to the server; the data connection gets the id in createStream_i, when it is
// opened. A wrong id is therefore not noticed here, and onJoinConference does not mean that the
// server has accepted the user.
void KT_Conference::joinConference_i(KT_CommandAttr* attr) {
    KT_TRACE("KT_Conference::joinConference_i");
    if (attr != nullptr) {
        // Set before the checks, so that the log line for a failed join can already name the
        // conference.
        setConfId(attr->getConfId());
    }
    {
        KT_Guard guard(ctrlConnectionLock_);
        if (ctrlConnection_ == nullptr) {
            KT_TRACE_LINE();
            KT_CONF_RAISE(KT_ERR_SOCKET, "JoinConference: Invalid Control Connection");
        }
        setServerAddrText(ctrlConnection_->getServerAddr());
    }
    {
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ == nullptr) {
            KT_TRACE_LINE();
            KT_CONF_RAISE(KT_ERR_SOCKET, "JoinConference: Invalid Data Connection");
        }
    }
    startConferenceTimer();
    notifyFactory(
        "onJoinConference", [] {},
        [this](IConferenceFactorySubscriber* s) { s->onJoinConference(this); });
}

void KT_Conference::terminateConference_i() {
    KT_TRACE("KT_Conference::terminateConference_i");
    static const char prefix[] = "Terminate conference";
    Sptr<REDO_TermConfReq> req = REDO_TermConfReq::create();
    Sptr<REDO_TermConfResp> resp = REDO_TermConfResp::create();
    if (!req || !resp) {
        return;
    }
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setConfId(getConfId());
    // Success has no callback, and a refusal reaches the application as onCommandFailed. The local
    // conference is left running in both cases.
    if (!ask(MT_TERM_CONF, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "Terminate conference: No Permission to terminate conference"}}, __LINE__);
}

// Runs on the worker as the last regular command. It stops the traffic to the application and sets
// the flag, but keeps the connections, which destroy closes afterwards.
void KT_Conference::endConference_i() {
    KT_TRACE("KT_Conference::endConference_i");
    std::vector<KT_Stream*> ended;
    {
        KT_Guard guard(streamsLock_);
        // Out of the dispatch list now; freed with the conference, so a send that another
        // thread is making at this moment still finds its stream.
        ended.swap(streams_);
        retiredStreams_.insert(retiredStreams_.end(), ended.begin(), ended.end());
    }
    // A dispatch on the reactor thread that found a stream before it left the list, or
    // the subscriber before the end, has finished its callback once these locks are
    // taken; none starts afterwards.
    for (KT_Stream* stream : ended) {
        // Called without streamsLock_, because close may have to wait for a callback, and that
        // callback may itself want the list of streams.
        stream->close();
    }
    if (factory_ != nullptr) {
        factory_->removeConference(this);
    }
    // processNotify tests ended_ while it holds subscriberLock_, so taking that lock first waits
    // for a notification in progress and keeps a later one from starting.
    KT_Guard subscriber(subscriberLock_);
    KT_Guard guard(endedLock_);
    ended_ = true;
}

// Can be called from any thread and more than once; putCommand sorts out repeated ends. Commands
// queued earlier still run first, as the end takes its turn in the queue.
void KT_Conference::end() {
    KT_TRACE("KT_Conference::end");
    {
        KT_Guard guard(endedLock_);
        if (ended_) {
            KT_TRACE_LINE();
            return;
        }
    }
    // Stops the keep-alive ticks and a pending resume try at once instead of when the worker gets
    // round to the end. A Resume running at this moment may still set a timer, which is why the
    // timers are cancelled once more later on.
    cancelConferenceTimer();
    KT_CommandAttr* attr = new (std::nothrow) KT_CommandAttr("End Conference");
    if (attr == nullptr) {
        errno = ENOMEM;
        return;
    }
    putCommand(KT_CMD_END_CONFERENCE, attr);
}

// Runs on the worker after End Conference has been executed. It detaches and closes both
// connections here, but leaves the final release to the reactor's thread, where no timer callback
// of this conference can be halfway through.
void KT_Conference::destroy() {
    KT_TRACE("KT_Conference::destroy");
    {
        // A call that found the end queued may still be on its way out of putCommand:
        // it has left once this lock is had, before the conference can be freed.
        KT_Guard guard(commandLock_);
    }
    const std::string confId = getConfId();
    KT_LOG(LM_DEBUG, "KtSdk, [status = Destroy Conference, confId = %s]", confId.c_str());
    if (factory_ != nullptr) {
        factory_->removeConference(this);
    }
    // Read once, so both connections get the same answer even if a timeout notification clears the
    // flag in between.
    const bool sendLogout = sendLogout_.load();
    KT_CtrlConnection* ctrl = nullptr;
    {
        KT_Guard guard(ctrlConnectionLock_);
        std::swap(ctrl, ctrlConnection_);
    }
    if (ctrl != nullptr) {
        // Detached before the close, and closed without the lock, so a call on another thread
        // meets a null pointer rather than a wait.
        ctrl->setConference(nullptr);
        ctrl->close(confId, sendLogout, true);
    }
    KT_DataConnection* data = nullptr;
    {
        KT_Guard guard(dataConnectionLock_);
        std::swap(data, dataConnection_);
    }
    if (data != nullptr) {
        // Waits for an inbound dispatch in progress; none reaches us afterwards.
        data->setConference(nullptr);
        data->close(confId, sendLogout, true);
    }
    // A local copy, since the conference may be freed on the reactor's thread as soon as the
    // notification is accepted. After a successful notify nothing of this object may be touched.
    ACE_Reactor* reactor = reactor_;
    if (reactor == nullptr) {
        // No reactor, no loop: no timer of this conference can be in dispatch.
        cancelConferenceTimer();
        remove_reference();
    } else if (reactor->notify(this, ACE_Event_Handler::EXCEPT_MASK) < 0) {
        // Kept rather than freed on this thread: the reactor may have taken the
        // conference timer for dispatch and not yet its reference for the call.
        KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Reactor notify failed]");
        cancelConferenceTimer();
    }
}

// Receives the notification that destroy sends and completes the release on the reactor's thread.
// The notification arrives with the invalid handle, so a call with a real one is not the one
// awaited and is ignored.
int KT_Conference::handle_exception(ACE_HANDLE handle) {
    if (handle != ACE_INVALID_HANDLE) {
        return 0;
    }
    // Cancelling also drops the references that the reactor holds for the timers; otherwise a
    // repeating timer would keep the conference alive after its end.
    cancelConferenceTimer();
    // Gives up the conference's own reference; the object goes when the reactor drops
    // the one it holds for this notification.
    remove_reference();
    return 0;
}

// Starts at most one repeating timer, whose ticks keep the streams alive. Without a reactor there
// is none, and a failure to schedule is logged but does not fail the create or join.
void KT_Conference::startConferenceTimer() {
    KT_Guard guard(timerLock_);
    if (timerId_ != -1) {
        return;
    }
    ACE_Reactor* reactor = reactor_;
    if (reactor == nullptr) {
        return;
    }
    const ACE_Time_Value interval = KT_Tuning::toTime(KT_Tuning::conferenceTimerMsec.load());
    // Carries a null act, which is how handle_timeout tells it from the resume timer. The interval
    // is fixed here, so a later change of the setting does not reach a timer already running.
    const long id = reactor->schedule_timer(this, nullptr, interval, interval);
    if (id == -1) {
        KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Conference timer schedule failed]");
        return;
    }
    timerId_ = id;
}

// Cancels both timers and can be called again at will: the ids are set to -1, and the next call
// finds nothing to do.
void KT_Conference::cancelConferenceTimer() {
    KT_Guard guard(timerLock_);
    if (timerId_ == -1 && resumeTimerId_ == -1) {
        return;
    }
    ACE_Reactor* reactor = reactor_;
    for (long* id : {&timerId_, &resumeTimerId_}) {
        if (*id != -1 && reactor != nullptr) {
            // The last argument asks the reactor not to call handle_close for the cancelled timer.
            reactor->cancel_timer(*id, nullptr, 1);
        }
        *id = -1;
    }
}

int KT_Conference::handle_timeout(const ACE_Time_Value&, const void* act) {
    // The act is compared by address; the value of kResumeTimer plays no part.
    if (act == &kResumeTimer) {
        {
            KT_Guard guard(timerLock_);
            // Cleared before the command is queued. If the next try fails, retryLater must see -1,
            // or it would take this spent timer for a pending one and never schedule another.
            resumeTimerId_ = -1;
        }
        // The try is handed to the worker because it connects and may block, which would hold up
        // whatever else the reactor serves.
        putCommand(KT_CMD_RESUME, new (std::nothrow) KT_CommandAttr("Resume"));
        return 0;
    }
    // The list stays locked through the keepAlive calls, so a stream cannot be released under
    // them. keepAlive must therefore not wait for the worker, which takes this lock to create,
    // remove or end streams.
    KT_Guard guard(streamsLock_);
    for (KT_Stream* stream : streams_) {
        streamOf(stream)->keepAlive();
    }
    return 0;
}

// ---------------------------------------------------------------- participants

void KT_Conference::addParticipants_i(KT_CommandAttr* attr) {
    KT_TRACE("KT_Conference::addParticipants_i");
    static const char prefix[] = "AddParticipant";
    KT_AddParticipantCommandAttr* add = dynamic_cast<KT_AddParticipantCommandAttr*>(attr);
    if (add == nullptr || add->getParticipantCount() == 0) {
        KT_TRACE_LINE();
        return;
    }
    Sptr<REDO_ParticipantList> list = REDO_ParticipantList::create();
    Sptr<REDO_AddParticipantReq> req = REDO_AddParticipantReq::create();
    Sptr<REDO_AddParticipantResp> resp = REDO_AddParticipantResp::create();
    if (!list || !req || !resp) {
        return;
    }
    // Everything is built into one list and sent as one request, so the server answers for the
    // group as a whole.
    for (int i = 0; i < add->getParticipantCount(); ++i) {
        KT_AddParticipantCommandAttr::Participant entry;
        add->getParticipant(i, entry);
        Sptr<REDO_Participant> participant = REDO_Participant::create();
        if (!participant) {
            return;
        }
        std::vector<std::string> roles;
        entry.getRoles(roles);
        participant->setPartId(entry.getId());
        participant->setRoleList(roles);
        list->addParticipant(participant);
    }
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setConfId(getConfId());
    req->setParticipantList(list);
    if (!ask(MT_ADD_PARTICIPANT, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "AddParticipant: No Permission to add Participant"},
                  {3, "AddParticipant: No Resources to add Participant"}},
                 __LINE__);
    // The application gets the list that was asked for, not one returned by the server, and only
    // after the server has accepted it.
    notifySubscriber("onAddParticipant",
                     [&](IConferenceSubscriber* s) { s->onAddParticipant(list); });
}

void KT_Conference::listParticipant_i() {
    KT_TRACE("KT_Conference::listParticipant_i");
    static const char prefix[] = "ListParticipants";
    Sptr<REDO_ListParticipantReq> req = REDO_ListParticipantReq::create();
    Sptr<REDO_ListParticipantResp> resp = REDO_ListParticipantResp::create();
    if (!req || !resp) {
        return;
    }
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setConfId(getConfId());
    if (!ask(MT_LIST_PARTICIPANT, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "ListParticipants: No Permission to list Participant"}}, __LINE__);
    // Taken from the server's answer, unlike in addParticipants_i, where the request's own list is
    // passed on.
    Sptr<REDO_ParticipantList> list = resp->getParticipantList();
    notifySubscriber("onListParticipants",
                     [&](IConferenceSubscriber* s) { s->onListParticipants(list); });
}

// A refusal ends up as onCommandFailed; success calls nobody from here.
void KT_Conference::removeParticipant_i(KT_CommandAttr* attr) {
    KT_TRACE("KT_Conference::removeParticipant_i");
    static const char prefix[] = "RemoveParticipant";
    Sptr<REDO_RemoveParticipantReq> req = REDO_RemoveParticipantReq::create();
    Sptr<REDO_RemoveParticipantResp> resp = REDO_RemoveParticipantResp::create();
    if (!req || !resp || attr == nullptr) {
        return;
    }
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setConfId(getConfId());
    req->setPartId(attr->getPartId());
    if (!ask(MT_REMOVE_PARTICIPANT, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "RemoveParticipant: No Permission to remove Participant"},
                  {6, "RemoveParticipant: Participant not found"}},
                 __LINE__);
}

// ---------------------------------------------------------------- streams

void KT_Conference::createTextStream_i(KT_CommandAttr* attr) {
    createStream_i(attr, true);
}

void KT_Conference::createFileStream_i(KT_CommandAttr* attr) {
    createStream_i(attr, false);
}

// Creates a stream of either kind in a fixed order: leave the old session, aim the data
// connection, ask the server over the control connection, open the data connection, tell the
// application, and only then let inbound data through. A refusal or a failed open is raised and
// reported as onCommandFailed, and no stream is added.
void KT_Conference::createStream_i(KT_CommandAttr* attr, bool text) {
    KT_TRACE(text ? "KT_Conference::createTextStream_i" : "KT_Conference::createFileStream_i");
    const char* prefix = text ? "CreateTextStream" : "CreateFileStream";
    const std::string p(prefix);
    // The data connection follows the kind of the newest stream: re-aimed (and closed if
    // open) at the server's port + 1 for text, + 2 for files.
    endSession();
    // The type must be set before the address, because setDataConnAddr picks the port from it.
    setMediaType(text ? KT_StreamTypes::TEXT : KT_StreamTypes::FILE);
    setDataConnAddr(getServerAddr());
    Sptr<REDO_Stream> stream = REDO_Stream::create();
    Sptr<REDO_CreateStreamReq> req = REDO_CreateStreamReq::create();
    Sptr<REDO_CreateStreamResp> resp = REDO_CreateStreamResp::create();
    if (!stream || !req || !resp || attr == nullptr) {
        return;
    }
    stream->setType(text ? KT_StreamTypes::TEXT : KT_StreamTypes::FILE);
    stream->setDir(attr->getDir());
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setPartId(userId_);
    req->setConfId(getConfId());
    req->setStream(stream);
    if (!ask(MT_CREATE_STREAM, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    // Named locals, because the list below keeps only their c_str() pointers, which must stay good
    // until raiseRefusal has thrown or returned.
    const std::string noPermission = p + ": No Permission to create stream";
    const std::string notFound = p + ": Participant not found";
    const std::string badParam = p + ": Bad or Missing param";
    const std::string noResources = p + ": No Resources to create stream";
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, noPermission.c_str()},
                  {6, notFound.c_str()},
                  {2, badParam.c_str()},
                  {3, noResources.c_str()}},
                 __LINE__);
    Sptr<REDO_Stream> granted = resp->getStream();
    if (!granted) {
        KT_CONF_RAISE_BECAUSE(KT_ERR_INVALID_RESPONSE, p + ": Invalid response from server",
                              KTSDK_REASON_INVALID_ANSWER, std::string());
    }
    {
        // The id is set under the same lock as the open and before it, so the connection already
        // knows which conference to join when it connects.
        KT_Guard guard(dataConnectionLock_);
        if (dataConnection_ != nullptr) {
            dataConnection_->setJoinConfId(getConfId());
        }
        if (dataConnection_ == nullptr || dataConnection_->open() != 0) {
            if (text) {
                KT_LOG(LM_ERROR, "%s", "KtSdk, [status = CreateTextStream: Data conn open error]");
            } else {
                KT_LOG(LM_ERROR, "%s", "KtSdk, [status = CreateFileStream: Data conn open error]");
            }
            KT_TRACE_LINE();
            // The application would otherwise wait for a stream that never comes.
            KT_CONF_RAISE_BECAUSE(
                KT_ERR_SOCKET, p + ": Data conn open error",
                dataConnection_ != nullptr ? dataConnection_->failureReason() : KTSDK_REASON_NONE,
                dataConnection_ != nullptr ? dataConnection_->failureDetail() : std::string());
        }
    }
    // Reopened: sends go out again, and a loss is news again.
    dataCloseAnnounced_ = false;
    // Cleared only after the open has succeeded. After a failure further up, the flag keeps its
    // old value and sends go on being refused if they were before.
    dataLost_ = false;
    IStream* created = nullptr;
    if (text) {
        created = new (std::nothrow)
            KT_TextStream(getConfId(), granted->getID(), granted->getDir(), this, factory_);
    } else {
        created = new (std::nothrow)
            KT_FileStream(getConfId(), granted->getID(), granted->getDir(), this);
    }
    if (created == nullptr) {
        errno = ENOMEM;
        return;
    }
    // The application hears of the stream, and may register its subscriber, before
    // inbound traffic can reach it: what arrives meanwhile waits in the data
    // connection's buffer and is delivered as soon as the stream is in the list.
    if (text) {
        notifySubscriber("onCreateTextStream", [&](IConferenceSubscriber* s) {
            s->onCreateTextStream(static_cast<KT_TextStream*>(created));
        });
    } else {
        notifySubscriber("onCreateFileStream", [&](IConferenceSubscriber* s) {
            s->onCreateFileStream(static_cast<KT_FileStream*>(created));
        });
    }
    {
        KT_Guard guard(streamsLock_);
        // The cast has to pass through the concrete class: IStream and KT_Stream are not related
        // to each other, so only the full object leads from one to the other.
        streams_.push_back(text ? static_cast<KT_Stream*>(static_cast<KT_TextStream*>(created))
                                : static_cast<KT_Stream*>(static_cast<KT_FileStream*>(created)));
    }
    // Taken after streamsLock_ has been released. Delivery looks up the stream in the list, so the
    // stream has to be there first, and holding both locks would tie up the dispatch.
    KT_Guard guard(dataConnectionLock_);
    if (dataConnection_ != nullptr) {
        dataConnection_->deliverBuffered();
    }
}

// The server is asked first: a refusal is raised before the list is touched, so the stream then
// goes on working. An id the server knows but this list does not is no error.
void KT_Conference::removeStream_i(KT_CommandAttr* attr) {
    KT_TRACE("KT_Conference::removeStream_i");
    static const char prefix[] = "RemoveStream";
    Sptr<REDO_RemoveStreamReq> req = REDO_RemoveStreamReq::create();
    Sptr<REDO_RemoveStreamResp> resp = REDO_RemoveStreamResp::create();
    if (!req || !resp || attr == nullptr) {
        return;
    }
    const std::string streamId = attr->getStreamId();
    const std::string reqId = nextRequestId();
    req->setReqId(reqId);
    req->setPartId(userId_);
    req->setConfId(getConfId());
    req->setStreamId(streamId);
    if (!ask(MT_REMOVE_STREAM, reqId, *req, resp, prefix)) {
        KT_TRACE_LINE();
        return;
    }
    raiseRefusal(resp->getReturnValue(), prefix,
                 {{4, "RemoveStream: No Permission to remove stream"},
                  {6, "RemoveStream: Not found Participant"},
                  {8, "RemoveStream: Stream not found"}},
                 __LINE__);
    KT_Stream* removed = nullptr;
    {
        KT_Guard guard(streamsLock_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (streamOf(*it)->getStreamId() == streamId) {
                removed = *it;
                streams_.erase(it);
                break;
            }
        }
    }
    // Freed now, or by the last send or dispatch still holding it.
    if (removed != nullptr) {
        // Outside the lock, because this may be the last reference and would then run the stream's
        // destructor.
        removed->release();
    }
}

void KT_Conference::listStream_i() {
    KT_TRACE("KT_Conference::listStream_i");
}

// ---------------------------------------------------------------- inbound dispatch

bool KT_Conference::hasStream(const std::string& kind) {
    // The hold is dropped again at once, so the answer may be out of date by the time the caller
    // acts on it.
    return firstStream(kind).get() != nullptr;
}

// The result tells the connection how to go on: 0 for a message that was handled or is of no
// interest here, -1 when there is no text stream to take it, and otherwise the special values of
// processNotify or CONTENT_INVALID.
int KT_Conference::onReceiveTextMessage(REDO_Message& message) {
    const int type = message.messageType;
    if (type == MT_TEXT || type == MT_TYPING) {
        return processTextMessage(message);
    }
    if (type == MT_NOTIFY) {
        return processNotify(message);
    }
    return 0;
}

int KT_Conference::processTextMessage(REDO_Message& message) {
    Sptr<PageMessage> page = PageMessage::create();
    if (!page) {
        return -1;
    }
    if (!page->parse(message.contentText())) {
        return CONTENT_INVALID;
    }
    // The list is not locked during the callback: a worker creating or removing a
    // stream of this conference does not wait for the application.
    KT_StreamHold stream = firstStream(KT_StreamTypes::TEXT);
    // Tested after the parse, so a malformed message is reported as CONTENT_INVALID even when
    // there is no text stream.
    if (stream.get() == nullptr) {
        return -1;
    }
    static_cast<KT_TextStream*>(stream.get())->onReceiveTextMessage(page);
    return 0;
}

// With several streams of a kind the oldest still in the list gets the data, since new ones are
// added at the back. The hold is taken under the lock, so a removal on the worker cannot free the
// stream while the caller uses it.
KT_StreamHold KT_Conference::firstStream(const std::string& kind) {
    KT_Guard guard(streamsLock_);
    for (KT_Stream* stream : streams_) {
        if (stream->kind() == kind) {
            return KT_StreamHold(stream);
        }
    }
    return KT_StreamHold();
}

// Keeps subscriberLock_ through the callback. That way the subscriber cannot be taken away by
// another thread in the middle of it, and endConference_i waits until it has returned.
int KT_Conference::processNotify(REDO_Message& message) {
    KT_Guard guard(subscriberLock_);
    // Without a subscriber the notification is neither decoded nor logged; nothing
    // follows the end (which takes this lock to set it).
    if (subscriber_ == nullptr || isEnded()) {
        return 0;
    }
    Sptr<REDO_Notify> notify = REDO_Notify::create();
    if (!notify) {
        return 0;
    }
    if (!notify->parse(message.contentText())) {
        return CONTENT_INVALID;
    }
    const std::string param = notify->getParam();
    const int code = notify->getCode();
    IConferenceSubscriber* subscriber = subscriber_;
    const char* name = "";
    switch (code) {
        case 1:
            name = "Server Shutdown";
            KT_callApp("onServerShutdown", [&] { subscriber->onServerShutdown(param); });
            break;
        case 2:
            // The server has timed the session out: no logout is owed, unless a later
            // endConference asks for one.
            sendLogout_ = false;
            // destroy later reads the flag cleared above and closes both connections without a
            // logout.
            KT_callApp("onConnectionTimeout", [&] { subscriber->onConnectionTimeout(); });
            // The frame is consumed, unlogged; the data connection closes.
            return TIMED_OUT;
        case 3:
            name = "Participant Added";
            KT_callApp("onParticipantAdded", [&] { subscriber->onParticipantAdded(param); });
            break;
        case 4:
            name = "Participant Removed";
            if (param == userId_) {
                // The server closes this user's connection now: there is nothing to get
                // back, and the close is reported as a loss, as without resume.
                resume_->end();
            }
            KT_callApp("onParticipantRemoved", [&] { subscriber->onParticipantRemoved(param); });
            break;
        case 5:
            name = "Participant Joined";
            KT_callApp("onParticipantJoined", [&] { subscriber->onParticipantJoined(param); });
            break;
        case 6:
            name = "Participant Left";
            KT_callApp("onParticipantLeft", [&] { subscriber->onParticipantLeft(param); });
            break;
        // An unknown code calls nobody, but is still logged, with an empty name, and counts as
        // handled.
        default:
            break;
    }
    KT_LOG(LM_DEBUG,
           "KtSdk, [status = Receive Notification, userId = %s, confId = %s, notify = %s, "
           "param = %s]",
           userId_.c_str(), getConfId().c_str(), name, param.c_str());
    // After 1 the server closes the connection: that close is no loss to report.
    return code == 1 ? CLOSE_ANNOUNCED : 0;
}

int KT_Conference::onReceiveFileBlock(const char* data, int length) {
    KT_LOG(LM_DEBUG, "KtSdk, [status = Receive File Block, userId = %s, confId = %s]",
           userId_.c_str(), getConfId().c_str());
    KT_StreamHold stream = firstStream(KT_StreamTypes::FILE);
    // Goes to the first file stream only, while a file notification reaches each of them.
    if (stream.get() == nullptr) {
        return -1;
    }
    static_cast<KT_FileStream*>(stream.get())->onReceiveFileBlock(data, length);
    return 0;
}

void KT_Conference::onReceiveFileNotify(int code) {
    KT_LOG(LM_DEBUG, "KtSdk, [status = Receive File Notify, userId = %s, confId = %s, notify = %d]",
           userId_.c_str(), getConfId().c_str(), code);
    // The streams are held first and called after the lock is released, so a callback may create
    // or remove streams without waiting on this thread. The holds keep a stream that is removed
    // meanwhile usable until its call has returned.
    std::vector<KT_StreamHold> files;
    {
        KT_Guard guard(streamsLock_);
        for (KT_Stream* stream : streams_) {
            if (stream->kind() == KT_StreamTypes::FILE) {
                files.emplace_back(stream);
            }
        }
    }
    for (const KT_StreamHold& stream : files) {
        static_cast<KT_FileStream*>(stream.get())->onReceiveFileNotify(code);
    }
}
