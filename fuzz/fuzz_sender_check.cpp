// The server's one-pass sender check beside the full parse it stands in for. The first
// byte says how long the user's name is (up to 63 bytes); the rest is a page message's
// content. Whatever the quick pass vouches for, the full parse must agree with: the same
// verdict and, for a rewrite, the same JSON value with the user as its sender.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "SenderCheck.h"

using ktserver::SenderCheck;

namespace {

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t nameLength = std::min<std::size_t>(data[0] & 63u, size - 1);
    const std::string user(reinterpret_cast<const char*>(data + 1), nameLength);
    const std::string content(reinterpret_cast<const char*>(data + 1 + nameLength),
                              size - 1 - nameLength);
    std::string quick;
    const SenderCheck verdict = ktserver::checkSender(content, user, &quick);
    require(verdict != SenderCheck::Refused);
    if (verdict == SenderCheck::Unsure) {
        return 0;
    }
    std::string full;
    require(ktserver::checkSenderFully(content, user, &full) == verdict);
    if (verdict == SenderCheck::Rewritten) {
        const nlohmann::json mine = nlohmann::json::parse(quick, nullptr, false);
        require(!mine.is_discarded() && mine.is_object());
        require(mine == nlohmann::json::parse(full));
        // The rewrite keeps to the text before the NUL, as every reader does.
        require(quick.find('\0') == std::string::npos);
        // Settled once, it stays settled: the rewritten text is the user's own, unless
        // the name had to be escaped, which the quick pass leaves to the full parse.
        const bool escaped = std::any_of(user.begin(), user.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
        });
        std::string again;
        const SenderCheck settled = ktserver::checkSender(quick, user, &again);
        require(settled == SenderCheck::AsSent || (escaped && settled == SenderCheck::Unsure));
    }
    return 0;
}
