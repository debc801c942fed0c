/*
 * Opens a TCP connection to the conference server, optionally wraps it in TLS, logs in with short
 * text messages and then carries requests and keep-alive ticks. open() drives open_impl(), which
 * connects, runs startTls() and then authenticate(). A redirection stores a new address and makes
 * open() try once more. sendAll() and recvSome() choose between TLS and the plain socket, so the
 * login code above them is the same for both. Public methods take lock_ and call others that take
 * it again, so it has to be recursive. Where both are needed, lock_ is taken before ioLock_.
 */
#include "connection/KT_Connection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ace/OS_NS_sys_socket.h>
#include <ace/Reactor.h>

#include "KT_Tuning.h"
#include "KtSdk/KtErrors.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "conference/KT_Conference.h"
#include "connection/KT_Digest.h"
#include "connection/KT_Listener.h"
#include "connection/KT_SocketIO.h"
#include "connection/KT_TextMessage.h"
#include "connection/KT_Tls.h"
#include "connection/KT_TextReader.h"
#include "entry/KT_ConferenceFactory.h"

namespace {
// A function-local static is built on first use, so a connection constructed during another file's
// static initialisation still finds a working lock.
ACE_Thread_Mutex& connectionCounterLock() {
    static ACE_Thread_Mutex lock;
    return lock;
}
long connectionCounter = 0;

// The increment happens under the lock, so no two connections get the same number; the first id is
// "1".
std::string nextConnectionId() {
    ACE_Guard<ACE_Thread_Mutex> guard(connectionCounterLock());
    char text[32];
    std::snprintf(text, sizeof text, "%ld", ++connectionCounter);
    return text;
}

// Has to run right after the failing call: logging or closing a socket in between may overwrite
// errno.
int lastError() {
    return errno != 0 ? errno : ACE_OS::last_error();
}

// These are arrays, not pointers, because parseLoginResp() relies on sizeof. It counts the
// terminating NUL, hence the "- 1" there: "CHALLENGE:" has 10 characters and a sizeof of 11.
const char REDIRECTION_MARK[] = "REDIRECTION:";
const char CHALLENGE_MARK[] = "CHALLENGE:";
const char TEMPORARY_MARK[] = "TEMPORARY:";
}  // namespace

// The marker may stand anywhere in the reply, and the order of the tests decides when several
// occur: redirection wins over challenge, challenge over temporary. "CHALLENGE:abc" gives 0 with
// value "abc"; a reply without a marker gives -1 and an empty value.
int parseLoginResp(const std::string& reply, std::string& value) {
    value.clear();
    size_t at = reply.find(REDIRECTION_MARK);
    if (at != std::string::npos) {
        value = reply.substr(at + sizeof REDIRECTION_MARK - 1);
        return 1;
    }
    at = reply.find(CHALLENGE_MARK);
    if (at != std::string::npos) {
        value = reply.substr(at + sizeof CHALLENGE_MARK - 1);
        return 0;
    }
    if (reply.find(TEMPORARY_MARK) != std::string::npos) {
        return 2;
    }
    return -1;
}

std::atomic<int> KT_Connection::liveCount_(0);

