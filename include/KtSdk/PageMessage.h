// A page message: one text message or typing indication of a text stream.
#ifndef KTSDK_PAGEMESSAGE_H
#define KTSDK_PAGEMESSAGE_H

#include <string>

#include "KtSdk/BaseData.h"
#include "KtSdk/Sptr.h"

class KTSDK_EXPORT PageMessage : public BaseData {
  public:
    // Subtype of a typing indication; any other subtype is an ordinary message.
    static const char* const TYPING_SUBTYPE;  // "session_typing"

    static Sptr<PageMessage> create();
    ~PageMessage() override;

    std::string serialize() const override;
    bool parse(const std::string& content) override;

    void setSender(const std::string& sender) { sender_ = sender; }
    std::string getSender() const { return sender_; }
    void setMessageSubType(const std::string& subType) { subType_ = subType; }
    std::string getMessageSubType() const { return subType_; }
    void setContentType(const std::string& contentType) { contentType_ = contentType; }
    std::string getContentType() const { return contentType_; }
    void setBody(const std::string& body) { body_ = body; }
    std::string getBody() const { return body_; }

    PageMessage();

  private:
    std::string sender_;
    std::string subType_;
    std::string contentType_ = "text/plain";
    std::string body_;
};

#endif
