// How the reader fuzz targets cut a byte stream into reads, and the contract every
// socket-free reader keeps whatever the cut: it takes all it is given while it needs
// more, never more than it is given, nothing once it has decided, and never reads
// past the bytes handed to it (each read comes from an allocation of exactly its size,
// so ASan sees an over-read).
#ifndef KTSDK_FUZZ_SEGMENTS_H
#define KTSDK_FUZZ_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzsupport {

inline void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

enum class Cut {
    Whole,   // everything left in one read
    Drawn,   // sizes of 1 to 64 drawn from a seed
    Wanted,  // what a socket read bounded by the reader's wanted() would return
};

class Segments {
  public:
    Segments(Cut cut, uint8_t seed) : cut_(cut), state_(seed * 2654435761u + 1) {}

    size_t next(size_t available, size_t wanted) {
        size_t n = available;
        if (cut_ == Cut::Drawn) {
            state_ = state_ * 1103515245u + 12345u;
            n = 1 + (state_ >> 16) % 64;
        } else if (cut_ == Cut::Wanted) {
            n = wanted;
        }
        return n < available ? n : available;
    }

  private:
    Cut cut_;
    uint32_t state_;
};

// Feeds reader from bytes + at until it decides or the bytes run out; at moves past
// what it used. Returns the reader's status.
template <class Reader>
typename Reader::Status readOne(Reader& reader, const uint8_t* bytes, size_t size, size_t& at,
                                Segments& segments) {
    typename Reader::Status status = Reader::NEED_MORE;
    while (at < size) {
        const size_t wanted = reader.wanted();
        require(wanted >= 1);
        const size_t n = segments.next(size - at, wanted);
        const std::vector<char> exact(bytes + at, bytes + at + n);
        const size_t used = reader.feed(exact.data(), exact.size(), status);
        require(used <= n);
        at += used;
        if (status != Reader::NEED_MORE) {
            require(reader.wanted() == 0);
            typename Reader::Status again = Reader::NEED_MORE;
            require(reader.feed(exact.data(), exact.size(), again) == 0 && again == status);
            return status;
        }
        require(used == n);
    }
    return status;
}

// Reads the input after its first byte whole, in sizes drawn from the first byte, and
// bounded by what the reader wants: all three must read the same. read(bytes, size,
// segments, first) returns what was read, comparable with ==; first is true for the
// first reading only, so checks that do not depend on the cut run once.
template <class Read>
void requireSameUnderEveryCut(const uint8_t* data, size_t size, Read read) {
    if (size == 0) {
        return;
    }
    const uint8_t seed = data[0];
    const auto whole = read(data + 1, size - 1, Segments(Cut::Whole, seed), true);
    require(whole == read(data + 1, size - 1, Segments(Cut::Drawn, seed), false));
    require(whole == read(data + 1, size - 1, Segments(Cut::Wanted, seed), false));
}

}  // namespace fuzzsupport

#endif
