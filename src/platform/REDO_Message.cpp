/*
 * Turns a message (a type number, a two-part content type and content bytes) into a
 * length-prefixed binary frame and back. encode() and encodeFrame() append to a caller's block, so
 * several frames can queue in one buffer. On the way in, checkFrame() judges the header against
 * the bytes at hand, and decode() and isFullMsg() go on only when it reports a complete frame. New
 * content is stored through assign(), so it stays readable as text.
 */
#include "REDO_Message.h"

#include <cstring>
#include <new>

#include "KtSdk/BaseData.h"

const uint32_t REDO_Message::MAX_FRAME;

namespace {

const unsigned char MAGIC_0 = 0x52;
const unsigned char MAGIC_1 = 0x44;
const unsigned char VERSION = 1;

// Header offsets.
enum { OFF_LENGTH = 4, OFF_TYPE = 8, OFF_MAJOR = 12, OFF_MINOR = 13 };

// Big-endian whatever the host's byte order. Each byte is cast before its shift: left as an int, a
// first byte of 0x80 or more would not fit after moving 24 bits. 00 00 00 85 gives 133.
uint32_t getU32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void putU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Makes room for `needed` more bytes after wr_ptr, keeping what the block holds. Grows
// at least geometrically so that appending many frames to one block stays linear.
int reserve(ACE_Message_Block& block, size_t needed) {
    if (block.space() >= needed) {
        return 0;
    }
    const size_t used = static_cast<size_t>(block.wr_ptr() - block.base());
    size_t want = used + needed;
    // With capacity 1000, 900 bytes used and 200 needed, 1100 would do, but doubling gives 2000
    // and leaves room for later appends without another copy.
    const size_t doubled = block.capacity() * 2;
    if (doubled > want) {
        want = doubled;
    }
    return block.size(want);
}

// Replaces the readable bytes of block by [bytes, bytes + length) and puts a NUL right
// after them, outside the readable range.
int assign(ACE_Message_Block& block, const char* bytes, size_t length) {
    if (length > REDO_Message::MAX_CONTENT) {
        return -1;
    }
    // Rewinding first lets the new content start at the block's base. The NUL needs one byte more,
    // so 5 content bytes take a block of 6.
    block.reset();
    if (block.size() < length + 1 && block.size(length + 1) != 0) {
        return -1;
    }
    // contentData() accepts a null pointer with length 0, and memcpy must not be given null even
    // for zero bytes.
    if (length > 0) {
        std::memcpy(block.wr_ptr(), bytes, length);
    }
    block.wr_ptr(length);
    *block.wr_ptr() = '\0';
    return 0;
}

}  // namespace

REDO_Message::REDO_Message() : REDO_Message(-1) {}

REDO_Message::REDO_Message(int type) : messageType(type), contentBlock(static_cast<size_t>(1)) {
    // An empty content is still readable as an empty string.
    if (contentBlock.base() != nullptr) {
        *contentBlock.wr_ptr() = '\0';
    }
}

REDO_Message::~REDO_Message() = default;

