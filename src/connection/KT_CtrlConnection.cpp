#include "connection/KT_CtrlConnection.h"

#include "KT_Tuning.h"
#include "OV_Log.h"
#include "REDO_Message.h"

KT_CtrlConnection::KT_CtrlConnection(const char* host, unsigned short port, const char* role,
                                     IConferenceFactory* factory)
    : KT_Connection(host, port, role, factory), noopCount_(0) {}

KT_CtrlConnection::~KT_CtrlConnection() {}

int KT_CtrlConnection::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    return 0;
}

int KT_CtrlConnection::postAuthenticate() {
    startTimer();
    return 0;
}

bool KT_CtrlConnection::doCommand(const REDO_Message& request, REDO_Message& response) {
    KT_TRACE("KT_CtrlConnection::doCommand");
    stopTimer();
    {
        KT_Guard guard(lock_);
        noopCount_ = 0;
    }
    if (!checkAlive()) {
        KT_TRACE_LINE();
        return false;
    }
    ACE_Message_Block encoded;
    if (request.encode(encoded) != 0) {
        KT_TRACE_LINE();
        return false;
    }
    ACE_Message_Block responseBytes;
    KT_Guard guard(lock_);
    if (!doCommand_i(encoded, responseBytes)) {
        KT_TRACE_LINE();
        return false;
    }
    // An undecodable response still counts as answered: the caller finds its content
    // invalid and reports that.
    response.decode(responseBytes);
    startTimer();
    return true;
}

bool KT_CtrlConnection::doCommand_i(const ACE_Message_Block& encodedRequest,
                                    ACE_Message_Block& responseBytes) {
    KT_Guard guard(lock_);
    const ACE_Time_Value sendTimeout = KT_Tuning::toTime(KT_Tuning::sendTimeoutMsec.load());
    const ACE_Time_Value recvTimeout = KT_Tuning::toTime(KT_Tuning::recvTimeoutMsec.load());
    size_t sent = 0;
    if (stream_.send_n(encodedRequest.rd_ptr(), encodedRequest.length(), &sendTimeout, &sent) !=
        static_cast<ssize_t>(encodedRequest.length())) {
        connected_ = false;
        stream_.close();
        return false;
    }
    if (responseBytes.size(RESPONSE_BLOCK) == -1) {
        return false;
    }
    responseBytes.reset();
    for (;;) {
        size_t length = 0;
        const REDO_Message::FrameStatus status = REDO_Message::checkFrame(responseBytes, length);
        if (status == REDO_Message::FRAME_COMPLETE) {
            return true;
        }
        if (status == REDO_Message::FRAME_CORRUPT) {
            // Nothing after a corrupt header can be trusted: the connection is finished.
            KT_LOG(LM_ERROR, "KtSdk, [status = Corrupt REDO frame from server, id = %s]",
                   id_.c_str());
            connected_ = false;
            stream_.close();
            return false;
        }
        if (responseBytes.space() == 0 && responseBytes.size(responseBytes.size() * 2) == -1) {
            connected_ = false;
            stream_.close();
            return false;
        }
        ssize_t n = stream_.recv(responseBytes.wr_ptr(), responseBytes.space(), &recvTimeout);
        if (n <= 0) {
            connected_ = false;
            stream_.close();
            return false;
        }
        responseBytes.wr_ptr(static_cast<size_t>(n));
    }
}

void KT_CtrlConnection::sendNoopMsg() {
    if (!connected_) {
        return;
    }
    KT_Guard guard(lock_);
    ++noopCount_;
    if (noopCount_ <= MAX_NOOPS) {
        REDO_Message noop(MT_NOOP);
        ACE_Message_Block block;
        if (noop.encode(block) == 0 && sendBlock(block) == -1) {
            connected_ = false;
            stream_.close();
        }
        return;
    }
    close(std::string(), true, false);
}

void KT_CtrlConnection::close(const std::string& confId, bool bSendLogout, bool bDestroy) {
    KT_LOG(LM_DEBUG,
           "KtSdk, [status = Close CtrlConnection, id = %s, confId = %s, bSendLogout= %d, "
           "bDestroy = %d)",
           id_.c_str(), confId.c_str(), bSendLogout ? 1 : 0, bDestroy ? 1 : 0);
    stopTimer();
    {
        KT_Guard guard(lock_);
        if (connected_) {
            preClose();
            if (bSendLogout) {
                sendLogoutMsg(confId);
            }
            stream_.close();
            connected_ = false;
        }
    }
    if (bDestroy) {
        releaseOwner();
    }
}
