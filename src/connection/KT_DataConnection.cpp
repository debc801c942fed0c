#include "connection/KT_DataConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include <sys/socket.h>

#include <ace/Reactor.h>

#include "KT_Tuning.h"
#include "KtSdk/KtErrors.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "conference/KT_Conference.h"
#include "conference/RedoException.h"
#include "command/KT_Command.h"
#include "connection/KT_ResumeSession.h"
#include "connection/KT_TextMessage.h"
#include "connection/KT_TextReader.h"
#include "connection/KT_Tls.h"
#include "entry/KT_ConferenceFactory.h"
#include "stream/KT_StreamTypes.h"

namespace {

// The act of the one-shot timer that sends a delayed acknowledgement.
const char kAckTimer = 0;
// How long an acknowledgement may wait for more frames to acknowledge.
const long ACK_DELAY_MSEC = 100;

long long nowNs() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// The frame's type from the header at the start of block (checked complete already).
int headerType(const ACE_Message_Block& block) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.rd_ptr()) + 8;
    return static_cast<int>((static_cast<uint32_t>(p[0]) << 24) |
                            (static_cast<uint32_t>(p[1]) << 16) |
                            (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

// What the server numbers in a session.
bool sequencedFromServer(int type) {
    return type == MT_TEXT || type == MT_TYPING || type == MT_FILE_BLOCK || type == MT_NOTIFY;
}

}  // namespace

KT_DataConnection::KT_DataConnection(const char* host, unsigned short port, const char* role,
                                     IConferenceFactory* factory, const std::string& loginExtra)
    : KT_Connection(host, port, role, factory, loginExtra),
      inBlock_(IN_BLOCK_SIZE),
      fileNotifyOff_(false),
      registered_(false),
      failed_(false),
      closeAnnounced_(false),
      corrupt_(false),
      timedOut_(false),
      session_(0),
      framedSession_(0),
      serverReceived_(0),
      lastReceivedNs_(0),
      ackQueued_(false),
      ackTimerArmed_(false),
      tickMsec_(0),
      corruptReason_(KTSDK_REASON_INVALID_ANSWER) {}

KT_DataConnection::~KT_DataConnection() {}

void KT_DataConnection::setJoinConfId(const std::string& confId) {
    KT_Guard guard(lock_);
    joinConfId_ = confId;
}

void KT_DataConnection::setResumeSession(std::shared_ptr<KT_ResumeSession> session) {
    KT_Guard guard(lock_);
    resume_ = std::move(session);
}

int KT_DataConnection::postAuthenticate() {
    std::string confId;
    std::shared_ptr<KT_ResumeSession> resume;
    {
        KT_Guard guard(lock_);
        confId = joinConfId_;
        resume = resume_;
    }
    // The resume extension, when this connection's verdict offered it and the factory
    // wants it: a session, new or resumed, taken up at the join.
    std::string request;
    if (resume) {
        {
            // From here the lost connection's bytes are void (see takeSequenced).
            KT_Guard io(ioLock_);
            ++session_;
        }
        KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
        const long windowMsec = factory != nullptr ? factory->resumeWindow() * 1000L : 0;
        request = resume->joinRequest(resumeOffer(), windowMsec);
    }
    const bool resuming = resume && resume->state() == KT_ResumeSession::INTERRUPTED;
    if (sendJoinConfReq(request.empty() ? confId : confId + std::string(1, '\0') + request) != 0) {
        return -1;
    }
    std::string tail;
    if (recvJoinConfResp(&tail) != 0) {
        return -1;
    }
    serverReceived_ = 0;
    tickMsec_ = 0;
    if (!request.empty()) {
        std::uint64_t received = 0;
        if (resume->joined(tail, received)) {
            serverReceived_ = received;
            const KT_ResumeOffer& offer = resume->offer();
            // A tick a tenth of the silence allowed: silence is noticed within it.
            tickMsec_ = std::max<long>(10, offer.silenceMsec / 10);
        } else if (resuming) {
            failedBecause(KTSDK_REASON_RESUME_REFUSED, "the session was not continued");
            return -1;
        }
    }
    lastReceivedNs_ = nowNs();
    startTimer(tickMsec_);
    return 0;
}

int KT_DataConnection::sendJoinConfReq(const std::string& join) {
    if (join.empty() || join[0] == '\0') {
        failedBecause(KTSDK_REASON_JOIN_REFUSED, "no conference id");
        return -1;
    }
    if (KT_TextMessage::send(*this, join) != 0) {
        failedBecause(reasonOfErrno(errno));
        return -1;
    }
    return 0;
}

int KT_DataConnection::recvJoinConfResp(std::string* tail) {
    std::string verdict;
    const int got = KT_TextMessage::recv(*this, verdict, tail);
    if (got != 0) {
        failedBecause(got == KT_TextMessage::INVALID ? KTSDK_REASON_INVALID_ANSWER
                                                     : reasonOfErrno(errno));
        return -1;
    }
    if (!KT_isAdmitted(verdict)) {
        // 410: the server no longer keeps the session this join tried to resume.
        failedBecause(verdict.compare(0, 4, "410 ") == 0 ? KTSDK_REASON_RESUME_REFUSED
                                                         : KTSDK_REASON_JOIN_REFUSED,
                      KT_printable(verdict));
        return -1;
    }
    return 0;
}

int KT_DataConnection::postOpen() {
    KT_Guard guard(lock_);
    {
        // Bytes of an earlier session must not be framed as this one's; the buffer
        // belongs to the reactor thread, which drops them when it sees the new session.
        KT_Guard io(ioLock_);
        ++session_;
        failed_ = false;
        registered_ = true;
    }
    ACE_Reactor* r = reactor();
    if (r == nullptr || r->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
        registered_ = false;
        close(std::string(), true, false);
        return -1;
    }
    bool pending = false;
    {
        KT_Guard io(ioLock_);
        pending = tls_ && tls_->hasPending();
    }
    if (pending) {
        // The join verdict's record carried frames too: epoll will not signal them.
        deliverBuffered();
    }
    return 0;
}

void KT_DataConnection::unregister() {
    KT_Guard io(ioLock_);
    unregisterLocked();
}

void KT_DataConnection::unregisterLocked() {
    // Under ioLock_: the descriptor cannot be closed (and reused) between the decision and
    // the reactor's epoll_ctl. The reactor's reference for the registration is never the
    // last one here (the owner's, or the dispatch in progress, is still held).
    if (!registered_.exchange(false)) {
        return;
    }
    ACE_Reactor* r = reactor();
    if (r == nullptr ||
        r->remove_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK |
                                    ACE_Event_Handler::DONT_CALL) < 0) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Remove connection handler failed, id = %s", id_.c_str());
    }
}

