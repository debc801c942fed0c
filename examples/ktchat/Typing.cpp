#include "Typing.h"

namespace ktchat {

constexpr std::chrono::seconds TypingSignal::kEvery;
constexpr std::chrono::seconds TypingNotices::kBurst;

bool TypingSignal::edited(const std::string& line, Clock::time_point now) {
    const bool changed = line != line_;
    line_ = line;
    // A command is not a message in the making; "//" starts a message that begins with '/'.
    const bool message = !line.empty() && (line[0] != '/' || line.compare(0, 2, "//") == 0);
    if (!changed || !message || (signalled_ && now - last_ < every_)) {
        return false;
    }
    signalled_ = true;
    last_ = now;
    return true;
}

void TypingSignal::reset() {
    line_.clear();
    signalled_ = false;
}

bool TypingNotices::heard(const std::string& peer, Clock::time_point now) {
    const auto it = last_.find(peer);
    const bool fresh = it == last_.end() || now - it->second >= burst_;
    last_[peer] = now;
    return fresh;
}

}  // namespace ktchat
