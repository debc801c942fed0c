#include "connection/KT_TextMessage.h"

#include <cstring>
#include <vector>

#include "connection/KT_SocketIO.h"

int KT_TextMessage::send(ACE_SOCK_Stream& stream, const std::string& text) {
    std::vector<char> wire(4 + text.size());
    const uint32_t n = static_cast<uint32_t>(text.size());
    wire[0] = static_cast<char>((n >> 24) & 0xff);
    wire[1] = static_cast<char>((n >> 16) & 0xff);
    wire[2] = static_cast<char>((n >> 8) & 0xff);
    wire[3] = static_cast<char>(n & 0xff);
    if (!text.empty()) {
        std::memcpy(wire.data() + 4, text.data(), text.size());
    }
    return kt_socket::sendAll(stream, wire.data(), wire.size()) < 0 ? -1 : 0;
}

int KT_TextMessage::recvLength(ACE_SOCK_Stream& stream, unsigned int& length) {
    unsigned char head[4];
    if (kt_socket::recvExact(stream, reinterpret_cast<char*>(head), sizeof head) < 0) {
        return -1;
    }
    length = (static_cast<unsigned int>(head[0]) << 24) |
             (static_cast<unsigned int>(head[1]) << 16) |
             (static_cast<unsigned int>(head[2]) << 8) | static_cast<unsigned int>(head[3]);
    return 0;
}

int KT_TextMessage::recvText(ACE_SOCK_Stream& stream, unsigned int length, std::string& text) {
    if (length == 0 || length > MAX_LENGTH) {
        return -1;
    }
    std::vector<char> buffer(length + 1, '\0');
    if (kt_socket::recvExact(stream, buffer.data(), length) < 0) {
        return -1;
    }
    text.assign(buffer.data());
    return 0;
}

int KT_TextMessage::recv(ACE_SOCK_Stream& stream, std::string& text) {
    unsigned int length = 0;
    if (recvLength(stream, length) != 0) {
        return -1;
    }
    return recvText(stream, length, text);
}