void KT_DataConnection::preClose() {
    unregister();
}

void KT_DataConnection::fail() {
    KT_Guard io(ioLock_);
    failLocked();
}

void KT_DataConnection::failLocked() {
    failed_ = true;
    const ACE_HANDLE handle = handle_.load();
    if (handle != ACE_INVALID_HANDLE) {
        // Wakes a worker writing to it; the descriptor stays open until the worker
        // closes or reopens the connection, so no read can reach a reused one.
        ::shutdown(handle, SHUT_RDWR);
    }
    unregisterLocked();
}

void KT_DataConnection::lose(unsigned int session, int reason) {
    {
        KT_Guard io(ioLock_);
        if (session != session_.load() || !registered_.load()) {
            return;
        }
        failLocked();
    }
    KT_Conference* conference = holdConference();
    if (conference != nullptr) {
        conference->onDataConnectionLost(closeAnnounced_, reason);
        conference->remove_reference();
    }
}

KT_Conference* KT_DataConnection::holdConference() {
    KT_Guard guard(conferenceLock_);
    if (conference_ != nullptr) {
        conference_->add_reference();
    }
    return conference_;
}

void KT_DataConnection::close(const std::string& confId, bool bSendLogout, bool bDestroy) {
    KT_LOG(LM_DEBUG,
           "KtSdk, [status = Close DataConnection, id = %s, confId = %s, bSendLogout= %d, "
           "bDestroy = %d)",
           id_.c_str(), confId.c_str(), bSendLogout ? 1 : 0, bDestroy ? 1 : 0);
    // A failed connection's socket is shut down: a logout could not leave. A resume
    // session's connection always logs out, so that the server ends the session at once
    // instead of keeping the place.
    bool session = false;
    {
        KT_Guard guard(lock_);
        session = resume_ && resume_->live();
    }
    shutDown(confId, (bSendLogout || session) && !failed_);
    if (bDestroy) {
        // Deleted on the reactor thread, after any input dispatch in progress.
        releaseOwnerOnReactor();
    }
}

