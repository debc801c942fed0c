/*
 * Turns an envelope into a flat byte string and back. The layout is one op byte, kind and code as
 * four-byte numbers, the length-prefixed user, text and raw, then a count and that many users.
 * encode() and decode() walk it in the same order, so a change to one needs the same change in the
 * other. origin, seq and timeMs are not written, and decode() leaves them at their defaults.
 */
#include "ClusterEnvelope.h"

#include <cstdint>

namespace ktserver {

namespace {

const std::size_t kMaxUsers = 100000;

// Most significant byte first, whatever the host's byte order: 258 goes out as 0, 0, 1, 2.
void putNumber(std::string& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
}

void putField(std::string& out, const std::string& field) {
    putNumber(out, static_cast<std::uint32_t>(field.size()));
    out += field;
}

class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}

    bool number(std::uint32_t* n) {
        // at_ must not exceed the size, or this unsigned subtraction would wrap; it starts at 1,
        // so decode() turns away empty input before making a Reader.
        if (bytes_.size() - at_ < 4) {
            return false;
        }
        *n = 0;
        for (int i = 0; i < 4; ++i) {
            *n = (*n << 8) | static_cast<unsigned char>(bytes_[at_++]);
        }
        return true;
    }
    bool field(std::string* out) {
        std::uint32_t n = 0;
        // Compares with what remains rather than adding n to at_, so a huge length cannot overflow
        // the sum.
        if (!number(&n) || bytes_.size() - at_ < n) {
            return false;
        }
        out->assign(bytes_, at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

  private:
    const std::string& bytes_;
    std::size_t at_ = 1;  // past the op
};

}  // namespace

std::string ClusterEnvelope::encode() const {
    std::string out(1, op);
    putNumber(out, static_cast<std::uint32_t>(kind));
    putNumber(out, static_cast<std::uint32_t>(code));
    putField(out, user);
    putField(out, text);
    putField(out, raw);
    putNumber(out, static_cast<std::uint32_t>(users.size()));
    for (const std::string& u : users) {
        putField(out, u);
    }
    return out;
}

bool ClusterEnvelope::decode(const std::string& bytes, ClusterEnvelope* out) {
    if (bytes.empty()) {
        return false;
    }
    // Filled locally, so *out stays untouched when decoding fails.
    ClusterEnvelope e;
    e.op = bytes[0];
    Reader in(bytes);
    std::uint32_t kind = 0;
    std::uint32_t code = 0;
    std::uint32_t count = 0;
    // The numbers are checked while unsigned: a negative kind or code, encoded as a value near
    // 4294967295, fails the upper bounds too.
    if (!in.number(&kind) || !in.number(&code) || !in.field(&e.user) || !in.field(&e.text) ||
        !in.field(&e.raw) || !in.number(&count) || count > kMaxUsers || kind > 2 || code > 1000) {
        return false;
    }
    e.kind = static_cast<int>(kind);
    e.code = static_cast<int>(code);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string u;
        if (!in.field(&u)) {
            return false;
        }
        e.users.push_back(std::move(u));
    }
    if (!in.done()) {
        return false;
    }
    switch (e.op) {
        case Relay:
        case Notify:
        case Drop:
        case End:
        case Query:
        case Presence:
        case Handed:
        case Session:
            *out = std::move(e);
            return true;
        default:
            return false;
    }
}

}  // namespace ktserver
