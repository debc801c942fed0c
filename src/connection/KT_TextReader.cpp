/*
 * Turns the bytes of a length-prefixed message into text and tail, then judges and parses what
 * they say. KT_TextReader is a small state machine: feed() fills the length field, then the body,
 * and splits the body at its first NUL once it is complete; wanted() sets the size of each step.
 * The free functions below it keep no state. The two resume parsers share one tokenizer and read
 * the tail, while the verdict, status and redirect functions work on a text and report bad input
 * through their return value.
 */
#include "connection/KT_TextReader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "connection/KT_TextMessage.h"

KT_TextReader::KT_TextReader() : status_(NEED_MORE), head_(), headHave_(0), length_(0) {}

// Leaves head_ as it is: with headHave_ at 0, the next length field overwrites it before it is
// read.
void KT_TextReader::reset() {
    status_ = NEED_MORE;
    headHave_ = 0;
    length_ = 0;
    // Handshake texts are small and a reader is reused for a few of them: drop the
    // storage along with the bytes.
    std::string().swap(body_);
    text_.clear();
    tail_.clear();
}

size_t KT_TextReader::wanted() const {
    if (status_ != NEED_MORE) {
        return 0;
    }
    if (headHave_ < LENGTH_FIELD) {
        return LENGTH_FIELD - headHave_;
    }
    // Cannot wrap or give 0: feed() leaves NEED_MORE as soon as the body reaches length_.
    // KT_TextMessage::recv relies on that, since a read of 0 bytes would look like a closed
    // connection.
    return length_ - body_.size();
}

size_t KT_TextReader::feed(const char* data, size_t length, Status& status) {
    size_t used = 0;
    if (data == nullptr) {
        length = 0;
    }
    while (status_ == NEED_MORE && used < length) {
        // Capped by the current phase, so one step never mixes length bytes with body bytes. Given
        // 00 00 00 03, "abc" and 5 more bytes, the steps take 4 and 3, and feed() returns 7.
        const size_t n = std::min(wanted(), length - used);
        if (headHave_ < LENGTH_FIELD) {
            std::memcpy(head_ + headHave_, data + used, n);
            headHave_ += n;
            used += n;
            if (headHave_ < LENGTH_FIELD) {
                break;
            }
            // Big-endian: 00 00 01 02 gives 258. The bytes are unsigned, so one of 0x80 or more is
            // not sign-extended.
            length_ = (static_cast<uint32_t>(head_[0]) << 24) |
                      (static_cast<uint32_t>(head_[1]) << 16) |
                      (static_cast<uint32_t>(head_[2]) << 8) | static_cast<uint32_t>(head_[3]);
            if (length_ == 0 || length_ > KT_TextMessage::MAX_LENGTH) {
                status_ = INVALID;
                break;
            }
            try {
                body_.reserve(length_);
            } catch (const std::bad_alloc&) {
                status_ = INVALID;
            }
            // n was measured for the length field, so the loop starts again to size the body step.
            // It also ends there if the reservation failed.
            continue;
        }
        try {
            body_.append(data + used, n);
        } catch (const std::bad_alloc&) {
            status_ = INVALID;
            break;
        }
        used += n;
        if (body_.size() == length_) {
            // The framing carries no terminator; a NUL inside ends the text.
            const void* nul = std::memchr(body_.data(), '\0', body_.size());
            // For the body "ab", NUL, "cd", the text length is 2 and the tail is the 2 bytes from
            // offset 3. A NUL in last place gives an empty tail.
            const size_t textLength =
                nul != nullptr ? static_cast<const char*>(nul) - body_.data() : body_.size();
            try {
                text_.assign(body_.data(), textLength);
                if (textLength < body_.size()) {
                    tail_.assign(body_.data() + textLength + 1, body_.size() - textLength - 1);
                }
                status_ = COMPLETE;
            } catch (const std::bad_alloc&) {
                status_ = INVALID;
            }
        }
    }
    status = status_;
    return used;
}

