/*
 * Turns strings into upper-case MD5 hex text for two authentication answers. Both go through
 * renderDigest, which chains MD5::compute and toHex and reports failure of either as an empty
 * string.
 */
#include "connection/KT_Digest.h"

#include <openssl/evp.h>

bool MD5::compute(const std::string& input, std::string& digest) {
    if (input.empty()) {
        return false;
    }
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), raw, &size, EVP_md5(), nullptr) != 1) {
        return false;
    }
    digest.assign(reinterpret_cast<const char*>(raw), size);
    return true;
}

bool toHex(const std::string& bytes, std::string& out, bool upper) {
    static const char lowerDigits[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lowerDigits;
    std::string hex;
    hex.reserve(bytes.size() * 2 + 1);
    // Unsigned bytes keep c >> 4 within 0 to 15; 0xAF gives "AF", where a negative char would
    // index before the table.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0f]);
    }
    // The NUL counts in size(), so a 16-byte digest yields 33 characters.
    hex.push_back('\0');
    // Swapping last lets bytes and out be the same string.
    out.swap(hex);
    return true;
}

static std::string renderDigest(const std::string& input) {
    MD5 md5;
    std::string raw;
    std::string hex;
    if (!md5.compute(input, raw) || !toHex(raw, hex, true)) {
        return std::string();
    }
    return hex;
}

std::string challengeDigest(const std::string& userId, const std::string& password,
                            const std::string& challenge) {
    return renderDigest(userId + ":" + password + ":" + challenge);
}

std::string temporaryDigest(const std::string& userId) {
    return renderDigest(userId);
}
