// JSON payloads of the REDO requests, responses and notifications.
//
// Every class comes from its static create() and is held in a Sptr. serialize() gives
// the content text of its frame; parse() fills the object from content text, ignoring
// unknown members and giving missing ones their defaults. A response whose content is
// not a JSON object with an integer "returnValue" parses as invalid (parse returns false,
// isValid() is false afterwards); a request or notification is invalid when the content
// is not a JSON object.
#ifndef KTSDK_REDO_PAYLOADS_H
#define KTSDK_REDO_PAYLOADS_H

#include <cstdint>
#include <string>

#include "KtSdk/BaseData.h"
#include "KtSdk/REDO_Participant.h"
#include "KtSdk/Sptr.h"

class REDO_Stream : public BaseData {
  public:
    static Sptr<REDO_Stream> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setID(const std::string& id) { id_ = id; }
    std::string getID() const { return id_; }
    void setType(const std::string& type) { type_ = type; }
    std::string getType() const { return type_; }
    void setDir(const std::string& dir) { dir_ = dir; }
    std::string getDir() const { return dir_; }

  private:
    std::string id_;
    std::string type_;
    std::string dir_;
};

class REDO_Notify : public BaseData {
  public:
    static Sptr<REDO_Notify> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setCode(int code) { code_ = code; }
    int getCode() const { return code_; }
    void setParam(const std::string& param) { param_ = param; }
    std::string getParam() const { return param_; }

  private:
    int code_ = 0;
    std::string param_;
};

// The resume extension's acknowledgement: how many of the other side's sequenced frames
// were received in the session.
class REDO_ResumeAck : public BaseData {
  public:
    static Sptr<REDO_ResumeAck> create();
    std::string serialize() const override;
    // False also for a count that is missing, negative or not an integer.
    bool parse(const std::string& content) override;

    void setReceived(std::uint64_t received) { received_ = received; }
    std::uint64_t getReceived() const { return received_; }

  private:
    std::uint64_t received_ = 0;
};

// Members every request carries.
class REDO_Request : public BaseData {
  public:
    void setReqId(const std::string& reqId) { reqId_ = reqId; }
    std::string getReqId() const { return reqId_; }
    void setConfId(const std::string& confId) { confId_ = confId; }
    std::string getConfId() const { return confId_; }

  protected:
    std::string reqId_;
    std::string confId_;
};

// Members every response carries.
class REDO_Response : public BaseData {
  public:
    void setReqId(const std::string& reqId) { reqId_ = reqId; }
    std::string getReqId() const { return reqId_; }
    void setReturnValue(int value) { returnValue_ = value; }
    int getReturnValue() const { return returnValue_; }

  protected:
    std::string reqId_;
    int returnValue_ = 0;
};

class REDO_CreateConfReq : public REDO_Request {
  public:
    static Sptr<REDO_CreateConfReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setConfType(const std::string& v) { confType_ = v; }
    std::string getConfType() const { return confType_; }
    void setConfSubject(const std::string& v) { confSubject_ = v; }
    std::string getConfSubject() const { return confSubject_; }
    void setConfDescription(const std::string& v) { confDescription_ = v; }
    std::string getConfDescription() const { return confDescription_; }
    void setMailAddr(const std::string& v) { mailAddr_ = v; }
    std::string getMailAddr() const { return mailAddr_; }
    void setSaveHistory(bool v) { saveHistory_ = v; }
    bool getSaveHistory() const { return saveHistory_; }

  private:
    std::string confType_;
    std::string confSubject_;
    std::string confDescription_;
    std::string mailAddr_;
    bool saveHistory_ = false;
};

class REDO_CreateConfResp : public REDO_Response {
  public:
    static Sptr<REDO_CreateConfResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setConfId(const std::string& v) { confId_ = v; }
    std::string getConfId() const { return confId_; }

  private:
    std::string confId_;
};

class REDO_TermConfReq : public REDO_Request {
  public:
    static Sptr<REDO_TermConfReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

class REDO_TermConfResp : public REDO_Response {
  public:
    static Sptr<REDO_TermConfResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

class REDO_AddParticipantReq : public REDO_Request {
  public:
    static Sptr<REDO_AddParticipantReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setParticipantList(const Sptr<REDO_ParticipantList>& list) { list_ = list; }
    // Never null: an empty list when none was set or parsed.
    Sptr<REDO_ParticipantList> getParticipantList() const;

  private:
    Sptr<REDO_ParticipantList> list_;
};

class REDO_AddParticipantResp : public REDO_Response {
  public:
    static Sptr<REDO_AddParticipantResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

class REDO_RemoveParticipantReq : public REDO_Request {
  public:
    static Sptr<REDO_RemoveParticipantReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setPartId(const std::string& v) { partId_ = v; }
    std::string getPartId() const { return partId_; }

  private:
    std::string partId_;
};

class REDO_RemoveParticipantResp : public REDO_Response {
  public:
    static Sptr<REDO_RemoveParticipantResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

class REDO_ListParticipantReq : public REDO_Request {
  public:
    static Sptr<REDO_ListParticipantReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

class REDO_ListParticipantResp : public REDO_Response {
  public:
    static Sptr<REDO_ListParticipantResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setParticipantList(const Sptr<REDO_ParticipantList>& list) { list_ = list; }
    // Never null: an empty list when the response carried none.
    Sptr<REDO_ParticipantList> getParticipantList() const;

  private:
    Sptr<REDO_ParticipantList> list_;
};

class REDO_CreateStreamReq : public REDO_Request {
  public:
    static Sptr<REDO_CreateStreamReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setPartId(const std::string& v) { partId_ = v; }
    std::string getPartId() const { return partId_; }
    void setStream(const Sptr<REDO_Stream>& stream) { stream_ = stream; }
    // Null when no stream record was set or parsed.
    Sptr<REDO_Stream> getStream() const { return stream_; }

  private:
    std::string partId_;
    Sptr<REDO_Stream> stream_;
};

class REDO_CreateStreamResp : public REDO_Response {
  public:
    static Sptr<REDO_CreateStreamResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setStream(const Sptr<REDO_Stream>& stream) { stream_ = stream; }
    // Null when the response carried no stream record (or not an object).
    Sptr<REDO_Stream> getStream() const { return stream_; }

  private:
    Sptr<REDO_Stream> stream_;
};

class REDO_RemoveStreamReq : public REDO_Request {
  public:
    static Sptr<REDO_RemoveStreamReq> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setPartId(const std::string& v) { partId_ = v; }
    std::string getPartId() const { return partId_; }
    void setStreamId(const std::string& v) { streamId_ = v; }
    std::string getStreamId() const { return streamId_; }

  private:
    std::string partId_;
    std::string streamId_;
};

class REDO_RemoveStreamResp : public REDO_Response {
  public:
    static Sptr<REDO_RemoveStreamResp> create();
    std::string serialize() const override;
    bool parse(const std::string& content) override;
};

#endif
