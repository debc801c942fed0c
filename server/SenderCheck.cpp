/*
 * Decides whether a page message names the given user as its sender and, where it does not,
 * produces the message with the user's name put in. checkSender() walks the top-level object
 * itself, noting where the sender's value lies and where the last value ends, and hands nested
 * values to Scanner, which validates them without building anything. A new text is then made by
 * copying what stands around one spot, with quote() spelling the name as JSON. What this quick
 * walk leaves Unsure, checkSenderFully() settles from a real parse.
 */
#include "SenderCheck.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "KtSdk/PageMessage.h"

namespace ktserver {

namespace {

// The page's members, any of which given twice makes readers disagree on which counts.
constexpr const char* kPageMembers[] = {"sender", "subType", "contentType", "body"};
constexpr int kSender = 0;
// Length of kPageMembers, which memberOf() walks and by which checkSender() sizes its counters, so
// it has to grow with the table. kSender likewise has to follow the place of "sender" in it.
constexpr int kMembers = 4;
// A number with more digits before its point (its exponent added) than this may not fit a
// double, which the full parse refuses.
constexpr long kMaxMagnitude = 300;

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// A validating pass over JSON text. Every method advances p_ over what it accepts and
// returns false on anything it does not vouch for.
class Scanner {
  public:
    // Borrows the text from begin up to, but not including, end. Nothing is copied, so the text
    // must outlive the scanner.
    Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    const char* at() const { return p_; }
    bool atEnd() const { return p_ == end_; }
    bool is(char c) const { return p_ < end_ && *p_ == c; }
    void skip() { ++p_; }

    void whitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    // depth is the number of objects and arrays already open around this value. checkSender()
    // passes 1 for the message's own braces, so an array directly inside them is depth 2, and the
    // recursion stops at kMaxSenderDepth however deep the input nests. The caller has to skip
    // leading whitespace.
    bool value(int depth) {
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                bool escaped = false;
                return string(&escaped);
            }
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    // A string from its opening quote; *escaped says whether it held a backslash.
    bool string(bool* escaped) {
        ++p_;
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                *escaped = true;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++p_;
            } else if (!utf8()) {
                return false;
            }
        }
        return false;
    }

    // One UTF-8 sequence of more than one byte: the well-formed ones only (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    bool utf8() {
        const unsigned char c = static_cast<unsigned char>(*p_);
        int more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 are left out: they could only start an overlong form of an ASCII
        // character.
        if (inRange(c, 0xC2, 0xDF)) {
            more = 1;
        } else if (c == 0xE0) {
            more = 2;
            // E0 80 80 would be U+0000 in three bytes; with a second byte from A0 up the value is
            // at least U+0800.
            low = 0xA0;
        } else if (inRange(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) {
            more = 2;
        } else if (c == 0xED) {
            more = 2;
            // ED A0 80 would be U+D800, the first surrogate.
            high = 0x9F;
        } else if (c == 0xF0) {
            more = 3;
            low = 0x90;
        } else if (inRange(c, 0xF1, 0xF3)) {
            more = 3;
        } else if (c == 0xF4) {
            more = 3;
            high = 0x8F;
        } else {
            return false;
        }
        // The distance counts the lead byte too: with more = 2 and 2 bytes left, one is missing.
        if (end_ - p_ <= more) {
            return false;
        }
        ++p_;
        for (int i = 0; i < more; ++i, ++p_) {
            if (!inRange(static_cast<unsigned char>(*p_), low, high)) {
                return false;
            }
            // Only the byte right after the lead has a narrowed range; those behind it are plain
            // continuation bytes.
            low = 0x80;
            high = 0xBF;
        }
        return true;
    }

  private:
    bool object(int depth) {
        if (depth > kMaxSenderDepth) {
            return false;
        }
        ++p_;
        whitespace();
        if (is('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            bool escaped = false;
            // A name is required here after a comma too, so the trailing comma in {"a":1,} fails.
            // Names inside nested objects are not compared with the page's members.
            if (!is('"') || !string(&escaped)) {
                return false;
            }
            whitespace();
            if (!is(':')) {
                return false;
            }
            ++p_;
            whitespace();
            if (!value(depth)) {
                return false;
            }
            whitespace();
            if (is('}')) {
                ++p_;
                return true;
            }
            if (!is(',')) {
                return false;
            }
            ++p_;
            whitespace();
        }
    }

    bool array(int depth) {
        if (depth > kMaxSenderDepth) {
            return false;
        }
        ++p_;
        whitespace();
        if (is(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(depth)) {
                return false;
            }
            whitespace();
            if (is(']')) {
                ++p_;
                return true;
            }
            if (!is(',')) {
                return false;
            }
            ++p_;
            whitespace();
        }
    }

    bool word(const char* w) {
        const std::size_t n = std::strlen(w);
        // The length is tested first so that memcmp stays inside the text. Letters behind the
        // word, as in trueish, are left to the caller, which then misses its comma or bracket.
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) {
            return false;
        }
        p_ += n;
        return true;
    }