void KT_DataConnection::syncSession() {
    const unsigned int session = session_.load();
    if (session != framedSession_) {
        framedSession_ = session;
        inBlock_.reset();
        corrupt_ = false;
        closeAnnounced_ = false;
        timedOut_ = false;
    }
}

int KT_DataConnection::handle_exception(ACE_HANDLE handle) {
    if (destroyRequested_) {
        return KT_Connection::handle_exception(handle);
    }
    unsigned int session = 0;
    {
        KT_Guard io(ioLock_);
        syncSession();
        session = framedSession_;
    }
    // Asked to frame again what waited for a stream (deliverBuffered), or to read what a
    // TLS session holds already (postOpen).
    processInput();
    if (corrupt_ || timedOut_) {
        lose(session, timedOut_ ? KTSDK_REASON_SERVER_SHUTDOWN : corruptReason_);
        return 0;
    }
    bool pending = false;
    {
        KT_Guard io(ioLock_);
        pending = registered_.load() && tls_ && tls_->hasPending();
    }
    if (pending) {
        handle_input(handle_.load());
    }
    return 0;
}

void KT_DataConnection::deliverBuffered() {
    ACE_Reactor* r = reactor();
    if (r != nullptr && !destroyRequested_) {
        r->notify(this, ACE_Event_Handler::EXCEPT_MASK);
    }
}

int KT_DataConnection::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    // Also called when the reactor itself closes; only a requested destruction frees.
    if (destroyRequested_) {
        releaseOwner();
    }
    return 0;
}

void KT_DataConnection::sendNoopMsg() {
    // A connection closed by re-aiming waits for the next stream to reopen it, and a
    // failed one has been reported already: neither has anything to keep alive.
    if (!connected_ || failed_) {
        return;
    }
    REDO_Message noop(MT_NOOP);
    ACE_Message_Block block;
    if (noop.encode(block) != 0 || sendBlock(block) <= 0) {
        fail();
        KT_RAISE_BECAUSE(KT_ERR_SOCKET, "sendNoopMsg: Socket Error", "KT_DataConnection",
                         KTSDK_REASON_CONNECTION_LOST, std::string());
    }
}

