// The connection that joins a conference's data channel: inbound page messages,
// notifications and file blocks are read and framed on the reactor thread; stream
// messages and keep-alives are written from the worker.
//
// Thread rules: the reactor thread reads with ioLock_ held only across one
// non-blocking recv (or one SSL_read, which a worker's SSL_write may delay by one
// record at most), and frames and dispatches with conferenceLock_ held; it never
// takes lock_, which the worker holds across connects, handshakes and writes. A reading
// failure (end of file, error, corrupt frame) shuts the socket down and takes it out of
// the reactor on the reactor thread; the descriptor itself is closed only by the
// worker, so it can never be reused under a read.
#ifndef KTSDK_KT_DATACONNECTION_H
#define KTSDK_KT_DATACONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "connection/KT_Connection.h"

class KT_ResumeSession;
class REDO_Message;

class KT_DataConnection : public KT_Connection {
  public:
    enum { IN_BLOCK_SIZE = 16384 };

    KT_DataConnection(const char* host, unsigned short port, const char* role,
                      IConferenceFactory* factory, const std::string& loginExtra = std::string());
    ~KT_DataConnection() override;

    int handle_input(ACE_HANDLE handle) override;
    // The keep-alive timer; in a resume session also the silence watch and the delayed
    // acknowledgement.
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    // Reading again after a TLS read that had to write first (awaitWritable).
    int handle_output(ACE_HANDLE handle) override;
    int handle_exception(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    void close(const std::string& confId, bool bSendLogout, bool bDestroy) override;
    std::string getConnType() override { return "RCData"; }
    // Raises RedoException (11) when the no-op cannot be written.
    void sendNoopMsg() override;
    int postAuthenticate() override;
    int postOpen() override;
    void preClose() override;

    // The join text: the conference id, and what the resume extension adds after a NUL.
    int sendJoinConfReq(const std::string& join);
    // The join verdict; with tail, what follows its NUL.
    int recvJoinConfResp(std::string* tail = nullptr);
    // Worker: the conference id that the next open joins with.
    void setJoinConfId(const std::string& confId);
    // Before the first open: the resume session the joins take up (null: none).
    void setResumeSession(std::shared_ptr<KT_ResumeSession> session);
    // Worker, after an open that resumed the session: how many of the client's sequenced
    // frames the server has.
    std::uint64_t serverReceived() const { return serverReceived_; }
    // Worker: writes an acknowledgement of what the reactor has taken off the connection.
    // False when it could not be written.
    bool sendAck();
    // Worker, after a short or failed write: the connection leaves the reactor and its
    // socket is shut down, so no later write can succeed or wait; it stays failed until
    // it is reopened.
    void fail();
    bool isFailed() const { return failed_.load(); }

    // Has the reactor thread frame again what is buffered: messages that waited because
    // the conference had no stream of their kind yet.
    void deliverBuffered();
    // Takes bytes as handle_input would receive them, in pieces as large as the buffer
    // allows, framing after each; for tests and fuzzing of a connection that is not
    // registered. False once the connection would be closed (corrupt, full or timed out
    // by the server).
    bool feedInput(const char* data, size_t length);
    // Frames and dispatches what is buffered; public so tests can feed bytes directly.
    void processInput();
    ACE_Message_Block& inBlock() { return inBlock_; }
    bool fileNotifyOff() const { return fileNotifyOff_; }

  private:
    // Frames what is buffered and hands each message to the conference as text or file
    // traffic.
    void framing(KT_Conference* conference, bool text);
    // 0, -1 (stop: keep the message first in the buffer), or CONTENT_INVALID.
    int dispatchText(KT_Conference* conference, REDO_Message& message);
    int dispatchFile(KT_Conference* conference, REDO_Message& message);
    // The served conference with a reference held for the caller, or null: dispatch
    // calls the application without conferenceLock_, which the worker's teardown takes.
    KT_Conference* holdConference();
    // Corrupt framing cannot be resynchronised: drop the buffer and the connection.
    void failCorrupt();
    // Reactor thread: the server closed the session, sent what cannot be framed, or fell
    // silent (reason, a KtSdk_Reason). Unless the session changed meanwhile, the
    // connection leaves the reactor and the conference hears of the loss once.
    void lose(unsigned int session, int reason);
    // Reactor thread, before a sequenced frame of a session is handed on: it waits for a
    // stream of its kind, or these bytes are void because a resumption's join has begun,
    // or it is counted as received.
    enum Take { TAKE_WAITS, TAKE_VOID, TAKE_COUNTED };
    Take takeSequenced(KT_Conference* conference, int type, bool text);
    // Reactor thread, once a counted frame is handed on: asks for an acknowledgement now
    // or within its delay.
    void acknowledgeReceived(KT_Conference* conference);
    // Reactor thread: the server's acknowledgement; false when it must end the connection.
    bool takeAck(REDO_Message& message);
    // Reactor thread: asks for handle_output once the socket takes bytes again.
    void awaitWritable();
    // Takes the connection out of the reactor if it is registered (once, on any thread).
    void unregister();
    void unregisterLocked();
    // fail() with ioLock_ held.
    void failLocked();
    // Room for the next receive, growing the buffer up to one maximal frame; false when
    // it is full at that size.
    bool reserveInput();
    // Reactor thread: starts from an empty buffer after the connection was reopened.
    void syncSession();

    ACE_Message_Block inBlock_;
    bool fileNotifyOff_;
    // Set under ioLock_ when the connection joins the reactor, cleared (once) when it
    // leaves: whoever clears it removes the handler.
    std::atomic<bool> registered_;
    std::atomic<bool> failed_;
    // Reactor thread: the server announced that it closes this session (NOTIFY 1 or 2).
    bool closeAnnounced_;
    std::string joinConfId_;
    // Reactor thread only, like inBlock_.
    bool corrupt_;
    // The server timed the session out (NOTIFY 2): it is closed on this side too.
    bool timedOut_;
    // Counts opens (worker); the reactor thread drops its buffer when the count moves.
    std::atomic<unsigned int> session_;
    unsigned int framedSession_;
    // The resume extension (KT_ResumeSession.h); null when the conference has none.
    std::shared_ptr<KT_ResumeSession> resume_;
    std::uint64_t serverReceived_;
    // When bytes last arrived (steady clock, nanoseconds), for the silence watch.
    std::atomic<long long> lastReceivedNs_;
    // An acknowledgement is queued, or its delay's timer is armed.
    std::atomic<bool> ackQueued_;
    // Reactor thread: the frame just counted brought the acknowledgement's turn.
    bool ackDue_ = false;
    std::atomic<bool> ackTimerArmed_;
    // Set for the open's session mode: the tick of the silence watch.
    std::atomic<long> tickMsec_;
    // The reason the reactor found a framing failure: a corrupt frame or an ACK for more
    // than was sent.
    int corruptReason_;
};

#endif
