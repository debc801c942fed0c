// One TCP connection to the conference server: its socket, its login handshake on every
// open, and its keep-alive timer on the library's reactor.
//
// Connections are reference counted event handlers: the owning conference holds one
// reference, and the reactor holds one for every registration, timer and notification,
// so no reactor callback can reach a deleted connection.
//
// Thread rules: open, close, re-aiming and every write run on the conference's worker
// under lock_, which may be held across a network wait (bounded by the command's
// deadline, see KT_SocketIO.h). The reactor thread never takes lock_: it reads a data
// connection under ioLock_, which only guards the descriptor's lifetime and is never
// held across a wait. Under TLS every call on the session (KT_Tls.h) takes ioLock_ too,
// never across a wait, so a worker's write and the reactor's read exclude each other for
// one record at most.
#ifndef KTSDK_KT_CONNECTION_H
#define KTSDK_KT_CONNECTION_H

#include <atomic>
#include <memory>
#include <string>

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/SOCK_Stream.h>

#include "KT_Lock.h"
#include "connection/KT_TextMessage.h"
#include "connection/KT_TextReader.h"

class IConferenceFactory;
class KT_Conference;

class KT_TlsSession;

class KT_Connection : public ACE_Event_Handler, protected KT_ByteChannel {
  public:
    // Most blocks one write hands to the socket.
    enum { IOV_MAX_BATCH = 64 };

    KT_Connection(const char* host, unsigned short port, const char* role,
                  IConferenceFactory* factory, const std::string& loginExtra = std::string());
    ~KT_Connection() override;

    // The reference count, kept in a std::atomic rather than ACE's counter (inside libACE,
    // which ThreadSanitizer does not see): the last release on one thread is then ordered
    // after every use on the others. Starts at one, the owner's.
    Reference_Count add_reference() override;
    Reference_Count remove_reference() override;

    ACE_HANDLE get_handle() const override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    // The owner's reference, handed over by close(..., true), is given up here.
    int handle_exception(ACE_HANDLE handle) override;
    using ACE_Event_Handler::reactor;
    ACE_Reactor* reactor() const override;

    // With bDestroy the owner's reference is given up, on the reactor thread: the
    // object goes once the reactor holds no reference either.
    virtual void close(const std::string& confId, bool bSendLogout, bool bDestroy);
    virtual std::string getConnType();
    virtual void sendNoopMsg();
    virtual int postAuthenticate();
    virtual int postOpen();
    virtual void preClose();

    // 0 once connected and logged in (at once when already connected), -1 on failure.
    int open();
    // 0, 1 (redirected: the caller connects again) or -1.
    int open_impl();
    bool checkAlive();
    int authenticate();

    // The keep-alive timer, every periodMsec (the keep-alive period when 0).
    void startTimer(long periodMsec = 0);
    void stopTimer();

    // Dotted numeric host, a colon and the port.
    std::string getServerAddr() const;
    // Closes an open socket first; the next open connects to the new address.
    void setServerAddr(const ACE_INET_Addr& addr);
    // Writes all readable bytes of block: their count, or -1.
    int sendBlock(const ACE_Message_Block& block);
    // Writes the readable bytes of every block, in order, in as few system calls as the
    // socket allows. Returns the bytes written: all of them, or fewer on a failure.
    size_t sendBlocks(const ACE_Message_Block* const* blocks, size_t count);
    void sendLogoutMsg(const std::string& confId);

    // Links or unlinks (null) the served conference.
    void setConference(KT_Conference* conference);
    const std::string& id() const { return id_; }
    // Connections constructed and not yet deleted, process-wide.
    static int liveCount() { return liveCount_.load(); }
    // Why the last open failed (a KtSdk_Reason) and what more is known (OpenSSL's
    // reason, the server's verdict); worker only.
    int failureReason() const { return failureReason_; }
    const std::string& failureDetail() const { return failureDetail_; }
    // The resume offer of the last login's verdict (not offered before one).
    const KT_ResumeOffer& resumeOffer() const { return offer_; }
    // Whether the open's TLS handshake resumed a kept session (false over plain TCP).
    bool tlsResumed();