// Relaxed order is enough, since a caller must already hold a reference to reach the object.
// fetch_add returns the old count, hence the + 1.
ACE_Event_Handler::Reference_Count KT_Connection::add_reference() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The release half publishes this thread's writes, and the acquire half lets the thread that drops
// the last reference see them before it deletes. After the delete only the local count may be
// touched.
ACE_Event_Handler::Reference_Count KT_Connection::remove_reference() {
    const long left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

// Resolves the host but opens no socket; that waits for open(). A null host is handled like a name
// that does not resolve, so construction succeeds and the open fails.
KT_Connection::KT_Connection(const char* host, unsigned short port, const char* role,
                             IConferenceFactory* factory, const std::string& loginExtra)
    : timerId_(-1),
      connected_(false),
      dialledHost_(host != nullptr ? host : ""),
      handle_(ACE_INVALID_HANDLE),
      factory_(factory),
      role_(role != nullptr ? role : ""),
      loginExtra_(loginExtra),
      conference_(nullptr),
      id_(nextConnectionId()),
      ownerReleased_(false) {
    ++liveCount_;
    // Without this policy the reactor would not call add_reference() and remove_reference(), and a
    // pending timer or notification would not keep the object alive.
    reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
    // set() rather than the constructor, which writes ACE's own line for a name that does
    // not resolve: the open says so instead.
    unresolved_ = host == nullptr || serverAddr_.set(port, host) != 0;
}

// ACE_SOCK_Stream does not close its descriptor on destruction, so it is done here. After
// closeSocket() there is nothing left to close.
KT_Connection::~KT_Connection() {
    --liveCount_;
    stream_.close();
}

ACE_HANDLE KT_Connection::get_handle() const {
    return handle_.load();
}

// Null when the factory is null or of another type; callers have to check for it.
ACE_Reactor* KT_Connection::reactor() const {
    KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
    return factory != nullptr ? factory->reactor() : nullptr;
}

// The TLS closing alert travels over the socket, so it goes out before the descriptor is closed.
// Holding ioLock_ throughout keeps the reactor thread from reading a descriptor number that has
// been closed and perhaps reused. May be called when nothing is open, as open_impl() does.
void KT_Connection::closeSocket() {
    KT_Guard guard(ioLock_);
    if (tls_) {
        tls_->closeNotify();
        tls_.reset();
    }
    stream_.close();
    handle_ = ACE_INVALID_HANDLE;
}

// The base does nothing, not even for bDestroy: a derived class builds its close from shutDown()
// and releaseOwnerOnReactor(), as KT_CtrlConnection does.
void KT_Connection::close(const std::string&, bool, bool) {}

void KT_Connection::shutDown(const std::string& confId, bool sendLogout) {
    // Stopped even when not connected, because the timer outlives a connection that was lost.
    stopTimer();
    KT_Guard guard(lock_);
    if (connected_) {
        // Order matters: the hook leaves the reactor first, the logout needs the socket still
        // open, and the close comes last.
        preClose();
        if (sendLogout) {
            sendLogoutMsg(confId);
        }
        closeSocket();
        connected_ = false;
    }
}

// handle_timeout() compares this text to choose a command; "RCBase" matches neither case, so a
// tick on a plain base object queues nothing.
std::string KT_Connection::getConnType() {
    return "RCBase";
}

void KT_Connection::sendNoopMsg() {}

// An override returning -1 makes authenticate() fail, and with it the open.
int KT_Connection::postAuthenticate() {
    return 0;
}

// Runs after the login but while connected_ is still false; -1 closes the socket and fails the
// open.
int KT_Connection::postOpen() {
    return 0;
}

// Called with lock_ held, before the socket is closed.
void KT_Connection::preClose() {}

// handle_timeout() holds the same lock while it uses the pointer, so once setConference(nullptr)
// returns, no tick is still using the old conference.
void KT_Connection::setConference(KT_Conference* conference) {
    KT_Guard guard(conferenceLock_);
    conference_ = conference;
}

// The exchange succeeds for one caller only, so a repeated request cannot drop a reference it does
// not own. The release may delete this object, so nothing may follow it.
void KT_Connection::releaseOwner() {
    bool expected = false;
    if (ownerReleased_.compare_exchange_strong(expected, true)) {
        remove_reference();
    }
}

void KT_Connection::releaseOwnerOnReactor() {
    // Set before the notification, so that handle_exception() finds it however soon the reactor
    // runs.
    destroyRequested_ = true;
    ACE_Reactor* r = reactor();
    if (r == nullptr) {
        // No reactor, no loop: nothing can be dispatching a timer of this connection.
        releaseOwner();
        return;
    }
    if (r->notify(this, ACE_Event_Handler::EXCEPT_MASK) < 0) {
        // Kept rather than freed under a timer that may be in dispatch; the reactor
        // releases what it holds when it closes.
        KT_LOG(LM_ERROR, "KtSdk, [status = Reactor notify failed, id = %s]", id_.c_str());
    }
}

int KT_Connection::handle_exception(ACE_HANDLE) {
    if (destroyRequested_) {
        releaseOwner();
    }
    return 0;
}

// Inner steps record the precise cause before their callers add a general one, so the first is the
// one to keep. open() resets the reason, otherwise a new failure would report an old cause.
void KT_Connection::failedBecause(int reason, const std::string& detail) {
    KT_Guard guard(lock_);
    if (failureReason_ == KTSDK_REASON_NONE) {
        failureReason_ = reason;
        failureDetail_ = detail;
    }
}

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, so that counts as a
// missed deadline and not as a lost connection.
int KT_Connection::reasonOfErrno(int error) {
    return error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK
               ? KTSDK_REASON_DEADLINE
               : KTSDK_REASON_CONNECTION_LOST;
}

// Holds lock_ over the whole attempt, network waits included. When already connected, open_impl()
// returns 0 early and postOpen() still runs, so an override must cope with being called again.
int KT_Connection::open() {
    KT_TRACE("KT_Connection::open");
    KT_Guard guard(lock_);
    failureReason_ = KTSDK_REASON_NONE;
    failureDetail_.clear();
    int result = open_impl();
    if (result == 1) {
        // A second redirection fails the open.
        result = open_impl();
        if (result == 1) {
            closeSocket();
            failedBecause(KTSDK_REASON_REDIRECTION, "redirected twice");
        }
    }
    if (result != 0) {
        KT_TRACE_LINE();
        return -1;
    }
    if (postOpen() == -1) {
        closeSocket();
        failedBecause(KTSDK_REASON_CONNECTION_LOST);
        KT_TRACE_LINE();
        return -1;
    }
    // Set last, so other code sees a connection as usable only after login and postOpen() have
    // succeeded.
    connected_ = true;
    KT_LOG(LM_INFO, "KtSdk, [status = Open Connection Success, id = %s]", id_.c_str());
    return 0;
}

int KT_Connection::open_impl() {
    KT_TRACE("KT_Connection::open_impl");
    KT_Guard guard(lock_);
    if (connected_) {
        return 0;
    }
    // Drops whatever an earlier, broken connection left behind before stream_ is opened again.
    closeSocket();
    if (unresolved_) {
        KT_LOG(LM_ERROR,
               "KtSdk, [status = Connect to server failed, serverHost = %s, id = %s, reason = "
               "name not resolved]",
               KT_printable(dialledHost_).c_str(), id_.c_str());
        failedBecause(KTSDK_REASON_NAME_NOT_RESOLVED, KT_printable(dialledHost_));
        return -1;
    }
    // Close-on-exec: a child the host starts must not inherit the library's sockets.
    if (stream_.open(SOCK_STREAM | SOCK_CLOEXEC, serverAddr_.get_type(), 0, 0) == -1) {
        failedBecause(KTSDK_REASON_CONNECTION_LOST, "no socket");
        KT_TRACE_LINE();
        return -1;
    }
    const long sendMs = KT_Tuning::sendTimeoutMsec.load();
    const long recvMs = KT_Tuning::recvTimeoutMsec.load();
    // Milliseconds are split into seconds and microseconds: 2500 becomes {2, 500000}.
    timeval sendTv = {sendMs / 1000, static_cast<suseconds_t>((sendMs % 1000) * 1000)};
    timeval recvTv = {recvMs / 1000, static_cast<suseconds_t>((recvMs % 1000) * 1000)};
    if (stream_.set_option(SOL_SOCKET, SO_SNDTIMEO, &sendTv, sizeof sendTv) == -1 ||
        stream_.set_option(SOL_SOCKET, SO_RCVTIMEO, &recvTv, sizeof recvTv) == -1) {
        closeSocket();
        KT_TRACE_LINE();
        return -1;
    }
    // Every message leaves in one write; nothing gains from delaying small segments.
    int one = 1;
    stream_.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connectWithin() == -1) {
        // Saved first, because the log call and closeSocket() may change errno.
        const int error = lastError();
        KT_LOG(LM_ERROR,
               "KtSdk, [status = Connect to server failed, serverHost = %s, id = %s, errno = %d]",
               getServerAddr().c_str(), id_.c_str(), error);
        failedBecause(
            error == ECONNREFUSED ? KTSDK_REASON_CONNECTION_REFUSED : KTSDK_REASON_UNREACHABLE,
            std::strerror(error));
        closeSocket();
        KT_TRACE_LINE();
        return -1;
    }
    // Published only after the connect, so get_handle() does not hand out a descriptor that is
    // still connecting.
    handle_ = stream_.get_handle();
    // Comes before authenticate(), so that the login texts already pass through TLS when it is in
    // use.
    if (startTls() != 0) {
        closeSocket();
        KT_TRACE_LINE();
        return -1;
    }
    const int result = authenticate();
    // A redirection (1) closes the socket too, since the next attempt starts on a new one.
    if (result != 0) {
        closeSocket();
    }
    return result;
}

