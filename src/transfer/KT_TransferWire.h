// The transfer layer's two kinds of bytes on the wire, free of I/O (the fuzz target drives
// them): the JSON bodies of its page messages (subtype "file_transfer") and the header
// that starts every file block of a transfer. docs/protocol.md ("File transfers") is
// the reference.
#ifndef KTSDK_KT_TRANSFERWIRE_H
#define KTSDK_KT_TRANSFERWIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KtSdk/IFileStream.h"

namespace KT_TransferWire {

// "KTF1", the transfer id, the offset of the data: 20 bytes, then the data.
constexpr std::size_t BLOCK_HEADER = 20;
constexpr std::size_t MAX_BLOCK_DATA = MAX_FILE_BLOCK - BLOCK_HEADER;
// Larger sizes and offsets are refused, so that offset + length never overflows.
constexpr std::uint64_t MAX_SIZE = std::uint64_t(1) << 62;
extern const char* const SUBTYPE;
extern const char* const CONTENT_TYPE;

enum class Op { Offer, Accept, Decline, Ack, Resume, Done, Cancel };

struct Message {
    Op op = Op::Offer;
    std::uint64_t id = 0;   // the transfer
    std::uint64_t tag = 0;  // the transfers object that sends the message
    std::uint64_t to = 0;   // the one it is for; 0: every member (an offer, a sender's cancel)
    // Offer.
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    // Accept: where the receiver starts; Ack, Resume: bytes it holds; Done: its size.
    std::uint64_t position = 0;
    // Done: 0 verified, else a KtSdk_TransferResult; Cancel: the canceller's reason.
    int result = 0;
};

std::string encode(const Message& message);

enum class Parsed {
    Ok,
    // A message of a later version or an operation this side does not know: ignored
    // without a word, so that later versions can add some.
    Unknown,
    Invalid
};
// why: what was wrong, for the log, when Invalid.
Parsed decode(const std::string& body, Message& out, std::string* why);

// Writes the 20 header bytes.
void encodeBlockHeader(char* out, std::uint64_t id, std::uint64_t offset);
// False when the bytes are not a transfer's block (too short, another magic): such
// blocks belong to someone else and are dropped.
bool decodeBlockHeader(const char* data, std::size_t length, std::uint64_t& id,
                       std::uint64_t& offset);

std::string hex16(std::uint64_t value);
// Exactly 16 lower-case hexadecimal digits, not all zero.
bool parseHex16(const std::string& text, std::uint64_t& value);

// text fit for a log line: printable ASCII as it is, anything else as \xNN, cut after
// `most` bytes with "...".
std::string logText(const std::string& text, std::size_t most = 100);

}  // namespace KT_TransferWire

#endif