int REDO_Message::contentData(const BaseData* data) {
    if (data == nullptr) {
        return -1;
    }
    try {
        return contentData(data->serialize());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int REDO_Message::contentData(const std::string& text) {
    return assign(contentBlock, text.data(), text.size());
}

int REDO_Message::contentData(const char* bytes, size_t length) {
    if (bytes == nullptr && length != 0) {
        return -1;
    }
    return assign(contentBlock, bytes, length);
}

std::string REDO_Message::contentText() const {
    const char* begin = contentBlock.rd_ptr();
    const size_t length = contentBlock.length();
    if (begin == nullptr || length == 0) {
        return std::string();
    }
    // The search stops at the readable length, so it does not depend on the NUL behind the
    // content. Without a NUL inside, all the bytes are returned.
    const void* nul = std::memchr(begin, '\0', length);
    return std::string(begin, nul ? static_cast<const char*>(nul) - begin : length);
}

int REDO_Message::encode(ACE_Message_Block& out) const {
    return encodeFrame(messageType, contentType_, contentBlock.rd_ptr(), contentBlock.length(),
                       out);
}

int REDO_Message::encodeFrame(int type, const REDO_ContentType& contentType, const char* content,
                              size_t length, ACE_Message_Block& out) {
    const std::string& major = contentType.majorType();
    const std::string& minor = contentType.minorType();
    // All limits are checked before out is touched, so a refused message leaves it unchanged. Each
    // type part's length goes into one header byte, hence the limit of 255.
    if (major.size() > MAX_TYPE_PART || minor.size() > MAX_TYPE_PART || length > MAX_CONTENT ||
        (content == nullptr && length > 0)) {
        return -1;
    }
    // The announced length counts the header too: an application/binary frame with 100 content
    // bytes is 16 + 11 + 6 + 100 = 133.
    const size_t frame = HEADER_SIZE + major.size() + minor.size() + length;
    if (reserve(out, frame) != 0) {
        return -1;
    }

    // Fetched only after reserve(), which may move the block's bytes to new memory.
    unsigned char* p = reinterpret_cast<unsigned char*>(out.wr_ptr());
    p[0] = MAGIC_0;
    p[1] = MAGIC_1;
    p[2] = VERSION;
    p[3] = 0;
    putU32(p + OFF_LENGTH, static_cast<uint32_t>(frame));
    putU32(p + OFF_TYPE, static_cast<uint32_t>(type));
    p[OFF_MAJOR] = static_cast<unsigned char>(major.size());
    p[OFF_MINOR] = static_cast<unsigned char>(minor.size());
    p[14] = 0;
    p[15] = 0;
    p += HEADER_SIZE;
    if (!major.empty()) {
        std::memcpy(p, major.data(), major.size());
        p += major.size();
    }
    if (!minor.empty()) {
        std::memcpy(p, minor.data(), minor.size());
        p += minor.size();
    }
    if (length > 0) {
        std::memcpy(p, content, length);
    }
    out.wr_ptr(frame);
    return 0;
}

int REDO_Message::decode(const ACE_Message_Block& in) {
    size_t frame = 0;
    if (checkFrame(in, frame) != FRAME_COMPLETE) {
        return -1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.rd_ptr());
    const size_t majorLen = p[OFF_MAJOR];
    const size_t minorLen = p[OFF_MINOR];
    const char* major = reinterpret_cast<const char*>(p) + HEADER_SIZE;
    const char* minor = major + majorLen;
    const char* content = minor + minorLen;
    try {
        REDO_ContentType type(std::string(major, majorLen), std::string(minor, minorLen));
        if (assign(contentBlock, content, frame - HEADER_SIZE - majorLen - minorLen) != 0) {
            return -1;
        }
        contentType_ = type;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Set last, so the type changes only when decode() succeeds. The cast restores negative types:
    // -1 travels as FF FF FF FF.
    messageType = static_cast<int32_t>(getU32(p + OFF_TYPE));
    return 0;
}

bool REDO_Message::isFullMsg(const ACE_Message_Block& block, int& length) {
    size_t frame = 0;
    if (checkFrame(block, frame) != FRAME_COMPLETE) {
        return false;
    }
    // Fits an int, since the largest accepted frame is 16 + 510 + 16777216 = 16777742 bytes.
    length = static_cast<int>(frame);
    return true;
}

// length is the announced frame size as soon as the 16 header bytes are in and pass, so
// that a reader waiting on an incomplete frame knows how much to wait for; 0 otherwise.
REDO_Message::FrameStatus REDO_Message::checkFrame(const char* data, size_t available,
                                                   size_t& length) {
    length = 0;
    if (data == nullptr) {
        available = 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // A wrong leading byte can never become a frame, however many bytes follow.
    static const unsigned char prefix[] = {MAGIC_0, MAGIC_1, VERSION};
    // Compares as many leading bytes as have arrived, so a wrong stream is refused from its first
    // bad byte, without waiting for a full header.
    for (size_t i = 0; i < sizeof(prefix) && i < available; ++i) {
        if (p[i] != prefix[i]) {
            return FRAME_CORRUPT;
        }
    }
    if (available < HEADER_SIZE) {
        return FRAME_INCOMPLETE;
    }
    const uint64_t frame = getU32(p + OFF_LENGTH);
    const uint64_t fixed = HEADER_SIZE + p[OFF_MAJOR] + p[OFF_MINOR];
    // The first test also keeps the unsigned subtraction from wrapping. With empty type parts, an
    // announced length of 10 is below the fixed 16 and is corrupt, while 16 is a valid frame
    // without content.
    if (frame < fixed || frame - fixed > MAX_CONTENT) {
        return FRAME_CORRUPT;
    }
    length = static_cast<size_t>(frame);
    return available >= frame ? FRAME_COMPLETE : FRAME_INCOMPLETE;
}

REDO_Message::FrameStatus REDO_Message::checkFrame(const ACE_Message_Block& block, size_t& length) {
    return checkFrame(block.rd_ptr(), block.length(), length);
}
