#include "connection/KT_CtrlConnection.h"

#include "connection/KT_ResponseReader.h"
#include "connection/KT_SocketIO.h"
#include <ace/OS_NS_sys_time.h>

#include <chrono>
#include <optional>

#include "KT_Tuning.h"
#include "KtSdk/KtErrors.h"
#include "OV_Log.h"
#include "REDO_Message.h"

KT_CtrlConnection::KT_CtrlConnection(const char* host, unsigned short port, const char* role,
                                     IConferenceFactory* factory, const std::string& loginExtra)
    : KT_Connection(host, port, role, factory, loginExtra),
      noopCount_(0),
      lastRequest_(ACE_Time_Value::zero) {}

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
    // The keep-alive timer is not re-armed around every request: each re-arm costs a
    // hand-over to the reactor thread. A request instead restarts the count of idle
    // ticks, and a tick that comes within one period of a request is not idle.
    {
        KT_Guard guard(lock_);
        noopCount_ = 0;
        lastRequest_ = ACE_OS::gettimeofday();
        failureReason_ = 0;
        failureDetail_.clear();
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
    KT_ResponseReader reader;
    KT_Guard guard(lock_);
    const bool answered = doCommand_i(encoded, reader);
    lastRequest_ = ACE_OS::gettimeofday();
    if (!answered) {
        KT_TRACE_LINE();
        return false;
    }
    // An undecodable response still counts as answered: the caller finds its content
    // invalid and reports that.
    reader.take(response);
    return true;
}

bool KT_CtrlConnection::doCommand_i(const ACE_Message_Block& encodedRequest,
                                    KT_ResponseReader& reader) {
    KT_Guard guard(lock_);
    if (sendAll(encodedRequest.rd_ptr(), encodedRequest.length()) < 0) {
        failedBecause(reasonOfErrno(errno));
        connected_ = false;
        closeSocket();
        return false;
    }
    // A server that offered resume answers within its silence, or has frozen: waiting
    // for it longer would only hold up the worker's other conferences.
    std::optional<KT_Deadline> silence;
    if (offer_.silenceMsec > 0) {
        silence.emplace(KT_Deadline::Clock::now() + std::chrono::milliseconds(offer_.silenceMsec));
    }
    // Requests and responses alternate: bytes after the response belong to nobody.
    char buffer[RESPONSE_BLOCK];
    KT_ResponseReader::Status status = KT_ResponseReader::NEED_MORE;
    while (status == KT_ResponseReader::NEED_MORE) {
        const ssize_t n = recvSome(buffer, sizeof buffer);
        if (n <= 0) {
            failedBecause(n == 0 ? KTSDK_REASON_CONNECTION_LOST : reasonOfErrno(errno));
            connected_ = false;
            closeSocket();
            return false;
        }
        reader.feed(buffer, static_cast<size_t>(n), status);
    }
    if (status == KT_ResponseReader::CORRUPT) {
        // Nothing after a corrupt header can be trusted: the connection is finished.
        KT_LOG(LM_ERROR, "KtSdk, [status = Corrupt REDO frame from server, id = %s]", id_.c_str());
        failedBecause(KTSDK_REASON_INVALID_ANSWER);
        connected_ = false;
        closeSocket();
        return false;
    }
    return true;
}

void KT_CtrlConnection::sendNoopMsg() {
    if (!connected_) {
        return;
    }
    KT_Guard guard(lock_);
    const ACE_Time_Value period = KT_Tuning::toTime(KT_Tuning::keepAliveMsec.load());
    if (ACE_OS::gettimeofday() - lastRequest_ < period) {
        return;
    }
    ++noopCount_;
    if (noopCount_ <= MAX_NOOPS) {
        REDO_Message noop(MT_NOOP);
        ACE_Message_Block block;
        if (noop.encode(block) == 0 && sendBlock(block) == -1) {
            connected_ = false;
            closeSocket();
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
    shutDown(confId, bSendLogout);
    if (bDestroy) {
        releaseOwnerOnReactor();
    }
}
