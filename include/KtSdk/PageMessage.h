/// \file
/// A page message: one text message or typing indication of a text stream.
#ifndef KTSDK_PAGEMESSAGE_H
#define KTSDK_PAGEMESSAGE_H

#include <string>

#include "KtSdk/BaseData.h"
#include "KtSdk/Sptr.h"

/// One text message or typing indication, as ITextStream::sendTextMessage sends it and
/// ITextStreamSubscriber::onReceiveTextMessage hands it over. A plain value object with
/// no lock: share it between threads only to read it.
class KTSDK_EXPORT PageMessage : public BaseData {
  public:
    /// Subtype of a typing indication ("session_typing"); any other subtype, the empty
    /// one included, makes an ordinary message.
    static const char* const TYPING_SUBTYPE;

    /// A new, empty message (content type "text/plain"); null only when out of memory.
    static Sptr<PageMessage> create();
    ~PageMessage() override;

    /// `{"sender", "subType", "contentType", "body"}` as JSON; bytes that are not UTF-8
    /// are replaced rather than refused.
    std::string serialize() const override;
    /// Reads a JSON object; missing members or members that are not strings take their
    /// defaults ("", "", "text/plain", ""). False when the text is not a JSON object.
    bool parse(const std::string& content) override;

    /// Sets the sender. sendTextMessage overwrites it with the account's user id.
    void setSender(const std::string& sender) { sender_ = sender; }
    /// The sender's user id as the server relayed it.
    std::string getSender() const { return sender_; }
    /// Sets the subtype: TYPING_SUBTYPE for a typing indication, "" for a message.
    void setMessageSubType(const std::string& subType) { subType_ = subType; }
    /// The subtype; "" for an ordinary message.
    std::string getMessageSubType() const { return subType_; }
    /// Sets the MIME type of the body (default "text/plain"); the library does not check it.
    void setContentType(const std::string& contentType) { contentType_ = contentType; }
    /// The MIME type of the body.
    std::string getContentType() const { return contentType_; }
    /// Sets the body text.
    void setBody(const std::string& body) { body_ = body; }
    /// The body text.
    std::string getBody() const { return body_; }

    /// An empty message; prefer create(), which never throws.
    PageMessage();

  private:
    std::string sender_;
    std::string subType_;
    std::string contentType_ = "text/plain";
    std::string body_;
};

#endif
