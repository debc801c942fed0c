// The connection that joins a conference's data channel: inbound page messages,
// notifications and file blocks are read and framed on the reactor thread; stream
// messages and keep-alives are written from the worker.
#ifndef KTSDK_KT_DATACONNECTION_H
#define KTSDK_KT_DATACONNECTION_H

#include <atomic>

#include "connection/KT_Connection.h"

class REDO_Message;

class KT_DataConnection : public KT_Connection {
  public:
    enum { IN_BLOCK_SIZE = 16384 };

    KT_DataConnection(const char* host, unsigned short port, const char* role,
                      IConferenceFactory* factory);
    ~KT_DataConnection() override;

    int handle_input(ACE_HANDLE handle) override;
    int handle_exception(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    void close(const std::string& confId, bool bSendLogout, bool bDestroy) override;
    std::string getConnType() override { return "RCData"; }
    // Raises RedoException (11) when the no-op cannot be written.
    void sendNoopMsg() override;
    int postAuthenticate() override;
    int postOpen() override;
    void preClose() override;

    int sendJoinConfReq(const std::string& confId);
    int recvJoinConfResp();

    // Has the reactor thread frame again what is buffered: messages that waited because
    // the conference had no stream of their kind yet.
    void deliverBuffered();
    // Takes bytes as handle_input would receive them, in pieces as large as the buffer
    // allows, framing after each; for tests and fuzzing of a connection that is not
    // registered. False once the connection would be closed (corrupt or full).
    bool feedInput(const char* data, size_t length);
    // Frames and dispatches what is buffered; public so tests can feed bytes directly.
    void processInput();
    ACE_Message_Block& inBlock() { return inBlock_; }
    bool fileNotifyOff() const { return fileNotifyOff_; }

  private:
    // Frames what is buffered and hands each message to the conference as text or file
    // traffic.
    void framing(bool text);
    // 0, -1 (stop: keep the message first in the buffer), or CONTENT_INVALID.
    int dispatchText(REDO_Message& message);
    int dispatchFile(REDO_Message& message);
    // Corrupt framing cannot be resynchronised: drop the buffer and the connection.
    void failCorrupt();
    // Room for the next receive, growing the buffer up to one maximal frame; false when
    // it is full at that size.
    bool reserveInput();
    // Reactor thread: starts from an empty buffer after the connection was reopened.
    void syncSession();

    ACE_Message_Block inBlock_;
    bool fileNotifyOff_;
    bool registered_;
    std::atomic<bool> destroyRequested_;
    // Reactor thread only, like inBlock_.
    bool corrupt_;
    // Counts opens (worker); the reactor thread drops its buffer when the count moves.
    std::atomic<unsigned int> session_;
    unsigned int framedSession_;
};

#endif