  protected:
    int sendLoginReq(const std::string& userId, const std::string& serverAddrText,
                     const std::string& role, const std::string& loginExtra);
    int recvLoginResp(std::string& value, int& kind, std::string* reply = nullptr);
    int sendAuthenticateReq(const std::string& userId, const std::string& password,
                            const std::string& challenge);
    int sendAuthenticateReq(const std::string& userId);
    // temporary: the answer was a temporary user's, which a refusal names.
    int recvAuthenticateResp(bool temporary = false);
    // Worker, lock_ held: the bytes of the handshake texts and requests, through TLS when
    // the connection speaks it.
    ssize_t sendAll(const char* data, size_t len) override;
    ssize_t recvSome(char* data, size_t len) override;
    // Worker, after the connect: the TLS handshake when the factory asks for TLS; 0 or -1
    // (logged, with the reason).
    int startTls();
    // Connects stream_ to serverAddr_ within the command's deadline; 0 or -1 (errno).
    int connectWithin();
    // The part of close() both connections share: stop the timer and, when connected,
    // leave the reactor, log out if asked, and close the socket.
    void shutDown(const std::string& confId, bool sendLogout);
    // Gives up the owner's reference once.
    void releaseOwner();
    // Has the reactor thread give up the owner's reference (handle_exception). Never on
    // the caller's thread: the reactor may have taken a timer of this connection for
    // dispatch, and it takes its own reference for the call only after the timer queue's
    // lock is released, so a cancel plus a release here could free the connection
    // before that call.
    void releaseOwnerOnReactor();
    // Set once the owner's reference is to be given up on the reactor thread.
    std::atomic<bool> destroyRequested_{false};
    // Closes the socket; the reactor thread is not reading it then (ioLock_).
    void closeSocket();
    // Records why an open fails; the first reason of an open stands.
    void failedBecause(int reason, const std::string& detail = std::string());
    // A socket call that failed: the command's deadline, or the connection.
    static int reasonOfErrno(int error);

    long timerId_;
    std::atomic<bool> connected_;
    ACE_INET_Addr serverAddr_;
    // The host name given did not resolve: every open fails, saying so.
    bool unresolved_ = false;
    ACE_SOCK_Stream stream_;
    // The host as the application gave it: the name a TLS certificate must carry, also
    // after a redirection or re-aiming (which go by numeric address).
    const std::string dialledHost_;
    // TLS on stream_, or null. Set and reset by the worker under lock_ and ioLock_; read by
    // the worker under lock_ and by the reactor thread under ioLock_.
    std::unique_ptr<KT_TlsSession> tls_;
    // stream_'s descriptor, readable without lock_ (get_handle on any thread).
    std::atomic<ACE_HANDLE> handle_;
    mutable KT_Mutex lock_;
    // Guards the descriptor's lifetime against the reactor thread's reads.
    KT_Mutex ioLock_;
    IConferenceFactory* factory_;
    std::string role_;
    // The login's optional extra field; fixed for the connection's life.
    const std::string loginExtra_;
    KT_Conference* conference_;
    KT_Mutex conferenceLock_;
    std::string id_;
    // When the last bytes went out (steady clock, nanoseconds): written by the worker.
    std::atomic<long long> lastSentNs_{0};
    int failureReason_ = 0;
    std::string failureDetail_;
    KT_ResumeOffer offer_;

  private:
    std::atomic<bool> ownerReleased_;
    static std::atomic<int> liveCount_;
    std::atomic<long> references_{1};
};

// Sorts a login reply: 1 "REDIRECTION:", 0 "CHALLENGE:", 2 "TEMPORARY:", -1 none;
// value is what follows the first occurrence of the marker (empty for TEMPORARY).
int parseLoginResp(const std::string& reply, std::string& value);

#endif
