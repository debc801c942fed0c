/*
 * Turns transfer messages into JSON text and back, and the header of a data block into 20 fixed
 * bytes and back. encode() writes the members that the message's op calls for. decode() works in
 * stages (JSON object, version, op, ids, then the members of that op) and stops at the first that
 * fails. The kOps table serves both directions, and ids travel as 16 hexadecimal digits through
 * hex16() and parseHex16(). Nothing here keeps state between calls.
 */
#include "transfer/KT_TransferWire.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "KtSdk/KtTransfer.h"

namespace KT_TransferWire {

const char* const SUBTYPE = KTSDK_FILE_TRANSFER_SUBTYPE;
const char* const CONTENT_TYPE = "application/json";

namespace {

const char kMagic[4] = {'K', 'T', 'F', '1'};
const int kVersion = 1;

struct OpName {
    Op op;
    const char* name;
};
// An op needs its entry here to travel at all: without one encode() would write an empty op and
// decode() would answer Unknown.
const OpName kOps[] = {{Op::Offer, "offer"},  {Op::Accept, "accept"}, {Op::Decline, "decline"},
                       {Op::Ack, "ack"},      {Op::Resume, "resume"}, {Op::Done, "done"},
                       {Op::Cancel, "cancel"}};

const char* nameOf(Op op) {
    for (const OpName& o : kOps) {
        if (o.op == op) {
            return o.name;
        }
    }
    return "";
}

// Most significant byte first, whatever the machine's own order: 0x0102 puts 0x02 in out[7], 0x01
// in out[6] and zeros before them.
void putBig(char* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t getBig(const char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // Without the cast a byte of 0x80 or more could be sign-extended where char is signed and
        // overwrite the higher bytes.
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    return value;
}

// Also turns A-F into a-f in place, so that an accepted digest has the same lower-case form as
// KT_Sha256::finishHex() and the two compare as plain strings.
bool isSha256(std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The members every message of op needs, read into out; false with why.
bool readId(const nlohmann::json& obj, const char* key, std::uint64_t& value, bool required,
            std::string* why) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        if (required && why != nullptr) {
            *why = std::string("no ") + key;
        }
        // A missing optional member is a success that leaves value as it was.
        return !required;
    }
    // An optional member that is present must still be well formed. Zero is refused too, by
    // parseHex16(), which leaves 0 free to mean "no addressee" in encode().
    if (!it->is_string() || !parseHex16(it->get<std::string>(), value)) {
        if (why != nullptr) {
            *why = std::string(key) + " is not 16 hexadecimal digits";
        }
        return false;
    }
    return true;
}

bool readCount(const nlohmann::json& obj, const char* key, std::uint64_t& value, bool required,
               std::string* why) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        if (required && why != nullptr) {
            *why = std::string("no ") + key;
        }
        return !required;
    }
    // The JSON library holds -1 as signed and 3.0 as floating point, so both fail the first test.
    // The upper limit is checked before value is touched.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > MAX_SIZE) {
        if (why != nullptr) {
            *why = std::string(key) + " is not a byte count";
        }
        return false;
    }
    value = it->get<std::uint64_t>();
    return true;
}

bool readResult(const nlohmann::json& obj, int& value, bool required, std::string* why) {
    const auto it = obj.find("result");
    if (it == obj.end()) {
        if (required && why != nullptr) {
            *why = "no result";
        }
        return !required;
    }
    // The range is checked as long long, before narrowing to int could hide a large value. An
    // unsigned number too big for long long turns negative and is refused as well.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 1000) {
        if (why != nullptr) {
            *why = "result is not a result code";
        }
        return false;
    }
    value = static_cast<int>(it->get<long long>());
    return true;
}

}  // namespace

std::string hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Strict inverse of hex16(): exactly 16 digits, lower case, not zero. Sixteen digits of 4 bits
// fill the 64 bits, so no shift loses any; "000000000000001f" ends as 1 * 16 + 15 = 31. value is
// written on success alone.
bool parseHex16(const std::string& text, std::uint64_t& value) {
    if (text.size() != 16) {
        return false;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        v = (v << 4) | static_cast<std::uint64_t>(digit);
    }
    if (v == 0) {
        return false;
    }
    value = v;
    return true;
}

