/*
 * Carries page messages between the application and a conference. A message or keep-alive is
 * encoded into a frame and queued with the conference as a command, so success means queued, not
 * sent. Inbound messages are shown first to the tap, if one is set, and reach the subscriber only
 * when the tap leaves them; both run under lock_ and neither is called after close().
 */
#include "stream/KT_TextStream.h"

#include <cerrno>
#include <new>

#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>

#include "KT_AppCall.h"
#include "KT_Tuning.h"
#include "KtSdk/ITextStreamSubscriber.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "command/KT_Command.h"
#include "conference/KT_Conference.h"
#include "entry/KT_ConferenceFactory.h"
#include "stream/KT_StreamTypes.h"
#include "stream/KT_TextTap.h"
#include "entry/KT_Fork.h"

// Both names are defined here, the file stream's too. kind() returns references to these objects,
// so they have to outlive every stream.
const std::string KT_StreamTypes::TEXT = "text";
const std::string KT_StreamTypes::FILE = "file";

KT_TextStream::KT_TextStream(const std::string& confId, const std::string& streamId,
                             const std::string& dir, KT_Conference* conference,
                             IConferenceFactory* factory)
    : subscriber_(nullptr),
      closed_(false),
      confId_(confId),
      streamId_(streamId),
      dir_(dir),
      lastKeepAlive_(ACE_OS::gettimeofday()),
      conference_(conference),
      factory_(factory) {
    KT_TRACE("KT_TextStream::KT_TextStream");
}

KT_TextStream::~KT_TextStream() {
    KT_TRACE("KT_TextStream::~KT_TextStream");
}

std::string KT_TextStream::getType() {
    return KT_StreamTypes::TEXT;
}

const std::string& KT_TextStream::kind() const {
    return KT_StreamTypes::TEXT;
}

void KT_TextStream::close() {
    KT_Guard guard(lock_);
    closed_ = true;
}

bool KT_TextStream::sendTextMessage(Sptr<PageMessage> message) {
    KT_TRACE("KT_TextStream::sendTextMessage");
    if (KT_Fork::refused("ITextStream::sendTextMessage")) {
        return false;
    }
    // The user id comes from the library's own factory class, so a null factory or another
    // implementation of the interface makes the send fail here.
    KT_ConferenceFactory* factory = dynamic_cast<KT_ConferenceFactory*>(factory_);
    if (factory == nullptr || !message) {
        KT_TRACE_LINE();
        return false;
    }
    // Replaces whatever sender the application set with the factory's user.
    message->setSender(factory->userId());
    REDO_Message redo(message->getMessageSubType() == PageMessage::TYPING_SUBTYPE ? MT_TYPING
                                                                                  : MT_TEXT);
    if (redo.contentData(message.get()) != 0) {
        KT_TRACE_LINE();
        return false;
    }
    ACE_Message_Block* block = new (std::nothrow) ACE_Message_Block(BLOCK_SIZE);
    if (block == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (redo.encode(*block) != 0) {
        block->release();
        return false;
    }
    KT_SendStreamCommandAttr* attr =
        new (std::nothrow) KT_SendStreamCommandAttr(block, this, static_cast<int>(block->length()));
    if (attr == nullptr) {
        block->release();
        errno = ENOMEM;
        return false;
    }
    return conference_->putCommand(KT_CMD_SEND_TEXT_STREAM, attr);
}

// The application may call this as often as it likes: a frame goes out only when the configured
// spacing has passed. The time starts at construction, so a call soon after that sends nothing.
void KT_TextStream::keepAlive() {
    if (KT_Fork::refused("ITextStream::keepAlive")) {
        return;
    }
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    const ACE_Time_Value spacing = KT_Tuning::toTime(KT_Tuning::textKeepAliveMsec.load());
    if (now - lastKeepAlive_ < spacing) {
        return;
    }
    // Set before the frame is built, so a failed attempt also waits out the spacing.
    lastKeepAlive_ = now;
    ACE_Message_Block* block = new (std::nothrow) ACE_Message_Block(BLOCK_SIZE);
    if (block == nullptr) {
        errno = ENOMEM;
        return;
    }
    REDO_Message noop(MT_NOOP);
    if (noop.encode(*block) != 0) {
        block->release();
        return;
    }
    KT_SendStreamCommandAttr* attr =
        new (std::nothrow) KT_SendStreamCommandAttr(block, this, static_cast<int>(block->length()));
    if (attr == nullptr) {
        block->release();
        errno = ENOMEM;
        return;
    }
    conference_->putCommand(KT_CMD_SEND_TEXT_STREAM, attr);
}

int KT_TextStream::registerSubscriber(ITextStreamSubscriber* subscriber) {
    if (KT_Fork::refused("ITextStream::registerSubscriber")) {
        return -1;
    }
    KT_Guard guard(lock_);
    subscriber_ = subscriber;
    return guard.locked() ? 0 : -1;
}

int KT_TextStream::unregisterSubscriber() {
    if (KT_Fork::refused("ITextStream::unregisterSubscriber")) {
        return -1;
    }
    KT_Guard guard(lock_);
    subscriber_ = nullptr;
    return guard.locked() ? 0 : -1;
}

// The message must not be null, as its sender is read before any check. Returns 0 whether the tap
// took it, the subscriber got it or nobody did.
int KT_TextStream::onReceiveTextMessage(Sptr<PageMessage> message) {
    const std::string sender = message->getSender();
    KT_Guard guard(lock_);
    if (!closed_ && tap_ && tap_->take(message)) {
        return 0;
    }
    if (subscriber_ != nullptr && !closed_) {
        KT_callApp("onReceiveTextMessage",
                   [&] { subscriber_->onReceiveTextMessage(sender, message); });
    }
    return 0;
}

// The lock makes this wait for a take() in progress on another thread, which is why the old tap is
// not called after the return.
void KT_TextStream::setTap(std::shared_ptr<KT_TextTap> tap) {
    KT_Guard guard(lock_);
    tap_ = std::move(tap);
}
