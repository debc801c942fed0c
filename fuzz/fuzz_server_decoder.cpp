// What a client can send a server, cut into units by the server's inbound decoder:
// handshake texts, then frames. The first byte says after how many texts the decoder
// turns to frames (its low two bits) and seeds the read sizes; the rest is the byte
// stream. Every cut must yield the same units, a fatal unit must end the stream, and a
// decoder that holds nothing must have given its buffer back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "InboundDecoder.h"
#include "REDO_Message.h"
#include "Segments.h"
#include "Wire.h"

using fuzzsupport::Cut;
using fuzzsupport::require;
using fuzzsupport::Segments;
using ktserver::InboundDecoder;

namespace {

struct Seen {
    int kind;
    std::string bytes;  // the text, or the frame as received
    int type;
    std::string content;
    std::size_t length;

    bool operator==(const Seen& other) const {
        return kind == other.kind && bytes == other.bytes && type == other.type &&
               content == other.content && length == other.length;
    }
};

void check(const InboundDecoder::Unit& unit) {
    switch (unit.kind) {
        case InboundDecoder::Unit::Text:
            require(!unit.text.empty() && unit.text.size() <= ktserver::kMaxHandshakeText);
            require(unit.length == unit.text.size() + 4);
            break;
        case InboundDecoder::Unit::Frame: {
            std::size_t length = 0;
            require(REDO_Message::checkFrame(unit.frame.raw.data(), unit.frame.raw.size(),
                                             length) == REDO_Message::FRAME_COMPLETE);
            require(length == unit.frame.raw.size() && length == unit.length);
            require(unit.frame.content.size() <= length);
            break;
        }
        case InboundDecoder::Unit::BadLength:
            require(unit.length == 0 || unit.length > ktserver::kMaxHandshakeText);
            break;
        default:
            break;
    }
}

std::vector<Seen> decode(const uint8_t* data, size_t size, Segments segments, int textsFirst) {
    InboundDecoder decoder;
    if (textsFirst == 0) {
        decoder.setMode(InboundDecoder::Mode::Frames);
    }
    std::vector<Seen> seen;
    int texts = 0;
    bool fatal = false;
    size_t at = 0;
    while (at < size) {
        const size_t n = segments.next(size - at, 4096);
        const std::vector<char> exact(data + at, data + at + n);
        at += n;
        decoder.feed(exact.data(), exact.size());
        InboundDecoder::Unit unit;
        while (decoder.next(unit)) {
            require(!fatal);
            check(unit);
            seen.push_back(Seen{
                unit.kind, unit.kind == InboundDecoder::Unit::Text ? unit.text : unit.frame.raw,
                unit.frame.type, unit.frame.content, unit.length});
            if (unit.kind == InboundDecoder::Unit::BadLength ||
                unit.kind == InboundDecoder::Unit::Corrupt) {
                fatal = true;
            }
            if (unit.kind == InboundDecoder::Unit::Text && ++texts == textsFirst) {
                decoder.setMode(InboundDecoder::Mode::Frames);
            }
        }
        if (decoder.buffered() == 0) {
            require(decoder.capacity() <= InboundDecoder::kKeepCapacity);
        }
    }
    if (fatal) {
        require(decoder.buffered() == 0);
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t first = data[0];
    const int textsFirst = first & 3;
    const auto whole = decode(data + 1, size - 1, Segments(Cut::Whole, first), textsFirst);
    require(whole == decode(data + 1, size - 1, Segments(Cut::Drawn, first), textsFirst));
    require(whole == decode(data + 1, size - 1, Segments(Cut::Wanted, first), textsFirst));
    return 0;
}
