#include "connection/KT_DataConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ace/Reactor.h>

#include "KT_Tuning.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"
#include "conference/KT_Conference.h"
#include "conference/RedoException.h"
#include "connection/KT_TextMessage.h"

KT_DataConnection::KT_DataConnection(const char* host, unsigned short port, const char* role,
                                     IConferenceFactory* factory)
    : KT_Connection(host, port, role, factory),
      inBlock_(IN_BLOCK_SIZE),
      fileNotifyOff_(false),
      registered_(false),
      destroyRequested_(false),
      corrupt_(false),
      session_(0),
      framedSession_(0) {}

KT_DataConnection::~KT_DataConnection() {}

int KT_DataConnection::postAuthenticate() {
    std::string confId;
    {
        KT_Guard guard(conferenceLock_);
        if (conference_ == nullptr) {
            return -1;
        }
        confId = conference_->getConfId();
    }
    if (sendJoinConfReq(confId) != 0 || recvJoinConfResp() != 0) {
        return -1;
    }
    startTimer();
    return 0;
}

int KT_DataConnection::sendJoinConfReq(const std::string& confId) {
    if (confId.empty()) {
        return -1;
    }
    return KT_TextMessage::send(stream_, confId);
}

int KT_DataConnection::recvJoinConfResp() {
    std::string verdict;
    if (KT_TextMessage::recv(stream_, verdict) != 0) {
        return -1;
    }
    return verdict == "200 OK" ? 0 : -1;
}

int KT_DataConnection::postOpen() {
    KT_Guard guard(lock_);
    // Bytes of an earlier session must not be framed as this one's; the buffer belongs
    // to the reactor thread, which drops them when it sees the new session.
    ++session_;
    ACE_Reactor* r = reactor();
    if (r == nullptr || r->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
        close(std::string(), true, false);
        return -1;
    }
    registered_ = true;
    return 0;
}

void KT_DataConnection::preClose() {
    KT_Guard guard(lock_);
    if (!registered_) {
        return;
    }
    registered_ = false;
    ACE_Reactor* r = reactor();
    if (r == nullptr ||
        r->remove_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL) < 0) {
        KT_LOG(LM_ERROR, "KtSdk, [status = Remove connection handler failed, id = %s", id_.c_str());
    }
}

void KT_DataConnection::close(const std::string& confId, bool bSendLogout, bool bDestroy) {
    KT_LOG(LM_DEBUG,
           "KtSdk, [status = Close DataConnection, id = %s, confId = %s, bSendLogout= %d, "
           "bDestroy = %d)",
           id_.c_str(), confId.c_str(), bSendLogout ? 1 : 0, bDestroy ? 1 : 0);
    shutDown(confId, bSendLogout);
    if (bDestroy) {
        // Deleted on the reactor thread, after any input dispatch in progress.
        destroyRequested_ = true;
        ACE_Reactor* r = reactor();
        if (r == nullptr || r->notify(this, ACE_Event_Handler::EXCEPT_MASK) < 0) {
            KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Reactor notify failed]");
            // Safe all the same: the reactor keeps a reference for anything it still holds.
            releaseOwner();
        }
    }
}

void KT_DataConnection::syncSession() {
    const unsigned int session = session_.load();
    if (session != framedSession_) {
        framedSession_ = session;
        inBlock_.reset();
        corrupt_ = false;
    }
}

int KT_DataConnection::handle_exception(ACE_HANDLE) {
    if (destroyRequested_) {
        releaseOwner();
    } else {
        syncSession();
        // Asked to frame again what waited for a stream (deliverBuffered).
        processInput();
        if (corrupt_) {
            close(std::string(), true, false);
        }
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
    // A connection closed by re-aiming waits for the next stream to reopen it; its
    // timer ticking meanwhile is not a failure to report.
    if (!connected_) {
        return;
    }
    REDO_Message noop(MT_NOOP);
    ACE_Message_Block block;
    if (noop.encode(block) != 0 || sendBlock(block) <= 0) {
        KT_RAISE(KT_ERR_SOCKET, "sendNoopMsg: Socket Error", "KT_DataConnection");
    }
}

int KT_DataConnection::handle_input(ACE_HANDLE) {
    syncSession();
    if (!reserveInput()) {
        close(std::string(), true, false);
        return 0;
    }
    {
        KT_Guard guard(lock_);
        if (!connected_ && !registered_) {
            return 0;
        }
        errno = 0;
        ssize_t n = stream_.recv(inBlock_.wr_ptr(), inBlock_.space());
        if (n < 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            return 0;
        }
        if (n <= 0) {
            close(std::string(), true, false);
            return 0;
        }
        inBlock_.wr_ptr(static_cast<size_t>(n));
    }
    processInput();
    if (corrupt_) {
        close(std::string(), true, false);
    }
    return 0;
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
    while (length > 0 && !corrupt_) {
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
    return !corrupt_;
}

void KT_DataConnection::processInput() {
    KT_Guard guard(conferenceLock_);
    if (conference_ == nullptr) {
        inBlock_.reset();
        return;
    }
    const std::string mediaType = conference_->getMediaType();
    if (mediaType == "text") {
        framing(true);
    } else if (mediaType == "file") {
        framing(false);
    }
    inBlock_.crunch();
}

void KT_DataConnection::failCorrupt() {
    KT_LOG(LM_ERROR, "KtSdk, [status = Corrupt REDO frame, id = %s]", id_.c_str());
    inBlock_.reset();
    corrupt_ = true;
}

void KT_DataConnection::framing(bool text) {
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
        REDO_Message message;
        if (message.decode(inBlock_) == 0) {
            const int result = text ? dispatchText(message) : dispatchFile(message);
            if (result == -1) {
                // No text stream yet: the message waits, first in the buffer.
                return;
            }
            if (result == KT_Conference::CONTENT_INVALID) {
                KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Decode REDO Message Failed]");
            }
        } else {
            KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Decode REDO Message Failed]");
        }
        // A frame that does not decode is skipped by its length.
        inBlock_.rd_ptr(length);
    }
}

int KT_DataConnection::dispatchText(REDO_Message& message) {
    return conference_->onReceiveTextMessage(message);
}

int KT_DataConnection::dispatchFile(REDO_Message& message) {
    if (message.messageType == MT_FILE_BLOCK) {
        conference_->onReceiveFileBlock(message.contentBlock.rd_ptr(),
                                        static_cast<int>(message.contentLength()));
    } else if (message.messageType == MT_NOTIFY) {
        Sptr<REDO_Notify> notify = REDO_Notify::create();
        if (!notify || !notify->parse(message.contentText())) {
            return KT_Conference::CONTENT_INVALID;
        }
        if (notify->getCode() == 7) {
            fileNotifyOff_ = true;
        }
        if (!fileNotifyOff_) {
            conference_->onReceiveFileNotify(notify->getCode());
        }
    }
    return 0;
}
