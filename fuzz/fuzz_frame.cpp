// Feeds arbitrary bytes to the frame codec the way a connection's reader does: in chunks
// of varying size, judging the buffered bytes after each chunk. Checks that the chunking
// never changes which frames are found, that every complete frame decodes and encodes
// back to the same bytes, and (through ASan) that no check reads past the buffered bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <ace/Message_Block.h>

#include "REDO_Message.h"

namespace {

struct Outcome {
    std::vector<std::pair<size_t, size_t>> frames;  // offset and length of each frame
    bool corrupt = false;
};

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Decodes the frame at data, encodes it again and compares; reserved bytes are not
// carried, so they are compared as zero.
void roundTrip(const char* data, size_t length) {
    ACE_Message_Block in(data, length);
    in.wr_ptr(length);
    REDO_Message msg;
    require(msg.decode(in) == 0);
    require(in.rd_ptr() == data);
    require(msg.contentBlock.rd_ptr()[msg.contentLength()] == '\0');
    ACE_Message_Block out;
    require(msg.encode(out) == 0);
    require(out.length() == length);
    std::vector<char> expected(data, data + length);
    expected[3] = expected[14] = expected[15] = 0;
    require(std::memcmp(out.rd_ptr(), expected.data(), length) == 0);
}

// Judges the readable bytes from an allocation of exactly their size, so that reading
// one byte too far is an ASan error.
REDO_Message::FrameStatus checkExact(const char* data, size_t available, size_t& length) {
    std::vector<char> exact(data, data + available);
    return REDO_Message::checkFrame(exact.data(), exact.size(), length);
}

Outcome readAtOnce(const char* data, size_t size) {
    Outcome out;
    size_t offset = 0;
    for (;;) {
        size_t length = 0;
        const REDO_Message::FrameStatus status =
            REDO_Message::checkFrame(data + offset, size - offset, length);
        if (status == REDO_Message::FRAME_CORRUPT) {
            out.corrupt = true;
            return out;
        }
        if (status == REDO_Message::FRAME_INCOMPLETE) {
            return out;
        }
        require(length >= REDO_Message::HEADER_SIZE && length <= size - offset);
        roundTrip(data + offset, length);
        out.frames.emplace_back(offset, length);
        offset += length;
    }
}

Outcome readInChunks(const char* data, size_t size, uint8_t seed) {
    Outcome out;
    ACE_Message_Block buffer(32);
    size_t fed = 0;
    size_t consumed = 0;
    uint32_t state = seed * 2654435761u + 1;
    while (fed < size && !out.corrupt) {
        state = state * 1103515245u + 12345u;
        size_t chunk = 1 + (state >> 16) % 64;
        if (chunk > size - fed) {
            chunk = size - fed;
        }
        if (buffer.space() < chunk) {
            buffer.crunch();
            if (buffer.space() < chunk) {
                require(buffer.size(buffer.size() * 2 + chunk) == 0);
            }
        }
        require(buffer.copy(data + fed, chunk) == 0);
        fed += chunk;

        for (;;) {
            size_t length = 0;
            const REDO_Message::FrameStatus status =
                checkExact(buffer.rd_ptr(), buffer.length(), length);
            if (status != REDO_Message::FRAME_COMPLETE) {
                REDO_Message msg;
                require(msg.decode(buffer) == -1);
                out.corrupt = status == REDO_Message::FRAME_CORRUPT;
                break;
            }
            int full = 0;
            require(REDO_Message::isFullMsg(buffer, full) && static_cast<size_t>(full) == length);
            out.frames.emplace_back(consumed, length);
            buffer.rd_ptr(length);
            consumed += length;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte only chooses how the rest is split into reads.
    const uint8_t seed = data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    const Outcome whole = readAtOnce(bytes, length);
    const Outcome chunked = readInChunks(bytes, length, seed);
    require(whole.frames == chunked.frames);
    require(whole.corrupt == chunked.corrupt);
    return 0;
}
