// REDO frames: the binary messages every connection speaks after its handshake.
// The codec does no I/O: it encodes into and decodes from ACE_Message_Blocks.
#ifndef KTSDK_REDO_MESSAGE_H
#define KTSDK_REDO_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/Message_Block.h>

class BaseData;

enum REDO_MessageType {
    MT_TEXT = 0,
    MT_TYPING = 1,
    MT_FILE_BLOCK = 2,
    MT_NOOP = 3,
    MT_LOGOUT = 4,
    MT_NOTIFY = 5,
    MT_CREATE_CONF = 6,
    MT_CREATE_CONF_RESP = 7,
    MT_TERM_CONF = 8,
    MT_TERM_CONF_RESP = 9,
    MT_ADD_PARTICIPANT = 10,
    MT_ADD_PARTICIPANT_RESP = 11,
    MT_REMOVE_PARTICIPANT = 12,
    MT_REMOVE_PARTICIPANT_RESP = 13,
    MT_LIST_PARTICIPANT = 18,
    MT_LIST_PARTICIPANT_RESP = 19,
    MT_CREATE_STREAM = 20,
    MT_CREATE_STREAM_RESP = 21,
    MT_REMOVE_STREAM = 22,
    MT_REMOVE_STREAM_RESP = 23,
    // The resume extension's acknowledgement, either direction (docs/protocol.md).
    MT_RESUME_ACK = 41
};

struct REDO_ReturnCodes {
    enum {
        RC_SUCCESS = 0,
        RC_BAD_PARAM = 2,
        RC_NO_RESOURCES = 3,
        RC_NO_PERMISSION = 4,
        RC_PARTICIPANT_NOT_FOUND = 6,
        RC_STREAM_NOT_FOUND = 8
    };
};

// Content type of a frame: empty for JSON payloads, "application"/"binary" for file blocks.
class REDO_ContentType {
  public:
    REDO_ContentType() = default;
    REDO_ContentType(const std::string& major, const std::string& minor)
        : major_(major), minor_(minor) {}

    void majorType(const std::string& major) { major_ = major; }
    const std::string& majorType() const { return major_; }
    void minorType(const std::string& minor) { minor_ = minor; }
    const std::string& minorType() const { return minor_; }

  private:
    std::string major_;
    std::string minor_;
};

class REDO_Message {
  public:
    enum {
        HEADER_SIZE = 16,
        MAX_CONTENT = 16 * 1024 * 1024,  // largest content a frame may announce
        MAX_TYPE_PART = 255
    };
    // Largest frameLength a well-formed frame can declare.
    static const uint32_t MAX_FRAME = HEADER_SIZE + 2 * MAX_TYPE_PART + MAX_CONTENT;

    enum FrameStatus {
        FRAME_INCOMPLETE = 0,  // wait for more bytes
        FRAME_COMPLETE = 1,    // a whole frame of `length` bytes is there
        FRAME_CORRUPT = 2      // the header can never start a valid frame: close the connection
    };

    REDO_Message();
    explicit REDO_Message(int type);
    ~REDO_Message();
    REDO_Message(const REDO_Message&) = delete;
    REDO_Message& operator=(const REDO_Message&) = delete;

    int messageType;
    // The content bytes: after decode, from rd_ptr() to wr_ptr(); followed by one NUL byte
    // outside the readable range so it can be read as text.
    ACE_Message_Block contentBlock;

    void contentType(const REDO_ContentType& type) { contentType_ = type; }
    const REDO_ContentType& contentType() const { return contentType_; }

    // Replace the content with the payload's serialised text, a string, or raw bytes.
    // Return 0, or -1 when the content exceeds MAX_CONTENT or memory is short.
    int contentData(const BaseData* data);
    int contentData(const std::string& text);
    int contentData(const char* bytes, size_t length);

    // Content as text, up to its first NUL byte.
    std::string contentText() const;
    size_t contentLength() const { return contentBlock.length(); }

    // Appends the wire form at out's write position, growing out as needed. 0 or -1.
    int encode(ACE_Message_Block& out) const;
    // The same wire form for content given directly, without building a message first.
    static int encodeFrame(int type, const REDO_ContentType& contentType, const char* content,
                           size_t length, ACE_Message_Block& out);
    // Reads the frame at in's read position without moving it. 0 on success, -1 when
    // the bytes there are not one whole, well-formed frame.
    int decode(const ACE_Message_Block& in);

    // True when the readable bytes of block begin with a whole, well-formed frame;
    // length is then set to its size.
    static bool isFullMsg(const ACE_Message_Block& block, int& length);
    // Tells a whole frame from an incomplete or corrupt one; never reads past `available`.
    static FrameStatus checkFrame(const char* data, size_t available, size_t& length);
    static FrameStatus checkFrame(const ACE_Message_Block& block, size_t& length);

  private:
    REDO_ContentType contentType_;
};

#endif