    long digits() {
        long n = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
            ++n;
        }
        return n;
    }

    // Estimates the size as the digits before the point plus a positive exponent: 123.5e2 gives 3
    // + 2 = 5, 1e299 gives 300 and passes, 1e300 gives 301 and fails. The estimate errs on the
    // high side, so 0.001e300 fails as well, which merely sends the message to the full parse.
    bool number() {
        if (is('-')) {
            ++p_;
        }
        long magnitude = 0;
        if (is('0')) {
            // A leading zero ends the whole part: 01 stops after the 0, and the caller then finds
            // a 1 where it needs a comma or a bracket.
            ++p_;
            magnitude = 1;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            magnitude = digits();
        } else {
            return false;
        }
        if (is('.')) {
            ++p_;
            if (digits() == 0) {
                return false;
            }
        }
        if (is('e') || is('E')) {
            ++p_;
            bool negative = false;
            if (is('+') || is('-')) {
                negative = *p_ == '-';
                ++p_;
            }
            long exponent = 0;
            const char* first = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                // Past four digits only a negative exponent is sure (it tends to zero).
                if (p_ - first < 4) {
                    // Four digits keep the exponent at 9999 or less, so it cannot overflow.
                    exponent = exponent * 10 + (*p_ - '0');
                } else if (!negative) {
                    return false;
                }
                ++p_;
            }
            if (p_ == first) {
                return false;
            }
            // A negative exponent is not subtracted: it only makes the number smaller, so leaving
            // it out stays on the careful side.
            if (!negative) {
                magnitude += exponent;
            }
        }
        return magnitude <= kMaxMagnitude;
    }

    // From the backslash: one escape, a \u surrogate only as a whole pair.
    bool escape() {
        ++p_;
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++p_;
                return true;
            case 'u': {
                ++p_;
                unsigned unit = 0;
                if (!hex4(&unit) || inRange16(unit, 0xDC00, 0xDFFF)) {
                    return false;
                }
                if (!inRange16(unit, 0xD800, 0xDBFF)) {
                    return true;
                }
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    return false;
                }
                p_ += 2;
                return hex4(&unit) && inRange16(unit, 0xDC00, 0xDFFF);
            }
            default:
                return false;
        }
    }

    static bool inRange16(unsigned u, unsigned low, unsigned high) { return u >= low && u <= high; }

    // Reads the most significant digit first, so 00e9 gives 0xE9. *out is written once all four
    // digits have proved good.
    bool hex4(unsigned* out) {
        if (end_ - p_ < 4) {
            return false;
        }
        unsigned u = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            u <<= 4;
            if (c >= '0' && c <= '9') {
                u |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                u |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                u |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        *out = u;
        return true;
    }

    const char* p_;
    const char* end_;
};

// Index of the name in kPageMembers, or -1. The name points into the message with no NUL behind
// it, so the lengths are compared before the bytes.
int memberOf(const char* name, std::size_t length) {
    for (int i = 0; i < kMembers; ++i) {
        if (std::strlen(kPageMembers[i]) == length &&
            std::memcmp(kPageMembers[i], name, length) == 0) {
            return i;
        }
    }
    return -1;
}

// The user's name as a JSON string; false when it is not UTF-8, which no JSON text holds.
bool quote(const std::string& user, std::string* out) {
    Scanner check(user.data(), user.data() + user.size());
    out->push_back('"');
    while (!check.atEnd()) {
        const unsigned char c = static_cast<unsigned char>(*check.at());
        if (c >= 0x80) {
            const char* from = check.at();
            if (!check.utf8()) {
                return false;
            }
            out->append(from, check.at());
            continue;
        }
        check.skip();
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out->append("\\u00");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 0xF]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
    return true;
}

}  // namespace

