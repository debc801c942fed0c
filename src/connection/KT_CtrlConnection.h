// The connection that carries a conference's REDO requests and their responses, one at
// a time, on the conference's worker. Idle, it sends no-ops and logs out after ten.
#ifndef KTSDK_KT_CTRLCONNECTION_H
#define KTSDK_KT_CTRLCONNECTION_H

#include <ace/Time_Value.h>

#include "connection/KT_Connection.h"

class KT_ResponseReader;
class REDO_Message;

class KT_CtrlConnection : public KT_Connection {
  public:
    enum { MAX_NOOPS = 10, RESPONSE_BLOCK = 4096 };

    KT_CtrlConnection(const char* host, unsigned short port, const char* role,
                      IConferenceFactory* factory, const std::string& loginExtra = std::string());
    ~KT_CtrlConnection() override;

    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    void close(const std::string& confId, bool bSendLogout, bool bDestroy) override;
    std::string getConnType() override { return "RCCtrl"; }
    void sendNoopMsg() override;
    int postAuthenticate() override;

    // True with the server's response decoded into response; false on a socket failure.
    bool doCommand(const REDO_Message& request, REDO_Message& response);
    // Sends the request and frames the response (KT_ResponseReader, free of I/O).
    bool doCommand_i(const ACE_Message_Block& encodedRequest, KT_ResponseReader& reader);

  private:
    int noopCount_;
    // When the last request was made or answered.
    ACE_Time_Value lastRequest_;
};

#endif
