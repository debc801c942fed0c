#include "connection/KT_TextMessage.h"

#include <cstring>
#include <vector>

int KT_TextMessage::send(ACE_SOCK_Stream& stream, const std::string& text,
                         const ACE_Time_Value& timeout) {
    std::vector<char> wire(4 + text.size());
    const uint32_t n = static_cast<uint32_t>(text.size());
    wire[0] = static_cast<char>((n >> 24) & 0xff);
    wire[1] = static_cast<char>((n >> 16) & 0xff);
    wire[2] = static_cast<char>((n >> 8) & 0xff);
    wire[3] = static_cast<char>(n & 0xff);
    if (!text.empty()) {
        std::memcpy(wire.data() + 4, text.data(), text.size());
    }
    size_t sent = 0;
    ssize_t rc = stream.send_n(wire.data(), wire.size(), &timeout, &sent);
    return rc == static_cast<ssize_t>(wire.size()) ? 0 : -1;
}

int KT_TextMessage::recvLength(ACE_SOCK_Stream& stream, unsigned int& length,
                               const ACE_Time_Value& timeout) {
    unsigned char head[4];
    size_t got = 0;
    ssize_t rc = stream.recv_n(head, sizeof head, &timeout, &got);
    if (rc != static_cast<ssize_t>(sizeof head)) {
        return -1;
    }
    length = (static_cast<unsigned int>(head[0]) << 24) |
             (static_cast<unsigned int>(head[1]) << 16) |
             (static_cast<unsigned int>(head[2]) << 8) | static_cast<unsigned int>(head[3]);
    return 0;
}

int KT_TextMessage::recvText(ACE_SOCK_Stream& stream, unsigned int length, std::string& text,
                             const ACE_Time_Value& timeout) {
    if (length == 0 || length > MAX_LENGTH) {
        return -1;
    }
    std::vector<char> buffer(length + 1, '\0');
    size_t got = 0;
    ssize_t rc = stream.recv_n(buffer.data(), length, &timeout, &got);
    if (rc != static_cast<ssize_t>(length)) {
        return -1;
    }
    text.assign(buffer.data());
    return 0;
}

int KT_TextMessage::recv(ACE_SOCK_Stream& stream, std::string& text,
                         const ACE_Time_Value& timeout) {
    unsigned int length = 0;
    if (recvLength(stream, length, timeout) != 0) {
        return -1;
    }
    return recvText(stream, length, text, timeout);
}