// Works in three stages: walk the top-level members, judge the sender that was found, then build
// the new text if one is needed. The walk gives up with Unsure at the first thing that does not
// fit.
SenderCheck checkSender(const std::string& content, const std::string& user, std::string* out) {
    const char* begin = content.data();
    const std::size_t nul = content.find('\0');
    const char* end = begin + (nul == std::string::npos ? content.size() : nul);
    Scanner s(begin, end);
    s.whitespace();
    if (!s.is('{')) {
        return SenderCheck::Unsure;
    }
    const char* open = s.at();
    s.skip();
    s.whitespace();
    bool empty = true;
    int seen[kMembers] = {0, 0, 0, 0};
    // The sender's value as written, quotes included.
    const char* senderBegin = nullptr;
    const char* senderEnd = nullptr;
    bool senderString = false;
    bool senderEscaped = false;
    const char* lastValueEnd = nullptr;  // where a missing sender goes, after the others
    if (s.is('}')) {
        s.skip();
    } else {
        for (empty = false;;) {
            bool escaped = false;
            const char* name = s.at();
            if (!s.is('"') || !s.string(&escaped) || escaped) {
                return SenderCheck::Unsure;  // an escaped name may spell one of ours
            }
            // name is at the opening quote and at() just past the closing one, so two bytes come
            // off: "body" spans 6 bytes and gives 4.
            const int member = memberOf(name + 1, static_cast<std::size_t>(s.at() - name - 2));
            if (member >= 0 && ++seen[member] > 1) {
                return SenderCheck::Unsure;
            }
            s.whitespace();
            if (!s.is(':')) {
                return SenderCheck::Unsure;
            }
            s.skip();
            s.whitespace();
            const char* value = s.at();
            const bool isString = s.is('"');
            bool valueEscaped = false;
            // A string is read directly rather than through value(), which would not tell whether
            // it held an escape.
            if (isString ? !s.string(&valueEscaped) : !s.value(1)) {
                return SenderCheck::Unsure;
            }
            lastValueEnd = s.at();
            if (member == kSender) {
                senderBegin = value;
                senderEnd = s.at();
                senderString = isString;
                senderEscaped = valueEscaped;
            }
            s.whitespace();
            if (s.is('}')) {
                s.skip();
                break;
            }
            if (!s.is(',')) {
                return SenderCheck::Unsure;
            }
            s.skip();
            s.whitespace();
        }
    }
    s.whitespace();
    if (!s.atEnd()) {
        return SenderCheck::Unsure;
    }
    if (senderString && senderEscaped) {
        return SenderCheck::Unsure;  // it may spell the user's name
    }
    // The length counts both quotes, and without escapes the bytes compare as they stand. A user
    // name with a quote, a backslash or a control byte cannot match here: its JSON form needs an
    // escape, which was left to the full parse just above.
    if (senderString && static_cast<std::size_t>(senderEnd - senderBegin) == user.size() + 2 &&
        user.compare(0, user.size(), senderBegin + 1, user.size()) == 0) {
        return SenderCheck::AsSent;
    }
    out->clear();
    if (senderBegin != nullptr) {
        // For the user ann, {"sender":"bob","body":"x"} keeps its text before and after the value,
        // and only "bob" becomes "ann".
        out->append(begin, senderBegin);
        if (!quote(user, out)) {
            return SenderCheck::Unsure;
        }
        out->append(senderEnd, end);
    } else {
        // Last, as a tree written out in its names' order mostly puts it too.
        const char* at = empty ? open + 1 : lastValueEnd;
        // {"body":"x"} becomes {"body":"x","sender":"ann"}, and { } becomes {"sender":"ann" }:
        // whitespace before the closing brace stays behind the new member.
        out->append(begin, at);
        out->append(empty ? "\"sender\":" : ",\"sender\":");
        if (!quote(user, out)) {
            return SenderCheck::Unsure;
        }
        out->append(at, end);
    }
    return SenderCheck::Rewritten;
}

SenderCheck checkSenderFully(const std::string& content, const std::string& user,
                             std::string* out) {
    PageMessage page;
    // With exceptions off, bad text gives a discarded value, which is not an object and so ends in
    // Refused below. PageMessage has to accept the text as well; apart from that verdict its
    // result is not used.
    nlohmann::json obj = nlohmann::json::parse(content, nullptr, false);
    if (!page.parse(content) || !obj.is_object()) {
        return SenderCheck::Refused;
    }
    const auto claimed = obj.find("sender");
    // Compares the decoded name, so a sender written with escapes matches here although
    // checkSender() could not tell.
    if (claimed != obj.end() && claimed->is_string() && claimed->get<std::string>() == user) {
        return SenderCheck::AsSent;
    }
    obj["sender"] = user;
    *out = obj.dump();
    return SenderCheck::Rewritten;
}

}  // namespace ktserver