int KT_DataConnection::handle_input(ACE_HANDLE handle) {
    // Under TLS one read may leave decrypted bytes in the session that epoll will not
    // signal: they are read (a record at most) before the reactor moves on.
    for (bool more = true; more;) {
        unsigned int session = 0;
        bool lost = false;
        bool got = false;
        more = false;
        {
            // Only the descriptor's lifetime (and the TLS session) is guarded here: a
            // worker writing to this socket, connecting or logging in never makes the
            // reactor thread wait longer than one record write.
            KT_Guard io(ioLock_);
            if (!registered_.load() || handle != handle_.load()) {
                return 0;
            }
            syncSession();
            session = framedSession_;
            if (!reserveInput()) {
                lost = true;
            } else if (tls_) {
                size_t n = 0;
                switch (tls_->readNow(inBlock_.wr_ptr(), inBlock_.space(), n)) {
                    case KT_TlsSession::READ_DATA:
                        inBlock_.wr_ptr(n);
                        got = true;
                        more = tls_->hasPending();
                        break;
                    case KT_TlsSession::READ_AGAIN:
                        return 0;
                    case KT_TlsSession::READ_WANTS_WRITE:
                        // A key update's answer waits for room in the socket: read again
                        // once it is writable.
                        awaitWritable();
                        return 0;
                    case KT_TlsSession::READ_END:
                        lost = true;
                        break;
                }
            } else {
                const ssize_t n = ::recv(handle, inBlock_.wr_ptr(), inBlock_.space(), MSG_DONTWAIT);
                if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) {
                    return 0;
                }
                if (n <= 0) {
                    lost = true;
                } else {
                    inBlock_.wr_ptr(static_cast<size_t>(n));
                    got = true;
                }
            }
        }
        if (got) {
            lastReceivedNs_ = nowNs();
            processInput();
        }
        if (lost || corrupt_ || timedOut_) {
            lose(session, lost        ? KTSDK_REASON_CONNECTION_LOST
                          : timedOut_ ? KTSDK_REASON_SERVER_SHUTDOWN
                                      : corruptReason_);
            return 0;
        }
    }
    return 0;
}

void KT_DataConnection::awaitWritable() {
    ACE_Reactor* r = reactor();
    if (r == nullptr || r->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK) == -1) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Wait for writable socket failed, id = %s]", id_.c_str());
    }
}

int KT_DataConnection::handle_output(ACE_HANDLE handle) {
    ACE_Reactor* r = reactor();
    if (r != nullptr) {
        r->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    }
    return handle_input(handle);
}

bool KT_DataConnection::reserveInput() {
    if (inBlock_.space() > 0) {
        return true;
    }
    // Never beyond one maximal frame: a peer cannot make the buffer grow without bound.
    const size_t grown = std::min<size_t>(inBlock_.size() * 2, REDO_Message::MAX_FRAME);
    if (grown <= inBlock_.size() || inBlock_.size(grown) == -1) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Inbound buffer full, id = %s]", id_.c_str());
        return false;
    }
    return true;
}

bool KT_DataConnection::feedInput(const char* data, size_t length) {
    while (length > 0 && !corrupt_ && !timedOut_) {
        if (!reserveInput()) {
            return false;
        }
        const size_t n = std::min(length, inBlock_.space());
        std::memcpy(inBlock_.wr_ptr(), data, n);
        inBlock_.wr_ptr(n);
        data += n;
        length -= n;
        processInput();
    }
    return !corrupt_ && !timedOut_;
}

void KT_DataConnection::processInput() {
    if (timedOut_ || corrupt_) {
        // The session is over: a later read or a stream's arrival (deliverBuffered) must
        // not hand on what followed its end.
        inBlock_.reset();
        return;
    }
    KT_Conference* conference = holdConference();
    if (conference == nullptr) {
        inBlock_.reset();
        return;
    }
    const std::string mediaType = conference->getMediaType();
    if (mediaType == "text") {
        framing(conference, true);
    } else if (mediaType == "file") {
        framing(conference, false);
    }
    inBlock_.crunch();
    // Possibly the last reference: the conference then goes here, on the reactor thread.
    conference->remove_reference();
}

void KT_DataConnection::failCorrupt() {
    KT_LOG(LM_ERROR, "KtSdk, [status = Corrupt REDO frame, id = %s]", id_.c_str());
    inBlock_.reset();
    corrupt_ = true;
    corruptReason_ = KTSDK_REASON_INVALID_ANSWER;
}

