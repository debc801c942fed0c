/*
 * Packs a message into one byte string and unpacks it only after checking it. seal() writes a
 * fixed header with the origin inside it, then the body, then a MAC if there is a key; open()
 * checks sizes, kind and MAC before it fills the result. Both get the MAC from mac(), which copies
 * a context keyed once in the constructor, so calls share no changing state. ClusterFreshness
 * works on opened messages and does keep state: the last number and time heard from each origin. A
 * separate helper loads secrets from files.
 */
#include "ClusterSeal.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ktserver {

namespace {

// The first byte says whether a MAC follows the body.
const char kKeyed = 'K';
const char kUnkeyed = 'k';
const std::size_t kMacBytes = 32;
// version, domain, origin length (2), seq (8), time (8)
const std::size_t kFixedBytes = 1 + 1 + 2 + 8 + 8;
// seal() cuts a longer origin to this length.
const std::size_t kMaxOrigin = 255;

// Highest byte first: 258 in two bytes is written as 1, 2.
void putNumber(std::string& out, std::uint64_t n, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
}

// Reads back what putNumber() wrote: 1, 2 gives 1 * 256 + 2 = 258. The caller must have checked
// that the bytes are there. The cast to unsigned char keeps a byte above 127 from being
// sign-extended over the higher bits.
std::uint64_t numberAt(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) {
        n = (n << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    }
    return n;
}

}  // namespace

struct ClusterSeal::Mac {
    EVP_MAC* algorithm = nullptr;
    EVP_MAC_CTX* keyed = nullptr;
    // Both calls accept null, which covers an empty key and a failed setup.
    ~Mac() {
        EVP_MAC_CTX_free(keyed);
        EVP_MAC_free(algorithm);
    }
};

// The system clock, not the steady one, because these times are compared between machines.
std::uint64_t wallMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

ClusterSeal::ClusterSeal(const std::string& key) : key_(key), mac_(new Mac) {
    if (key_.empty()) {
        return;
    }
    char digest[] = "SHA256";
    // Length 0 lets OpenSSL measure the string itself. The array is writable because the call
    // takes a plain char pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    mac_->algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_->keyed = mac_->algorithm != nullptr ? EVP_MAC_CTX_new(mac_->algorithm) : nullptr;
    if (mac_->keyed != nullptr &&
        EVP_MAC_init(mac_->keyed, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(),
                     params) != 1) {
        EVP_MAC_CTX_free(mac_->keyed);
        mac_->keyed = nullptr;  // every seal then fails to open: nothing is believed
    }
}

ClusterSeal::~ClusterSeal() {
    if (!key_.empty()) {
        // Wiped before the string releases its memory, where the key would otherwise linger.
        OPENSSL_cleanse(&key_[0], key_.size());
    }
}

// Returns an empty string on failure, which callers must tell from a tag of 32 bytes.
std::string ClusterSeal::mac(const std::string& channel, const char* data,
                             std::size_t length) const {
    if (mac_->keyed == nullptr) {
        return std::string();
    }
    // The channel goes first, so that a message is bound to where it travels.
    std::string prefix;
    // The length keeps channel and data apart: without it, channel "ab" with data "c" would give
    // the same MAC as channel "a" with data "bc".
    putNumber(prefix, channel.size(), 4);
    prefix += channel;
    // Updating changes a context, so each call works on a duplicate; this is what lets several
    // threads seal at once.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(mac_->keyed);
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t written = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()) ==
            1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data), length) == 1 &&
        EVP_MAC_final(ctx, out, &written, sizeof out) == 1 && written == kMacBytes;
    EVP_MAC_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<const char*>(out), kMacBytes) : std::string();
}

std::string ClusterSeal::seal(Domain domain, const std::string& channel,
                              const Sealed& message) const {
    std::string out;
    const std::size_t originBytes = std::min(message.origin.size(), kMaxOrigin);
    out.reserve(kFixedBytes + originBytes + message.body.size() + kMacBytes);
    out.push_back(authenticated() ? kKeyed : kUnkeyed);
    out.push_back(static_cast<char>(domain));
    putNumber(out, originBytes, 2);
    out.append(message.origin, 0, originBytes);
    putNumber(out, message.seq, 8);
    putNumber(out, message.timeMs, 8);
    out += message.body;
    if (authenticated()) {
        const std::string tag = mac(channel, out.data(), out.size());
        // If the MAC cannot be computed, zeros fill its place so that the layout keeps its length.
        out += tag.empty() ? std::string(kMacBytes, '\0') : tag;
    }
    return out;
}

