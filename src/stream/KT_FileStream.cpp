/*
 * Carries file blocks between the application and a conference. An outgoing block is checked,
 * encoded into a single frame and queued with the conference as a command, so true from a send
 * means queued, not sent; sending is reported separately through onSendFileBlock. Inbound blocks,
 * notifications and send reports go to the one registered subscriber, under lock_, and stop once
 * close() has set closed_.
 */
#include "stream/KT_FileStream.h"

#include <cerrno>
#include <new>

#include <ace/Message_Block.h>

#include "KT_AppCall.h"
#include "KtSdk/IFileStreamSubscriber.h"
#include "OV_Log.h"
#include "REDO_Message.h"
#include "command/KT_Command.h"
#include "conference/KT_Conference.h"
#include "stream/KT_StreamTypes.h"
#include "entry/KT_Fork.h"

KT_FileStream::KT_FileStream(const std::string& confId, const std::string& streamId,
                             const std::string& dir, KT_Conference* conference)
    : confId_(confId),
      streamId_(streamId),
      dir_(dir),
      conference_(conference),
      subscriber_(nullptr),
      closed_(false) {
    KT_TRACE("KT_FileStream::KT_FileStream");
}

KT_FileStream::~KT_FileStream() {
    KT_TRACE("KT_FileStream::~KT_FileStream");
}

std::string KT_FileStream::getType() {
    return KT_StreamTypes::FILE;
}

const std::string& KT_FileStream::kind() const {
    return KT_StreamTypes::FILE;
}

// Taking lock_ waits for a callback in progress on another thread, because callbacks run under the
// same lock.
void KT_FileStream::close() {
    KT_Guard guard(lock_);
    closed_ = true;
}

bool KT_FileStream::sendFileBlock(const char* data, unsigned int length) {
    KT_TRACE("KT_FileStream::sendFileBlock");
    if (KT_Fork::refused("IFileStream::sendFileBlock")) {
        return false;
    }
    // A length of exactly MAX_FILE_BLOCK still passes; null data is refused even with length 0.
    if (length > MAX_FILE_BLOCK || data == nullptr) {
        KT_TRACE_LINE();
        return false;
    }
    // Encoded straight from the application's bytes into a block of the frame's size:
    // one copy, one allocation.
    static const REDO_ContentType binary("application", "binary");
    ACE_Message_Block* block = new (std::nothrow) ACE_Message_Block(
        REDO_Message::HEADER_SIZE + binary.majorType().size() + binary.minorType().size() + length);
    // The message block allocates its data block separately, so it can exist without one; both are
    // tested before anything is written.
    if (block == nullptr || block->data_block() == nullptr) {
        if (block != nullptr) {
            block->release();
        }
        errno = ENOMEM;
        return false;
    }
    if (REDO_Message::encodeFrame(MT_FILE_BLOCK, binary, data, length, *block) != 0) {
        block->release();
        return false;
    }
    KT_SendStreamCommandAttr* attr =
        new (std::nothrow) KT_SendStreamCommandAttr(block, this, static_cast<int>(length));
    if (attr == nullptr) {
        // Until the attribute exists the block belongs to this method, so each failure up to here
        // has to release it.
        block->release();
        errno = ENOMEM;
        return false;
    }
    return conference_->putCommand(KT_CMD_SEND_FILE_STREAM, attr);
}

// There is one subscriber, not a list: a new one replaces the one before.
int KT_FileStream::registerSubscriber(IFileStreamSubscriber* subscriber) {
    if (KT_Fork::refused("IFileStream::registerSubscriber")) {
        return -1;
    }
    KT_Guard guard(lock_);
    subscriber_ = subscriber;
    return guard.locked() ? 0 : -1;
}

int KT_FileStream::unregisterSubscriber() {
    if (KT_Fork::refused("IFileStream::unregisterSubscriber")) {
        return -1;
    }
    KT_Guard guard(lock_);
    subscriber_ = nullptr;
    return guard.locked() ? 0 : -1;
}

int KT_FileStream::onReceiveFileBlock(const char* data, int length) {
    KT_Guard guard(lock_);
    if (subscriber_ != nullptr && !closed_) {
        KT_callApp("onReceiveFileBlock", [&] { subscriber_->onReceiveFileBlock(data, length); });
    }
    return 0;
}

void KT_FileStream::onReceiveFileNotify(int code) {
    KT_Guard guard(lock_);
    if (subscriber_ != nullptr && !closed_) {
        KT_callApp("onReceiveFileNotify", [&] { subscriber_->onReceiveFileNotify(code); });
    }
}

void KT_FileStream::onSendFileBlock(int length) {
    KT_Guard guard(lock_);
    if (subscriber_ != nullptr && !closed_) {
        KT_callApp("onSendFileBlock", [&] { subscriber_->onSendFileBlock(length); });
    }
}
