// The receiving half of a handshake text message, without the socket: bytes go in as
// they arrive, in pieces of any size, and the text comes out once the whole message is
// in. Also the judgements the client makes on what it received: the verdict that admits
// it and the target of a redirection.
#ifndef KTSDK_KT_TEXTREADER_H
#define KTSDK_KT_TEXTREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/INET_Addr.h>

class KT_TextReader {
  public:
    enum Status { NEED_MORE, COMPLETE, INVALID };

    KT_TextReader();

    // Takes bytes as they arrive, split anywhere; returns how many it used. It never
    // uses a byte past the end of the message, and once COMPLETE or INVALID it uses
    // none. A length of 0 or above KT_TextMessage::MAX_LENGTH is INVALID as soon as the
    // four length bytes are in, before anything is allocated for the text.
    size_t feed(const char* data, size_t length, Status& status);
    // The fewest bytes the message still needs: a socket read of at most this many
    // leaves whatever follows the message in the kernel for the next reader. 0 once
    // COMPLETE or INVALID.
    size_t wanted() const;
    Status status() const { return status_; }
    // The text up to its first NUL byte, once COMPLETE.
    const std::string& text() const { return text_; }
    // What follows that NUL (empty without one): where a verdict carries an offer.
    const std::string& tail() const { return tail_; }
    // Ready for the next message.
    void reset();

  private:
    enum { LENGTH_FIELD = 4 };

    Status status_;
    unsigned char head_[LENGTH_FIELD];
    size_t headHave_;
    uint32_t length_;   // announced, once the length field is in
    std::string body_;  // the bytes received so far
    std::string text_;
    std::string tail_;
};

// True when the verdict, read up to its first NUL, is exactly "200 OK": what a login
// and a data connection's join both wait for.
bool KT_isAdmitted(const std::string& verdict);
// True for a status line such as "403 Forbidden": three digits, a space, then text.
bool KT_isStatusLine(const std::string& text);
// A status line of class 4 or 5: the server said no.
bool KT_isRefusal(const std::string& text);
// What came from the network, fit for a log line: at most 64 bytes, each byte outside
// printable ASCII shown as '?'.
std::string KT_printable(const std::string& text);

// The resume extension's offer, from a login verdict's tail: "resume/1 window=W
// heartbeat=H silence=L", durations in seconds (a fraction, or a suffix "ms" or "s", is
// taken too). Not offered unless the tail holds the token resume/1 and all three values,
// each above 0 and at most a day.
struct KT_ResumeOffer {
    bool offered = false;
    long windowMsec = 0;
    long heartbeatMsec = 0;
    long silenceMsec = 0;
};
KT_ResumeOffer KT_parseResumeOffer(const std::string& tail);
// A join verdict's tail for a session: "resume/1 token=T received=M", T 32 lower-case
// hexadecimal digits. False unless both are there and well formed.
bool KT_parseResumeJoin(const std::string& tail, std::string& token, uint64_t& received);

// Turns the value of a REDIRECTION: reply into the address to dial. The value is
// HOST:PORT, split at its last colon. HOST is not empty and holds no space, control or
// non-ASCII byte; PORT is decimal digits only (no sign, space, service name or anything
// after them) giving 1 to 65535. HOST is then whatever ACE_INET_Addr takes: a numeric
// address, or a name, which is resolved here.
// 0 with target set, or -1 with target unchanged.
int KT_parseRedirect(const std::string& value, ACE_INET_Addr& target);
// The syntax part of KT_parseRedirect alone, without resolving anything.
bool KT_splitRedirect(const std::string& value, std::string& host, unsigned short& port);

#endif
