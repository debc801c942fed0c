/*
 * Cuts a received byte stream into units. feed() only appends to buffer_; next() looks at the
 * bytes from pos_ on, takes at most one unit by the rules of the current mode, moves pos_ past it
 * and lets compact() reclaim the space. One feed may complete several units, so they are drained
 * by calling next() until it returns false. A fatal unit sets failed_, after which feed() drops
 * its input and next() yields nothing.
 */
#include "InboundDecoder.h"

#include <ace/Message_Block.h>

#include "REDO_Message.h"
#include "Wire.h"

namespace ktserver {

namespace {

// Big-endian; four bytes must be readable at p. The unsigned view stops bytes from 0x80 up being
// sign-extended.
std::uint32_t readLength(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<std::uint32_t>(u[0]) << 24) | (static_cast<std::uint32_t>(u[1]) << 16) |
           (static_cast<std::uint32_t>(u[2]) << 8) | static_cast<std::uint32_t>(u[3]);
}

// The block wraps p without copying and starts out empty, so wr_ptr() must move its end past the
// frame before decoding. Content and raw bytes are copied out because p points into buffer_, which
// compact() may move.
bool decodeFrame(const char* p, std::size_t length, Frame& frame) {
    ACE_Message_Block block(p, length);
    block.wr_ptr(length);
    REDO_Message message;
    if (message.decode(block) != 0) {
        return false;
    }
    frame.type = message.messageType;
    frame.major = message.contentType().majorType();
    frame.minor = message.contentType().minorType();
    frame.content.assign(message.contentBlock.rd_ptr(), message.contentLength());
    frame.raw.assign(p, length);
    return true;
}

}  // namespace

void InboundDecoder::feed(const char* data, std::size_t size) {
    if (mode_ == Mode::Discard || failed_ || size == 0) {
        return;
    }
    buffer_.append(data, size);
}

bool InboundDecoder::next(Unit& unit) {
    if (failed_ || mode_ == Mode::Discard) {
        buffer_.clear();
        pos_ = 0;
        compact();
        return false;
    }
    const char* p = buffer_.data() + pos_;
    const std::size_t available = buffer_.size() - pos_;
    bool got = false;
    if (mode_ == Mode::Frames) {
        std::size_t length = 0;
        const REDO_Message::FrameStatus status = REDO_Message::checkFrame(p, available, length);
        if (status == REDO_Message::FRAME_CORRUPT) {
            unit = Unit();  // nothing of an earlier unit may linger
            unit.kind = Unit::Corrupt;
            failed_ = true;
            got = true;
        } else if (maxFrame_ > 0 && length > maxFrame_) {
            // Known from the header alone: such a frame is never held.
            unit = Unit();
            unit.kind = Unit::TooLarge;
            unit.length = length;
            failed_ = true;
            got = true;
        } else if (status == REDO_Message::FRAME_COMPLETE) {
            unit.text.clear();
            unit.frame = Frame();
            unit.kind = decodeFrame(p, length, unit.frame) ? Unit::Frame : Unit::Undecodable;
            unit.length = length;
            // An undecodable frame is stepped over too, so the one behind it can still be read.
            pos_ += length;
            got = true;
        }
    } else if (available >= 4) {
        const std::uint32_t length = readLength(p);
        // Judged before the text has arrived, so an overlong one is never waited for: with
        // maxText_ 4096, a length of 4096 passes and 4097 ends the stream.
        if (length == 0 || length > (maxText_ > 0 ? maxText_ : kMaxHandshakeText)) {
            unit = Unit();
            unit.kind = Unit::BadLength;
            unit.length = length;
            failed_ = true;
            got = true;
        } else if (available - 4 >= length) {
            unit.frame = Frame();
            unit.kind = Unit::Text;
            unit.text.assign(p + 4, length);
            unit.length = 4 + length;
            pos_ += 4 + length;
            got = true;
        }
    }
    if (failed_) {
        buffer_.clear();
        pos_ = 0;
    }
    compact();
    return got;
}

void InboundDecoder::compact() {
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        if (buffer_.capacity() > kKeepCapacity) {
            // clear() alone would keep the capacity.
            std::string().swap(buffer_);
        }
    } else if (pos_ > 0 && pos_ * 2 > buffer_.size()) {
        // Waiting until over half is consumed means fewer bytes are moved than freed: of 1000
        // bytes, pos_ 400 stays, pos_ 600 moves 400.
        buffer_.erase(0, pos_);
        pos_ = 0;
        if (buffer_.capacity() > kKeepCapacity && buffer_.size() * 4 < buffer_.capacity()) {
            buffer_.shrink_to_fit();
        }
    }
}

}  // namespace ktserver