// Without a TLS context from the factory this succeeds at once and leaves tls_ null, which means
// plain TCP. After a failed handshake tls_ stays set until the caller's closeSocket().
int KT_Connection::startTls() {
    KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
    std::shared_ptr<KT_TlsContext> context = factory != nullptr ? factory->tls() : nullptr;
    if (!context) {
        return 0;
    }
    {
        // ioLock_ covers only the assignment. The handshake waits for the network and therefore
        // runs outside this scope.
        KT_Guard io(ioLock_);
        tls_.reset(new KT_TlsSession(context, stream_.get_handle(), ioLock_));
    }
    std::string why;
    bool refused = false;
    if (tls_->handshake(dialledHost_, serverAddr_, why, refused)) {
        return 0;
    }
    KT_LOG(LM_ERROR, "KtSdk, [status = %s, serverHost = %s, id = %s, reason = %s]",
           refused ? "TLS certificate refused" : "TLS handshake failed", getServerAddr().c_str(),
           id_.c_str(), why.c_str());
    failedBecause(refused ? KTSDK_REASON_CERTIFICATE_REFUSED : KTSDK_REASON_TLS_FAILED, why);
    return -1;
}

bool KT_Connection::tlsResumed() {
    KT_Guard guard(lock_);
    KT_Guard io(ioLock_);
    return tls_ && tls_->resumed();
}