bool ClusterSeal::open(Domain domain, const std::string& channel, const std::string& bytes,
                       Sealed* out) const {
    const std::size_t macBytes = authenticated() ? kMacBytes : 0;
    // The size test must come first, as the bytes read next depend on it: at least 52 bytes with a
    // key, 20 without.
    if (bytes.size() < kFixedBytes + macBytes ||
        bytes[0] != (authenticated() ? kKeyed : kUnkeyed) || bytes[1] != domain) {
        return false;
    }
    const std::size_t originBytes = static_cast<std::size_t>(numberAt(bytes, 2, 2));
    const std::size_t head = kFixedBytes + originBytes;
    // The origin length comes from the message and is not verified yet, so the size is tested
    // again before anything is read by it.
    if (originBytes == 0 || bytes.size() < head + macBytes) {
        return false;
    }
    const std::size_t signedBytes = bytes.size() - macBytes;
    if (authenticated()) {
        const std::string expected = mac(channel, bytes.data(), signedBytes);
        // The size test catches a failed mac(). CRYPTO_memcmp takes the same time wherever the
        // tags differ, so timing does not tell how much of a tag was right.
        if (expected.size() != kMacBytes ||
            CRYPTO_memcmp(expected.data(), bytes.data() + signedBytes, kMacBytes) != 0) {
            return false;
        }
    }
    // Written only now, so a refused message leaves the result untouched. For an origin of 2
    // bytes, the sequence number is at 6, the time at 14 and the body at 22.
    out->origin.assign(bytes, 4, originBytes);
    out->seq = numberAt(bytes, 4 + originBytes, 8);
    out->timeMs = numberAt(bytes, 12 + originBytes, 8);
    out->body.assign(bytes, head, signedBytes - head);
    return true;
}

std::string ClusterSeal::claimedOrigin(const std::string& bytes) {
    if (bytes.size() < kFixedBytes) {
        return std::string();
    }
    const std::size_t originBytes = static_cast<std::size_t>(numberAt(bytes, 2, 2));
    // The length is only a claim here too, so a seal too short for it gives an empty name.
    return bytes.size() < 4 + originBytes ? std::string() : bytes.substr(4, originBytes);
}

bool ClusterSeal::readSecretFile(const std::string& path, std::size_t minBytes, std::string* secret,
                                 std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    // Mode 0600 or 0400 passes; 0640 fails on the group's read bit.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = path + ": readable or writable by others than its owner (chmod 600 it)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        *error = path + ": cannot be read";
        return false;
    }
    // "abc\r\n" gives "abc", while a carriage return without a line feed stays part of the secret.
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
        if (!bytes.empty() && bytes.back() == '\r') {
            bytes.pop_back();
        }
    }
    // An empty secret is refused even when minBytes is 0.
    if (bytes.size() < minBytes || bytes.empty()) {
        *error = path + ": holds " + std::to_string(bytes.size()) + " bytes, at least " +
                 std::to_string(std::max<std::size_t>(minBytes, 1)) + " are needed";
        OPENSSL_cleanse(bytes.empty() ? nullptr : &bytes[0], bytes.size());
        return false;
    }
    *secret = std::move(bytes);
    return true;
}

bool ClusterFreshness::accept(const Sealed& message, std::uint64_t nowMs) {
    // The window is added rather than subtracted, since nowMs - windowMs_ could wrap below zero.
    // With a window of 30000 at time 100000, times from 70000 to 130000 pass.
    if (message.timeMs + windowMs_ < nowMs || message.timeMs > nowMs + windowMs_) {
        return false;
    }
    Last& last = last_[message.origin];
    // A heardMs of 0 marks an origin just added by the lookup above, whose first message may have
    // any number, even 0.
    if (last.heardMs != 0 && message.seq <= last.seq) {
        return false;
    }
    last.seq = message.seq;
    last.heardMs = nowMs;
    return true;
}

void ClusterFreshness::prune(std::uint64_t nowMs) {
    for (auto it = last_.begin(); it != last_.end();) {
        // erase() returns the next element, as the erased iterator is no longer valid. An origin
        // heard at 100000 with a window of 30000 goes from 130001 on.
        it = it->second.heardMs + windowMs_ < nowMs ? last_.erase(it) : std::next(it);
    }
}

}  // namespace ktserver