void KT_DataConnection::framing(KT_Conference* conference, bool text) {
    for (;;) {
        size_t length = 0;
        const REDO_Message::FrameStatus status = REDO_Message::checkFrame(inBlock_, length);
        if (status == REDO_Message::FRAME_INCOMPLETE) {
            return;
        }
        if (status == REDO_Message::FRAME_CORRUPT) {
            failCorrupt();
            return;
        }
        const int type = headerType(inBlock_);
        // An interrupted session still counts what its lost connection delivers before
        // the resumption's join: the join says exactly what was taken.
        const bool session = resume_ && resume_->state() != KT_ResumeSession::OFF;
        REDO_Message message;
        if (session && type == MT_RESUME_ACK) {
            if (message.decode(inBlock_) != 0 || !takeAck(message)) {
                failCorrupt();
                return;
            }
            inBlock_.rd_ptr(length);
            continue;
        }
        const bool sequenced = session && sequencedFromServer(type);
        if (sequenced) {
            const Take take = takeSequenced(conference, type, text);
            if (take == TAKE_WAITS) {
                // No stream of its kind yet: the message waits, first in the buffer (and
                // is not received yet: after a resumption it comes again).
                return;
            }
            if (take == TAKE_VOID) {
                // A resumption's join is under way: these bytes are the lost
                // connection's, and what they hold comes again on the new one.
                inBlock_.reset();
                return;
            }
        }
        if (message.decode(inBlock_) == 0) {
            const int result =
                text ? dispatchText(conference, message) : dispatchFile(conference, message);
            if (result == -1 && sequenced) {
                // Counted already: its stream was removed meanwhile. It cannot wait any
                // more, since the server may have been told it arrived.
                KT_LOG(LM_ERROR,
                       "KtSdk, [status = Message dropped, its stream was removed, id = %s]",
                       id_.c_str());
            } else if (result == -1) {
                // No stream of its kind yet: the message waits, first in the buffer.
                return;
            }
            if (result == KT_Conference::CONTENT_INVALID) {
                KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Decode REDO Message Failed]");
            } else if (result == KT_Conference::CLOSE_ANNOUNCED) {
                // The server said why it will close: the close is no loss to report.
                closeAnnounced_ = true;
                conference->onDataCloseAnnounced();
            } else if (result == KT_Conference::TIMED_OUT) {
                // Timed out by the server, which closes now: so does the library, and
                // nothing after it on this session is read.
                closeAnnounced_ = true;
                conference->onDataCloseAnnounced();
                timedOut_ = true;
                inBlock_.reset();
                return;
            }
        } else {
            KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Decode REDO Message Failed]");
        }
        // A frame that does not decode is skipped by its length; either way it is taken.
        inBlock_.rd_ptr(length);
        if (sequenced) {
            acknowledgeReceived(conference);
        }
    }
}

KT_DataConnection::Take KT_DataConnection::takeSequenced(KT_Conference* conference, int type,
                                                         bool text) {
    const bool needsStream = text ? (type == MT_TEXT || type == MT_TYPING) : type == MT_FILE_BLOCK;
    if (needsStream && !conference->hasStream(text ? KT_StreamTypes::TEXT : KT_StreamTypes::FILE)) {
        return TAKE_WAITS;
    }
    // Counted before it is handed on, and under ioLock_ with the check that no join has
    // begun since these bytes were read: a join's count, read after it begins, then holds
    // every frame the reactor thread has taken or is handing on.
    KT_Guard io(ioLock_);
    if (framedSession_ != session_.load()) {
        return TAKE_VOID;
    }
    ackDue_ = resume_->consumed();
    return TAKE_COUNTED;
}

void KT_DataConnection::acknowledgeReceived(KT_Conference* conference) {
    if (ackDue_) {
        if (!ackQueued_.exchange(true)) {
            conference->putCommand(KT_CMD_DATA_ACK, new (std::nothrow) KT_CommandAttr("Ack"));
        }
        return;
    }
    // Within the delay, whatever follows.
    if (!ackQueued_.load() && !ackTimerArmed_.exchange(true)) {
        ACE_Reactor* r = reactor();
        if (r == nullptr ||
            r->schedule_timer(this, &kAckTimer, KT_Tuning::toTime(ACK_DELAY_MSEC)) == -1) {
            ackTimerArmed_ = false;
        }
    }
}

