#include "RawClient.h"

#include <cerrno>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Wire.h"

namespace kttest {

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

ACE_Time_Value toTime(std::chrono::milliseconds ms) {
    const long count = ms.count() > 0 ? static_cast<long>(ms.count()) : 0;
    return ACE_Time_Value(count / 1000, (count % 1000) * 1000);
}

}  // namespace

RawClient::~RawClient() {
    close();
}

bool RawClient::connect(std::uint16_t port) {
    close();
    ACE_INET_Addr addr(port, "127.0.0.1");
    ACE_SOCK_Connector connector;
    ACE_Time_Value timeout(5);
    if (connector.connect(stream_, addr, &timeout) == -1) {
        return false;
    }
    open_ = true;
    port_ = port;
    return true;
}

void RawClient::close() {
    if (open_) {
        stream_.close();
        open_ = false;
    }
}

bool RawClient::send(const std::string& bytes) {
    ACE_Time_Value timeout(10);
    size_t sent = 0;
    return open_ && stream_.send_n(bytes.data(), bytes.size(), &timeout, &sent) != -1 &&
           sent == bytes.size();
}

std::size_t RawClient::sendSome(const std::string& bytes, std::chrono::milliseconds timeout) {
    const ACE_Time_Value limit = toTime(timeout);
    size_t sent = 0;
    if (open_) {
        stream_.send_n(bytes.data(), bytes.size(), &limit, &sent);
    }
    return sent;
}

bool RawClient::sendText(const std::string& text) {
    return send(ktserver::textMessage(text));
}

std::optional<std::string> RawClient::recvExact(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    std::vector<char> buffer(64 * 1024);
    while (open_ && out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        const ACE_Time_Value wait = toTime(left);
        const ssize_t got =
            stream_.recv(buffer.data(), std::min(buffer.size(), n - out.size()), &wait);
        if (got <= 0) {
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return open_ ? std::optional<std::string>(out) : std::nullopt;
}

std::optional<std::string> RawClient::recvText(std::chrono::milliseconds timeout) {
    const auto length = recvExact(4, timeout);
    if (!length) {
        return std::nullopt;
    }
    const std::uint32_t n = be32(*length, 0);
    if (n > ktserver::kMaxHandshakeText) {
        return std::nullopt;
    }
    return recvExact(n, timeout);
}

std::optional<RawFrame> RawClient::recvFrame(std::chrono::milliseconds timeout) {
    const auto header = recvExact(16, timeout);
    if (!header || (*header)[0] != 'R' || (*header)[1] != 'D' || (*header)[2] != 1) {
        return std::nullopt;
    }
    const std::uint32_t length = be32(*header, 4);
    const std::size_t major = static_cast<unsigned char>((*header)[12]);
    const std::size_t minor = static_cast<unsigned char>((*header)[13]);
    if (length < 16 + major + minor || length > (16u << 20) + 16 + 510) {
        return std::nullopt;
    }
    const auto body = recvExact(length - 16, timeout);
    if (!body) {
        return std::nullopt;
    }
    RawFrame f;
    f.type = static_cast<int>(be32(*header, 8));
    f.major = body->substr(0, major);
    f.minor = body->substr(major, minor);
    f.content = body->substr(major + minor);
    f.raw = *header + *body;
    return f;
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (open_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const ACE_Time_Value wait = toTime(left);
        const ssize_t got = stream_.recv(buffer, sizeof buffer, &wait);
        if (got == 0 || (got < 0 && errno != ETIME && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> RawClient::login(const std::string& userId, const std::string& role,
                                            const std::string& extra) {
    if (!sendText(ktserver::loginText(userId, role, "127.0.0.1:" + std::to_string(port_), extra))) {
        return std::nullopt;
    }
    const auto reply = recvText();
    return reply ? std::optional<std::string>(ktserver::textOf(*reply)) : std::nullopt;
}

bool RawClient::logIn(std::uint16_t port, const std::string& userId, const std::string& password,
                      const std::string& confId) {
    if (!connect(port)) {
        return false;
    }
    const auto reply = login(userId);
    if (!reply) {
        return false;
    }
    const ktserver::LoginReplyKind kind = ktserver::classifyLoginReply(*reply);
    std::string answer;
    if (kind.kind == ktserver::LoginReplyKind::Challenge) {
        answer = ktserver::challengeAnswer(userId, password, kind.value);
    } else if (kind.kind == ktserver::LoginReplyKind::Temporary) {
        answer = ktserver::temporaryAnswer(userId);
    } else {
        return false;
    }
    if (!sendText(answer)) {
        return false;
    }
    const auto verdict = recvText();
    if (!verdict || !ktserver::admits(*verdict)) {
        return false;
    }
    if (confId.empty()) {
        return true;
    }
    const auto joined = sendText(confId) ? recvText() : std::nullopt;
    return joined && ktserver::admits(*joined);
}

}  // namespace kttest