std::string encode(const Message& m) {
    nlohmann::json body = {
        {"v", kVersion}, {"op", nameOf(m.op)}, {"id", hex16(m.id)}, {"tag", hex16(m.tag)}};
    if (m.to != 0) {
        body["to"] = hex16(m.to);
    }
    switch (m.op) {
        case Op::Offer:
            body["name"] = m.name;
            body["size"] = m.size;
            body["sha256"] = m.sha256;
            break;
        case Op::Accept:
            body["offset"] = m.position;
            break;
        case Op::Ack:
        case Op::Resume:
            body["received"] = m.position;
            break;
        case Op::Done:
            body["received"] = m.position;
            body["result"] = m.result;
            break;
        case Op::Cancel:
            body["result"] = m.result;
            break;
        case Op::Decline:
            break;
    }
    // With the replace handler, bytes in the name that are not valid UTF-8 become the replacement
    // character; the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Unknown is for a well-formed object with another version or op and leaves why unset; Invalid is
// for a broken message. A missing "v" is accepted as the current version. The result is built in a
// local Message, so out changes only when Ok is returned. Exceptions are off in parse(): bad JSON
// gives a value that is not an object.
Parsed decode(const std::string& body, Message& out, std::string* why) {
    const nlohmann::json obj = nlohmann::json::parse(body, nullptr, false);
    if (!obj.is_object()) {
        if (why != nullptr) {
            *why = "not a JSON object";
        }
        return Parsed::Invalid;
    }
    const auto version = obj.find("v");
    if (version != obj.end() &&
        (!version->is_number_integer() || version->get<long long>() != kVersion)) {
        return Parsed::Unknown;
    }
    const auto op = obj.find("op");
    if (op == obj.end() || !op->is_string()) {
        if (why != nullptr) {
            *why = "no op";
        }
        return Parsed::Invalid;
    }
    Message m;
    bool known = false;
    for (const OpName& o : kOps) {
        if (op->get<std::string>() == o.name) {
            m.op = o.op;
            known = true;
        }
    }
    if (!known) {
        return Parsed::Unknown;
    }
    // Everything but an offer and a sender's cancel is meant for one member.
    const bool addressed = m.op != Op::Offer && m.op != Op::Cancel;
    if (!readId(obj, "id", m.id, true, why) || !readId(obj, "tag", m.tag, true, why) ||
        !readId(obj, "to", m.to, addressed, why)) {
        return Parsed::Invalid;
    }
    bool ok = true;
    switch (m.op) {
        case Op::Offer: {
            const auto name = obj.find("name");
            const auto sha = obj.find("sha256");
            // The length is in bytes, not characters. A NUL, which JSON can carry as an escape,
            // would end the name early wherever it is used as a C string. Separators are still
            // allowed here; KT_safeFileName() removes them.
            if (name == obj.end() || !name->is_string() || name->get<std::string>().empty() ||
                name->get<std::string>().size() > KTSDK_TRANSFER_MAX_NAME ||
                name->get<std::string>().find('\0') != std::string::npos) {
                if (why != nullptr) {
                    *why = "the name is missing, empty, too long or holds a NUL";
                }
                return Parsed::Invalid;
            }
            m.name = name->get<std::string>();
            if (sha == obj.end() || !sha->is_string()) {
                if (why != nullptr) {
                    *why = "no sha256";
                }
                return Parsed::Invalid;
            }
            m.sha256 = sha->get<std::string>();
            if (!isSha256(m.sha256)) {
                if (why != nullptr) {
                    *why = "sha256 is not 64 hexadecimal digits";
                }
                return Parsed::Invalid;
            }
            ok = readCount(obj, "size", m.size, true, why);
            break;
        }
        case Op::Accept:
            ok = readCount(obj, "offset", m.position, false, why);
            break;
        case Op::Ack:
        case Op::Resume:
            ok = readCount(obj, "received", m.position, true, why);
            break;
        case Op::Done:
            ok = readCount(obj, "received", m.position, false, why) &&
                 readResult(obj, m.result, true, why);
            break;
        case Op::Cancel:
            // Set before the optional read, so that a cancel without a result still carries a
            // meaningful one.
            m.result = KTSDK_TRANSFER_CANCELLED;
            ok = readResult(obj, m.result, false, why);
            break;
        case Op::Decline:
            break;
    }
    if (!ok) {
        return Parsed::Invalid;
    }
    out = m;
    return Parsed::Ok;
}

// out needs room for 20 bytes: the magic at 0, the id at 4 and the offset at 12.
// decodeBlockHeader() relies on the same positions.
void encodeBlockHeader(char* out, std::uint64_t id, std::uint64_t offset) {
    for (int i = 0; i < 4; ++i) {
        out[i] = kMagic[i];
    }
    putBig(out + 4, id);
    putBig(out + 12, offset);
}

bool decodeBlockHeader(const char* data, std::size_t length, std::uint64_t& id,
                       std::uint64_t& offset) {
    if (data == nullptr || length < BLOCK_HEADER) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (data[i] != kMagic[i]) {
            return false;
        }
    }
    id = getBig(data + 4);
    offset = getBig(data + 12);
    return true;
}

// Printable ASCII stays and other bytes become \xNN, so a line break cannot start a new log line.
// The backslash is escaped too, which keeps a literal "\x0a" in the text distinct from an escaped
// byte. most counts bytes of the input, not of the result: with most = 3, "abcd" gives "abc..."
// and "abc" stays whole.
std::string logText(const std::string& text, std::size_t most) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == most) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace KT_TransferWire
