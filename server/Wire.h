// Byte-level helpers shared by the servers and their tests: handshake texts, the digests
// a client must answer with, and ready-made REDO frames. Everything returns the exact
// bytes that go on the wire, as std::string.
#ifndef KTSERVER_WIRE_H
#define KTSERVER_WIRE_H

#include <cstdint>
#include <string>

#include "ServerEngine.h"

namespace ktserver {

// Largest handshake text a receiver accepts.
constexpr std::uint32_t kMaxHandshakeText = 65536;

std::string lengthField(std::uint32_t length);     // 4 bytes, big-endian
std::string textMessage(const std::string& text);  // length field, then the text

// MD5 of the bytes, as 32 upper-case hex digits.
std::string md5Hex(const std::string& bytes);
// What a client sends back: the marker, the digest and one NUL (43 bytes).
std::string challengeAnswer(const std::string& userId, const std::string& password,
                            const std::string& nonce);
std::string temporaryAnswer(const std::string& userId);
// 32 hex digits from a cryptographic random source.
std::string randomNonce();
// A resumable session's token: 32 lower-case hex digits from OpenSSL's generator; empty
// when it fails.
std::string sessionToken();
// Equality that takes the same time wherever two texts of equal length differ.
bool sameSecret(const std::string& a, const std::string& b);

// The login request a client sends: "userId||role||serverAddr", then "||extra" if any.
std::string loginText(const std::string& userId, const std::string& role,
                      const std::string& serverAddr, const std::string& extra = "");
LoginRequest parseLogin(const std::string& text);

// A login reply read the way a client reads it: markers searched anywhere, in the order
// REDIRECTION, CHALLENGE, TEMPORARY; the value is what follows the first occurrence.
struct LoginReplyKind {
    enum Kind { None, Redirection, Challenge, Temporary } kind = None;
    std::string value;
};
LoginReplyKind classifyLoginReply(const std::string& text);

// True when the text (up to its first NUL) is exactly "200 OK".
bool admits(const std::string& verdict);

// The text of a received handshake message: its bytes up to the first NUL.
std::string textOf(const std::string& bytes);

namespace frame {

// A whole frame; empty when the content is larger than a frame may carry.
std::string encode(int type, const std::string& content, const std::string& major = "",
                   const std::string& minor = "");
std::string pageMessage(int type, const std::string& sender, const std::string& body,
                        const std::string& subType = "",
                        const std::string& contentType = "text/plain");
std::string text(const std::string& sender, const std::string& body);
std::string typing(const std::string& sender);
std::string notify(int code, const std::string& param);
std::string fileBlock(const std::string& bytes);
std::string noop();
std::string logout(const std::string& confId);
// The acknowledgement of resumable sessions, not a type of the base protocol.
constexpr int kAckType = 41;
// ACK: the other side's sequenced frames received so far.
std::string ack(std::uint64_t received);
// A bare 16-byte NOOP header with the lengths given, whatever follows it: for headers
// that promise more (or less) than is sent.
std::string header(std::uint32_t frameLength, std::uint8_t majorLength = 0,
                   std::uint8_t minorLength = 0);
// 16 header bytes no receiver can take for the start of a frame.
std::string corruptHeader();

}  // namespace frame

}  // namespace ktserver

#endif