// The channel through which KT_TextMessage writes when it is given *this.
ssize_t KT_Connection::sendAll(const char* data, size_t len) {
    KT_Guard guard(lock_);
    return tls_ ? tls_->sendAll(data, len) : kt_socket::sendAll(stream_, data, len);
}

ssize_t KT_Connection::recvSome(char* data, size_t len) {
    KT_Guard guard(lock_);
    return tls_ ? tls_->recvSome(data, len) : kt_socket::recvSome(stream_, data, len);
}

// The original flags come back only on success; after a failure the socket may stay non-blocking,
// and the caller closes it.
int KT_Connection::connectWithin() {
    const ACE_HANDLE handle = stream_.get_handle();
    // Non-blocking, so that an unanswered connect ends with the command's deadline
    // instead of the kernel's SYN retries.
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags == -1 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) == -1) {
        return -1;
    }
    errno = 0;
    int result = ::connect(handle, static_cast<sockaddr*>(serverAddr_.get_addr()),
                           static_cast<socklen_t>(serverAddr_.get_size()));
    // A connect interrupted by a signal goes on in the background, so EINTR is waited for just
    // like EINPROGRESS.
    if (result == -1 && (errno == EINPROGRESS || errno == EINTR)) {
        result = -1;
        if (kt_socket::waitReady(handle, POLLOUT, KT_Tuning::sendTimeoutMsec.load())) {
            int error = 0;
            socklen_t size = sizeof error;
            // Writability only says that the attempt has ended; SO_ERROR says how.
            if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                result = 0;
            } else {
                // Handed on through errno, where open_impl() picks it up: ECONNREFUSED, for
                // instance, becomes KTSDK_REASON_CONNECTION_REFUSED.
                errno = error != 0 ? error : errno;
            }
        }
    }
    // Blocking mode is restored because the send and receive timeouts set in open_impl() apply to
    // blocking calls.
    if (result == 0 && ::fcntl(handle, F_SETFL, flags) == -1) {
        result = -1;
    }
    return result;
}

