/*
 * Builds and reads the exact bytes of the conference protocol: length-prefixed handshake texts,
 * the digests a client answers with, and whole message frames. The handshake helpers build on each
 * other: lengthField() serves textMessage(), md5Hex() the two answers, and textOf() admits(). In
 * namespace frame the builders end in encode(), which lets REDO_Message lay out the bytes, while
 * header() patches a finished no-op. No state is kept between calls; md5Hex(), sessionToken() and
 * encode() report failure as an empty string.
 */
#include "Wire.h"

#include <cstring>
#include <random>

#include <ace/Message_Block.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "KtSdk/PageMessage.h"
#include "REDO_Message.h"
#include "REDO_Payloads.h"

namespace ktserver {

namespace {

// Byte 0xAF becomes "AF", high half first. md5Hex() and randomNonce() get their upper case from
// here, while sessionToken() has its own lower-case digits.
std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string lengthField(std::uint32_t length) {
    std::string out(4, '\0');
    // Shifts give the same byte order on any host: 258 becomes 00 00 01 02.
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out;
}

std::string textMessage(const std::string& text) {
    return lengthField(static_cast<std::uint32_t>(text.size())) + text;
}

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    return hex(digest, length);
}

std::string challengeAnswer(const std::string& userId, const std::string& password,
                            const std::string& nonce) {
    // Ten marker characters, 32 digits and the NUL make 43 bytes. The NUL is added as a counted
    // string, since appending the literal "\0" would add nothing.
    return "CHALLENGE:" + md5Hex(userId + ":" + password + ":" + nonce) + std::string(1, '\0');
}

std::string temporaryAnswer(const std::string& userId) {
    return "TEMPORARY:" + md5Hex(userId) + std::string(1, '\0');
}

std::string randomNonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Not expected; a nonce from the OS generator is still unpredictable enough.
        std::random_device device;
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(device());
        }
    }
    return hex(bytes, sizeof bytes);
}

std::string sessionToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // There is no fallback here, unlike in randomNonce(): the caller must take an empty token
        // as no token.
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes of both; only a
    // difference in length returns early.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string loginText(const std::string& userId, const std::string& role,
                      const std::string& serverAddr, const std::string& extra) {
    std::string text = userId + "||" + role + "||" + serverAddr;
    if (!extra.empty()) {
        text += "||" + extra;
    }
    return text;
}

LoginRequest parseLogin(const std::string& text) {
    LoginRequest login;
    login.text = text;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find("||", start);
        // The first pass adds a field even for an empty text, so fields[0] below exists. "a|||b"
        // splits at the first pair of bars into "a" and "|b".
        login.fields.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 2;
    }
    const size_t n = login.fields.size();
    login.userId = login.fields[0];
    login.role = n > 1 ? login.fields[1] : std::string();
    login.serverAddr = n > 2 ? login.fields[2] : std::string();
    login.extra = n > 3 ? login.fields[3] : std::string();
    // With five or more fields the first four are still copied out, but the request does not count
    // as well formed.
    login.wellFormed = (n == 3 || n == 4) && !login.userId.empty();
    return login;
}

LoginReplyKind classifyLoginReply(const std::string& text) {
    static const struct {
        const char* marker;
        LoginReplyKind::Kind kind;
    } order[] = {{"REDIRECTION:", LoginReplyKind::Redirection},
                 {"CHALLENGE:", LoginReplyKind::Challenge},
                 {"TEMPORARY:", LoginReplyKind::Temporary}};
    LoginReplyKind out;
    // The table's order decides, not the place in the text: "CHALLENGE:x REDIRECTION:h:1" is a
    // redirection to "h:1".
    for (const auto& entry : order) {
        const size_t at = text.find(entry.marker);
        if (at != std::string::npos) {
            out.kind = entry.kind;
            out.value = text.substr(at + std::strlen(entry.marker));
            break;
        }
    }
    return out;
}

bool admits(const std::string& verdict) {
    return textOf(verdict) == "200 OK";
}

std::string textOf(const std::string& bytes) {
    // Without a NUL, find() gives npos and substr() keeps everything.
    return bytes.substr(0, bytes.find('\0'));
}

namespace frame {

std::string encode(int type, const std::string& content, const std::string& major,
                   const std::string& minor) {
    REDO_Message message(type);
    message.contentType(REDO_ContentType(major, minor));
    if (message.contentData(content.data(), content.size()) != 0) {
        return std::string();
    }
    ACE_Message_Block out;
    if (message.encode(out) != 0) {
        return std::string();
    }
    // The length is passed because a frame may hold NULs, and the bytes are copied because the
    // block ends with this function.
    return std::string(out.rd_ptr(), out.length());
}

std::string pageMessage(int type, const std::string& sender, const std::string& body,
                        const std::string& subType, const std::string& contentType) {
    PageMessage page;
    page.setSender(sender);
    page.setBody(body);
    page.setMessageSubType(subType);
    page.setContentType(contentType);
    return encode(type, page.serialize());
}

std::string text(const std::string& sender, const std::string& body) {
    return pageMessage(MT_TEXT, sender, body);
}

std::string typing(const std::string& sender) {
    return pageMessage(MT_TYPING, sender, "", PageMessage::TYPING_SUBTYPE);
}

std::string notify(int code, const std::string& param) {
    REDO_Notify notice;
    notice.setCode(code);
    notice.setParam(param);
    return encode(MT_NOTIFY, notice.serialize());
}

std::string fileBlock(const std::string& bytes) {
    return encode(MT_FILE_BLOCK, bytes, "application", "binary");
}

std::string noop() {
    return encode(MT_NOOP, std::string());
}

std::string logout(const std::string& confId) {
    return encode(MT_LOGOUT, confId);
}

std::string ack(std::uint64_t received) {
    return encode(kAckType, "{\"received\":" + std::to_string(received) + "}");
}

std::string header(std::uint32_t frameLength, std::uint8_t majorLength, std::uint8_t minorLength) {
    std::string bytes = noop();
    // Only fields are overwritten, so the size stays that of a no-op: header(100) announces 100
    // (00 00 00 64) without sending more.
    bytes.replace(4, 4, lengthField(frameLength));
    bytes[12] = static_cast<char>(majorLength);
    bytes[13] = static_cast<char>(minorLength);
    return bytes;
}

std::string corruptHeader() {
    // 16 is the true length of a bare header, so the two bytes overwritten below are all that is
    // wrong with it.
    std::string bytes = header(16);
    bytes[0] = 'X';
    bytes[1] = 'X';
    return bytes;
}

}  // namespace frame

}  // namespace ktserver
