// What a client sends, cut into the units the engine acts on: length-prefixed handshake
// texts while the handshake runs, then whole REDO frames. No sockets: bytes are fed in
// whatever pieces the reads return and the units are taken out one at a time, so the
// engine can change the mode between two units (a handshake step decides what follows).
#ifndef KTSERVER_INBOUNDDECODER_H
#define KTSERVER_INBOUNDDECODER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ServerEngine.h"

namespace ktserver {

class InboundDecoder {
  public:
    enum class Mode { Handshake, Frames, Discard };

    struct Unit {
        enum Kind {
            Text,         // a handshake text: `text` holds its bytes (length field removed)
            Frame,        // a whole frame, decoded into `frame`
            Undecodable,  // a frame whose header was sound but whose body was not; skipped
            BadLength,    // a handshake length of 0 or above the limit: the stream is dead
            Corrupt,      // a frame header no frame can start with: the stream is dead
            TooLarge,     // a frame header announcing more than the limit: the stream is dead
        } kind = Text;
        std::string text;
        ktserver::Frame frame;
        std::size_t length = 0;  // bytes the unit took (Undecodable), or the bad length
    };

    // Held bytes after which a fully consumed buffer is given back: an idle connection
    // keeps nothing, and a large frame's buffer does not outlive it.
    static constexpr std::size_t kKeepCapacity = 4096;

    void setMode(Mode mode) { mode_ = mode; }
    // The largest frame taken, header included; 0: what the framing allows.
    void setMaxFrame(std::size_t bytes) { maxFrame_ = bytes; }
    // The longest handshake text taken; 0: kMaxHandshakeText.
    void setMaxText(std::size_t bytes) { maxText_ = bytes; }
    Mode mode() const { return mode_; }

    // Appends received bytes (ignored in Discard mode and after a fatal unit).
    void feed(const char* data, std::size_t size);
    // The next whole unit, or false while more bytes are needed. After BadLength or
    // Corrupt or TooLarge nothing more comes out.
    bool next(Unit& unit);

    std::size_t buffered() const { return buffer_.size() - pos_; }
    std::size_t capacity() const { return buffer_.capacity(); }

  private:
    void compact();

    Mode mode_ = Mode::Handshake;
    bool failed_ = false;
    std::size_t maxFrame_ = 0;
    std::size_t maxText_ = 0;
    std::string buffer_;
    std::size_t pos_ = 0;
};

}  // namespace ktserver

#endif