bool KT_DataConnection::takeAck(REDO_Message& message) {
    Sptr<REDO_ResumeAck> ack = REDO_ResumeAck::create();
    if (!ack || !ack->parse(message.contentText()) || !resume_->acked(ack->getReceived())) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Invalid acknowledgement from server, id = %s]",
               id_.c_str());
        return false;
    }
    return true;
}

bool KT_DataConnection::sendAck() {
    std::shared_ptr<KT_ResumeSession> resume;
    {
        KT_Guard guard(lock_);
        resume = resume_;
    }
    ackQueued_ = false;
    if (!resume || !resume->live() || !connected_ || failed_) {
        return true;
    }
    Sptr<REDO_ResumeAck> ack = REDO_ResumeAck::create();
    REDO_Message frame(MT_RESUME_ACK);
    ACE_Message_Block block;
    if (!ack) {
        return false;
    }
    ack->setReceived(resume->acknowledge());
    if (frame.contentData(ack.get()) != 0 || frame.encode(block) != 0) {
        return false;
    }
    return sendBlock(block) > 0;
}

int KT_DataConnection::handle_timeout(const ACE_Time_Value& now, const void* act) {
    if (act == &kAckTimer) {
        ackTimerArmed_ = false;
        KT_Conference* conference = holdConference();
        if (conference != nullptr) {
            if (resume_ && resume_->unacknowledged() && !ackQueued_.exchange(true)) {
                conference->putCommand(KT_CMD_DATA_ACK, new (std::nothrow) KT_CommandAttr("Ack"));
            }
            conference->remove_reference();
        }
        return 0;
    }
    if (tickMsec_ <= 0 || !resume_ || !resume_->live()) {
        return KT_Connection::handle_timeout(now, act);
    }
    // A resume session: silence past what the server allows is a loss (noticed within
    // one tick), and a quiet client sends a no-op within the heartbeat.
    const KT_ResumeOffer& offer = resume_->offer();
    const long long t = nowNs();
    const long long silentMsec = (t - lastReceivedNs_.load()) / 1000000;
    if (silentMsec >= offer.silenceMsec - tickMsec_) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Server silent, id = %s, silentMsec = %d]", id_.c_str(),
               static_cast<int>(silentMsec));
        unsigned int session = 0;
        {
            KT_Guard io(ioLock_);
            session = session_.load();
        }
        lose(session, KTSDK_REASON_SILENT);
        return 0;
    }
    if ((t - lastSentNs_.load()) / 1000000 >= offer.heartbeatMsec - tickMsec_) {
        return KT_Connection::handle_timeout(now, act);
    }
    return 0;
}

int KT_DataConnection::dispatchText(KT_Conference* conference, REDO_Message& message) {
    return conference->onReceiveTextMessage(message);
}

int KT_DataConnection::dispatchFile(KT_Conference* conference, REDO_Message& message) {
    if (message.messageType == MT_FILE_BLOCK) {
        // A block that arrives before the file stream is listed (the application is still
        // in onCreateFileStream) waits for it, as text does.
        return conference->onReceiveFileBlock(message.contentBlock.rd_ptr(),
                                              static_cast<int>(message.contentLength()));
    }
    if (message.messageType == MT_NOTIFY) {
        Sptr<REDO_Notify> notify = REDO_Notify::create();
        if (!notify || !notify->parse(message.contentText())) {
            return KT_Conference::CONTENT_INVALID;
        }
        if (notify->getCode() == 7) {
            fileNotifyOff_ = true;
        }
        if (!fileNotifyOff_) {
            conference->onReceiveFileNotify(notify->getCode());
        }
    }
    return 0;
}
