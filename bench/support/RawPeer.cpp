/*
 * Runs one blocking TCP connection to a loopback port and builds the server's exchanges on it in
 * layers. send and recvAll move exact byte counts, the text and frame readers sit on recvAll,
 * logIn chains connect with two text exchanges, and join adds a third. rawConference uses a
 * logged-in peer to trade JSON frames that create a conference and fill it. The peer's one piece
 * of state is fd_, where -1 means not connected. After a failed read or write the stream may stand
 * in the middle of a message, and only a new connect gives a fresh one.
 */
#include "RawPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "REDO_Message.h"
#include "Wire.h"

namespace ktbench {

namespace {

// Reads through unsigned char because a plain char may be signed, and a byte from 0x80 up would
// then smear ones over the higher bits. Bytes 00 00 01 10 give 256 + 16 = 272.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

}  // namespace

bool RawPeer::connect(int port) {
    // Drops an earlier connection first, so that a peer can be used again without leaking its
    // descriptor.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds each single recv or send call, not a whole message. A call that moves nothing in that
    // time returns -1, which the loops below report as false.
    timeval timeout = {20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return true;
}

void RawPeer::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RawPeer::send(const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0 && fd_ >= 0) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0;
}

bool RawPeer::recvAll(char* data, std::size_t size) {
    while (size > 0 && fd_ >= 0) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        // Zero means the peer closed its end before all the bytes came, so it is as much a failure
        // as an error.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0;
}

bool RawPeer::sendText(const std::string& text) {
    return send(ktserver::textMessage(text));
}

bool RawPeer::recvText(std::string& text) {
    char length[4];
    if (!recvAll(length, 4)) {
        return false;
    }
    const std::uint32_t n = be32(length);
    // Checked before the resize, so that a bad length cannot ask for a huge buffer.
    if (n == 0 || n > ktserver::kMaxHandshakeText) {
        return false;
    }
    text.resize(n);
    return recvAll(&text[0], n);
}

bool RawPeer::recvFrame(std::string& frame, int* type) {
    frame.resize(16);
    if (!recvAll(&frame[0], 16) || frame[0] != 'R' || frame[1] != 'D') {
        return false;
    }
    const std::uint32_t length = be32(&frame[4]);
    // The length counts the 16-byte header: 20 means 4 bytes of body. Anything below 16 would make
    // the unsigned length - 16 wrap round.
    if (length < 16 || length > (16u << 20) + 16 + 510) {
        return false;
    }
    *type = static_cast<int>(be32(&frame[8]));
    // Growing the string keeps the header already read at its front; the body goes in behind it.
    frame.resize(length);
    return recvAll(&frame[16], length - 16);
}

bool RawPeer::logIn(int port, const std::string& user, const std::string& password,
                    std::string* verdict) {
    std::string reply;
    std::string admitted;
    if (!connect(port) ||
        !sendText(ktserver::loginText(user, "participator", "127.0.0.1:" + std::to_string(port))) ||
        !recvText(reply)) {
        return false;
    }
    const ktserver::LoginReplyKind kind = ktserver::classifyLoginReply(ktserver::textOf(reply));
    if (kind.kind != ktserver::LoginReplyKind::Challenge ||
        !sendText(ktserver::challengeAnswer(user, password, kind.value)) || !recvText(admitted)) {
        return false;
    }
    // Filled in for a refusal too, once the second reply has arrived; an earlier failure leaves it
    // untouched.
    if (verdict != nullptr) {
        *verdict = admitted;
    }
    return ktserver::admits(admitted);
}

bool RawPeer::join(int port, const std::string& user, const std::string& password,
                   const std::string& confId, const std::string& ask, std::string* verdict) {
    std::string joined;
    if (!logIn(port, user, password) ||
        !sendText(ask.empty() ? confId : confId + std::string(1, '\0') + ask) ||
        !recvText(joined)) {
        return false;
    }
    if (verdict != nullptr) {
        *verdict = joined;
    }
    return ktserver::admits(joined);
}

std::string rawConference(int port, const std::string& organiser, const std::string& password,
                          const std::vector<std::string>& others) {
    RawPeer control;
    if (!control.logIn(port, organiser, password)) {
        return std::string();
    }
    int reqId = 0;
    // Sends one request and takes the very next frame as its answer, whose type must be the
    // request's plus one. Failure gives a null value, and a body that does not parse gives a
    // discarded one instead of an exception.
    const auto call = [&](int type, nlohmann::json request) {
        request["reqId"] = std::to_string(++reqId);
        std::string frame;
        int got = -1;
        if (!control.send(ktserver::frame::encode(type, request.dump())) ||
            !control.recvFrame(frame, &got) || got != type + 1) {
            return nlohmann::json();
        }
        return nlohmann::json::parse(frame.substr(16), nullptr, false);
    };
    const nlohmann::json made = call(
        MT_CREATE_CONF, {{"confType", "text"}, {"confSubject", "bench"}, {"saveHistory", false}});
    const std::string confId = made.is_object() ? made.value("confId", "") : "";
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& who : others) {
        list.push_back({{"partId", who}, {"roles", {"participator"}}});
    }
    // With no others to add, the second request is not sent at all.
    if (confId.empty() ||
        (!others.empty() && call(MT_ADD_PARTICIPANT, {{"confId", confId}, {"participants", list}})
                                    .value("returnValue", -1) != 0)) {
        return std::string();
    }
    return confId;
}

}  // namespace ktbench