// Sends no probe: it relies on connected_, and when that is false it reconnects with a full login.
// A peer that vanished silently is noticed only by a later read or write.
bool KT_Connection::checkAlive() {
    if (connected_ || open() == 0) {
        return true;
    }
    KT_LOG(LM_ERROR, "KtSdk, [status = Connection check alive error, id = %s, errno=%d]",
           id_.c_str(), lastError());
    return false;
}

// Two exchanges: login request and reply, then the answer to that reply and the verdict. Returns 1
// after a redirection, with the new address stored and the second exchange skipped.
int KT_Connection::authenticate() {
    KT_TRACE("KT_Connection::authenticate()");
    KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
    if (factory == nullptr) {
        KT_TRACE_LINE();
        return -1;
    }
    // Nothing here takes conferenceLock_: the reactor thread holds it while it calls the
    // application, which may be waiting for this worker.
    const std::string userId = factory->userId();
    if (sendLoginReq(userId, getServerAddr(), role_, loginExtra_) != 0) {
        failedBecause(reasonOfErrno(lastError()));
        KT_TRACE_LINE();
        return -1;
    }
    std::string value;
    std::string reply;
    int kind = -1;
    const int got = recvLoginResp(value, kind, &reply);
    if (got != 0) {
        failedBecause(got == KT_TextMessage::INVALID ? KTSDK_REASON_INVALID_ANSWER
                                                     : reasonOfErrno(lastError()));
        KT_TRACE_LINE();
        return -1;
    }
    switch (kind) {
        case 1: {
            ACE_INET_Addr target;
            if (KT_parseRedirect(value, target) != 0) {
                // Printable only: the value comes from the network.
                const std::string shown = KT_printable(value);
                KT_LOG(LM_ERROR,
                       "KtSdk, [status = Connect to server failed, serverHost = %s, id = %s, "
                       "reason = invalid redirection]",
                       shown.c_str(), id_.c_str());
                failedBecause(KTSDK_REASON_REDIRECTION, "invalid redirection");
                KT_TRACE_LINE();
                return -1;
            }
            // connected_ is still false during a login, so this only replaces the address;
            // open_impl() closes the socket.
            setServerAddr(target);
            return 1;
        }
        case 0:
            if (sendAuthenticateReq(userId, factory->password(), value) != 0) {
                failedBecause(reasonOfErrno(lastError()));
                KT_TRACE_LINE();
                return -1;
            }
            break;
        case 2:
            if (sendAuthenticateReq(userId) != 0) {
                failedBecause(reasonOfErrno(lastError()));
                KT_TRACE_LINE();
                return -1;
            }
            break;
        default:
            // Neither a challenge, nor a redirection, nor a temporary login: a full server
            // says 403 here, anything else is no reply the protocol allows.
            failedBecause(
                KT_isStatusLine(reply) ? KTSDK_REASON_LOGIN_REFUSED : KTSDK_REASON_INVALID_ANSWER,
                KT_printable(reply));
            KT_TRACE_LINE();
            return -1;
    }
    if (recvAuthenticateResp(kind == 2) != 0) {
        KT_TRACE_LINE();
        return -1;
    }
    // The control connection starts its keep-alive timer here; on a reconnect startTimer() finds
    // the running one and keeps it.
    if (postAuthenticate() == -1) {
        KT_TRACE_LINE();
        return -1;
    }
    return 0;
}

