#include "connection/KT_TextMessage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "connection/KT_SocketIO.h"
#include "connection/KT_TextReader.h"

namespace {
// A bare socket, for callers without a connection (benchmarks, tools).
class PlainChannel : public KT_ByteChannel {
  public:
    explicit PlainChannel(ACE_SOCK_Stream& stream) : stream_(stream) {}
    ssize_t sendAll(const char* data, size_t len) override {
        return kt_socket::sendAll(stream_, data, len);
    }
    ssize_t recvSome(char* data, size_t len) override {
        return kt_socket::recvSome(stream_, data, len);
    }

  private:
    ACE_SOCK_Stream& stream_;
};
}  // namespace

int KT_TextMessage::send(ACE_SOCK_Stream& stream, const std::string& text) {
    PlainChannel channel(stream);
    return send(channel, text);
}

int KT_TextMessage::recv(ACE_SOCK_Stream& stream, std::string& text) {
    PlainChannel channel(stream);
    return recv(channel, text);
}

int KT_TextMessage::send(KT_ByteChannel& channel, const std::string& text) {
    std::vector<char> wire(4 + text.size());
    const uint32_t n = static_cast<uint32_t>(text.size());
    wire[0] = static_cast<char>((n >> 24) & 0xff);
    wire[1] = static_cast<char>((n >> 16) & 0xff);
    wire[2] = static_cast<char>((n >> 8) & 0xff);
    wire[3] = static_cast<char>(n & 0xff);
    if (!text.empty()) {
        std::memcpy(wire.data() + 4, text.data(), text.size());
    }
    return channel.sendAll(wire.data(), wire.size()) < 0 ? -1 : 0;
}

int KT_TextMessage::recv(KT_ByteChannel& channel, std::string& text, std::string* tail) {
    // Never more than the message still needs: what follows it (a data connection's
    // first frames after its join verdict) stays in the socket, or in the TLS session,
    // for its own reader.
    KT_TextReader reader;
    KT_TextReader::Status status = KT_TextReader::NEED_MORE;
    char buffer[4096];
    while (status == KT_TextReader::NEED_MORE) {
        const size_t want = std::min(reader.wanted(), sizeof buffer);
        const ssize_t n = channel.recvSome(buffer, want);
        if (n <= 0) {
            return -1;
        }
        reader.feed(buffer, static_cast<size_t>(n), status);
    }
    if (status != KT_TextReader::COMPLETE) {
        return INVALID;
    }
    text = reader.text();
    if (tail != nullptr) {
        *tail = reader.tail();
    }
    return 0;
}