namespace {

// The space-separated tokens of a tail after its "resume/1" token; empty when it has none.
std::vector<std::string> resumeTokens(const std::string& tail) {
    std::vector<std::string> tokens;
    bool found = false;
    for (size_t at = 0; at <= tail.size();) {
        size_t end = tail.find(' ', at);
        if (end == std::string::npos) {
            end = tail.size();
        }
        const std::string token = tail.substr(at, end - at);
        if (token == "resume/1") {
            // Tokens ahead of this marker are skipped, and so are the empty ones that doubled
            // spaces produce.
            found = true;
        } else if (found && !token.empty()) {
            tokens.push_back(token);
        }
        at = end + 1;
    }
    if (!found) {
        tokens.clear();
    }
    return tokens;
}

// "name=value" among tokens: the value, or false.
bool valueOf(const std::vector<std::string>& tokens, const char* name, std::string& value) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& token : tokens) {
        // The first match wins. "window=" alone counts as found with an empty value, which the
        // callers' own checks then reject.
        if (token.compare(0, prefix.size(), prefix) == 0) {
            value = token.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// Seconds as "30", "2.5", "300ms" or "30s", into milliseconds in (0, a day]; -1 if not.
long durationMsec(const std::string& text) {
    size_t at = 0;
    long long whole = 0;
    long long fraction = 0;
    long long scale = 1;
    bool digits = false;
    // At most 12 digits, so the multiplication by 1000 below stays within long long. A 13th digit
    // is left over as part of the unit and fails the text.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && at < 12; ++at) {
        whole = whole * 10 + (text[at] - '0');
        digits = true;
    }
    if (at < text.size() && text[at] == '.') {
        // Up to six decimals; a seventh ends up in the unit and is refused.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9' && scale < 1000000;
             ++at) {
            fraction = fraction * 10 + (text[at] - '0');
            scale *= 10;
            digits = true;
        }
    }
    const std::string unit = text.substr(at);
    if (!digits || (!unit.empty() && unit != "s" && unit != "ms")) {
        return -1;
    }
    const long long perUnit = unit == "ms" ? 1 : 1000;
    // "2.5" has whole 2, fraction 5 and scale 10: 2000 + 5 * 1000 / 10 = 2500. The division
    // truncates, so "0.0004" becomes 0 and is refused.
    const long long msec = whole * perUnit + fraction * perUnit / scale;
    return msec > 0 && msec <= 86400000LL ? static_cast<long>(msec) : -1;
}

}  // namespace

KT_ResumeOffer KT_parseResumeOffer(const std::string& tail) {
    KT_ResumeOffer offer;
    const std::vector<std::string> tokens = resumeTokens(tail);
    std::string window;
    std::string heartbeat;
    std::string silence;
    if (!valueOf(tokens, "window", window) || !valueOf(tokens, "heartbeat", heartbeat) ||
        !valueOf(tokens, "silence", silence)) {
        return offer;
    }
    offer.windowMsec = durationMsec(window);
    offer.heartbeatMsec = durationMsec(heartbeat);
    offer.silenceMsec = durationMsec(silence);
    // A malformed duration stays in its field as -1, so the fields mean something only when
    // offered is true.
    offer.offered = offer.windowMsec > 0 && offer.heartbeatMsec > 0 && offer.silenceMsec > 0;
    return offer;
}

bool KT_parseResumeJoin(const std::string& tail, std::string& token, uint64_t& received) {
    const std::vector<std::string> tokens = resumeTokens(tail);
    std::string t;
    std::string n;
    if (!valueOf(tokens, "token", t) || !valueOf(tokens, "received", n) || t.size() != 32 ||
        n.empty() || n.size() > 18) {
        return false;
    }
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    uint64_t value = 0;
    for (char c : n) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Written only after both values passed, so a false return leaves the caller's variables
    // untouched.
    token = t;
    received = value;
    return true;
}

bool KT_isStatusLine(const std::string& text) {
    // The size test comes first and guards the indexing; it also refuses "403 " with nothing after
    // the space.
    return text.size() > 4 && text[0] >= '1' && text[0] <= '5' && text[1] >= '0' &&
           text[1] <= '9' && text[2] >= '0' && text[2] <= '9' && text[3] == ' ';
}

bool KT_isRefusal(const std::string& text) {
    return KT_isStatusLine(text) && (text[0] == '4' || text[0] == '5');
}

std::string KT_printable(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 64)) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return shown;
}

bool KT_isAdmitted(const std::string& verdict) {
    return std::strcmp(verdict.c_str(), "200 OK") == 0;
}

bool KT_splitRedirect(const std::string& value, std::string& host, unsigned short& port) {
    // The last colon, so that a numeric IPv6 host keeps its own: "::1:9000" gives "::1" and 9000.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    unsigned long number = 0;
    for (size_t i = colon + 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run of digits is refused before number can overflow.
        // Leading zeros pass: "00080" is 80.
        if (number > 65535) {
            return false;
        }
    }
    if (number == 0) {
        return false;
    }
    host.assign(value, 0, colon);
    port = static_cast<unsigned short>(number);
    return true;
}

int KT_parseRedirect(const std::string& value, ACE_INET_Addr& target) {
    std::string host;
    unsigned short port = 0;
    if (!KT_splitRedirect(value, host, port)) {
        return -1;
    }
    // Parsed into a local, so a failed set() cannot disturb the caller's target.
    ACE_INET_Addr parsed;
    if (parsed.set(port, host.c_str()) == -1) {
        return -1;
    }
    target = parsed;
    return 0;
}