// Fields are joined by "||": user "u", role "r" and extra "x" give "u||r||host:port||x". An empty
// extra leaves out its separator as well.
int KT_Connection::sendLoginReq(const std::string& userId, const std::string& serverAddrText,
                                const std::string& role, const std::string& loginExtra) {
    std::string text = userId + "||" + role + "||" + serverAddrText;
    if (!loginExtra.empty()) {
        text += "||" + loginExtra;
    }
    return KT_TextMessage::send(*this, text);
}

// 0 means that a message arrived, not that it was acceptable: an unknown reply still returns 0,
// with kind -1. On a failed read the outputs stay untouched.
int KT_Connection::recvLoginResp(std::string& value, int& kind, std::string* reply) {
    std::string text;
    const int got = KT_TextMessage::recv(*this, text);
    if (got != 0) {
        return got;
    }
    kind = parseLoginResp(text, value);
    if (reply != nullptr) {
        *reply = text;
    }
    return 0;
}

int KT_Connection::sendAuthenticateReq(const std::string& userId, const std::string& password,
                                       const std::string& challenge) {
    // The digest carries its NUL terminator on the wire.
    return KT_TextMessage::send(*this,
                                CHALLENGE_MARK + challengeDigest(userId, password, challenge));
}

int KT_Connection::sendAuthenticateReq(const std::string& userId) {
    return KT_TextMessage::send(*this, TEMPORARY_MARK + temporaryDigest(userId));
}

// Sorts the verdict three ways: admitted, refused, or neither, which counts as an invalid answer.
// Failures record their reason here, so authenticate() adds none.
int KT_Connection::recvAuthenticateResp(bool temporary) {
    std::string verdict;
    std::string tail;
    const int got = KT_TextMessage::recv(*this, verdict, &tail);
    if (got != 0) {
        failedBecause(got == KT_TextMessage::INVALID ? KTSDK_REASON_INVALID_ANSWER
                                                     : reasonOfErrno(lastError()));
        return -1;
    }
    if (!KT_isAdmitted(verdict) && !KT_isRefusal(verdict)) {
        // Neither admitted nor refused ("200 OKAY", a challenge again): no verdict the
        // protocol allows.
        const std::string shown = KT_printable(verdict);
        KT_LOG(LM_ERROR, "KtSdk, [status = Invalid login verdict, id = %s, verdict = %s]",
               id_.c_str(), shown.c_str());
        failedBecause(KTSDK_REASON_INVALID_ANSWER, shown);
        return -1;
    }
    if (!KT_isAdmitted(verdict)) {
        const std::string shown = KT_printable(verdict);
        KT_LOG(LM_ERROR, "KtSdk, [status = Login refused, id = %s, verdict = %s]", id_.c_str(),
               shown.c_str());
        failedBecause(temporary ? KTSDK_REASON_TEMPORARY_REFUSED : KTSDK_REASON_LOGIN_REFUSED,
                      shown);
        return -1;
    }
    // Replaced only on admission. The control connection takes from it how long to wait for a
    // response.
    offer_ = KT_parseResumeOffer(tail);
    return 0;
}

void KT_Connection::startTimer(long periodMsec) {
    KT_Guard guard(lock_);
    // At most one timer per connection; -1 marks none.
    if (timerId_ != -1) {
        return;
    }
    ACE_Reactor* r = reactor();
    const ACE_Time_Value interval =
        KT_Tuning::toTime(periodMsec > 0 ? periodMsec : KT_Tuning::keepAliveMsec.load());
    // The interval serves as both first delay and period, so the first tick comes one full period
    // after the start.
    long id = r != nullptr ? r->schedule_timer(this, nullptr, interval, interval) : -1;
    if (id == -1) {
        KT_LOG(LM_ERROR, "%s", "KtSdk, [status = Connection timer schedule failed]");
        return;
    }
    timerId_ = id;
}

void KT_Connection::stopTimer() {
    KT_Guard guard(lock_);
    if (timerId_ == -1) {
        return;
    }
    ACE_Reactor* r = reactor();
    // The final 1 tells the reactor not to call handle_close(). The id is forgotten only when a
    // timer was really cancelled.
    if (r != nullptr && r->cancel_timer(timerId_, nullptr, 1) == 1) {
        timerId_ = -1;
    }
}

// Runs on the reactor thread and only queues a command for the conference. Sending from here would
// need lock_, which a worker may hold during a network wait.
int KT_Connection::handle_timeout(const ACE_Time_Value&, const void*) {
    KT_Guard guard(conferenceLock_);
    if (conference_ != nullptr) {
        const std::string type = getConnType();
        if (type == "RCCtrl") {
            conference_->putCommand(12, nullptr);
        } else if (type == "RCData") {
            conference_->putCommand(13, nullptr);
        }
    }
    return 0;
}

std::string KT_Connection::getServerAddr() const {
    KT_Guard guard(lock_);
    // A name such as "localhost" may resolve to an IPv4 address mapped into IPv6; the
    // login text carries the dotted form, and the data connections are aimed with it.
    ACE_INET_Addr addr = serverAddr_;
    if (addr.get_type() == AF_INET6 && addr.is_ipv4_mapped_ipv6()) {
        addr = ACE_INET_Addr(serverAddr_.get_port_number(), serverAddr_.get_ip_address());
    }
    char text[256] = {0};
    // The 1 asks for the numeric address instead of a host name.
    if (addr.addr_to_string(text, sizeof text, 1) == -1) {
        return std::string();
    }
    return text;
}

void KT_Connection::setServerAddr(const ACE_INET_Addr& addr) {
    KT_Guard guard(lock_);
    if (connected_) {
        connected_ = false;
        // A registered data connection leaves the reactor before its descriptor is
        // closed and possibly reused.
        preClose();
        closeSocket();
    }
    serverAddr_ = addr;
    // A numeric address needs no lookup, so the next open can proceed even if the original name
    // did not resolve.
    unresolved_ = false;
}

int KT_Connection::sendBlock(const ACE_Message_Block& block) {
    KT_Guard guard(lock_);
    const int sent = static_cast<int>(sendAll(block.rd_ptr(), block.length()));
    if (sent > 0) {
        lastSentNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    return sent;
}

// Gathers up to 64 non-empty blocks per call: 150 of them go out as 64, 64 and 22. Empty blocks
// are skipped and take no slot.
size_t KT_Connection::sendBlocks(const ACE_Message_Block* const* blocks, size_t count) {
    KT_Guard guard(lock_);
    size_t written = 0;
    for (size_t next = 0; next < count;) {
        iovec iov[IOV_MAX_BATCH];
        int n = 0;
        size_t batch = 0;
        for (; next < count && n < IOV_MAX_BATCH; ++next) {
            if (blocks[next]->length() > 0) {
                iov[n].iov_base = blocks[next]->rd_ptr();
                iov[n].iov_len = blocks[next]->length();
                batch += iov[n].iov_len;
                ++n;
            }
        }
        const size_t sent =
            tls_ ? tls_->sendVector(iov, n) : kt_socket::sendVector(stream_.get_handle(), iov, n);
        written += sent;
        // After a short write the rest must not be sent, or the stream would have a gap in the
        // middle of a block.
        if (sent < batch) {
            break;
        }
    }
    // A partial write also counts as activity, as bytes did leave.
    if (written > 0) {
        lastSentNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    return written;
}

// Best effort: an encoding failure sends nothing, and the result of the send is ignored, because
// shutDown() closes the socket either way.
void KT_Connection::sendLogoutMsg(const std::string& confId) {
    REDO_Message logout(MT_LOGOUT);
    if (!confId.empty()) {
        logout.contentData(confId);
    }
    ACE_Message_Block block;
    if (logout.encode(block) != 0) {
        return;
    }
    sendBlock(block);
}
