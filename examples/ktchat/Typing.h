// Typing indications both ways. Sending: one when the user starts changing a message, then
// at most one per interval while the changes go on; none for commands. Showing: one line
// per burst of a peer's indications, not one per indication.
#ifndef KTCHAT_TYPING_H
#define KTCHAT_TYPING_H

#include <chrono>
#include <map>
#include <string>

#include "EventQueue.h"

namespace ktchat {

class TypingSignal {
  public:
    static constexpr std::chrono::seconds kEvery{3};

    explicit TypingSignal(std::chrono::milliseconds every = kEvery) : every_(every) {}

    // The edit line now reads `line`; true when an indication should go out now.
    bool edited(const std::string& line, Clock::time_point now);
    // The line was sent or dropped: the next message's first change signals at once.
    void reset();

  private:
    const std::chrono::milliseconds every_;
    std::string line_;
    bool signalled_ = false;
    Clock::time_point last_;
};

class TypingNotices {
  public:
    // A burst ends with the peer's message, or after this long without an indication: a
    // sender repeats its indication more often while it types.
    static constexpr std::chrono::seconds kBurst{10};

    explicit TypingNotices(std::chrono::milliseconds burst = kBurst) : burst_(burst) {}

    // An indication from peer; true when it starts a burst and should be shown.
    bool heard(const std::string& peer, Clock::time_point now);
    // peer's message (or departure) ends its burst.
    void ended(const std::string& peer) { last_.erase(peer); }

  private:
    const std::chrono::milliseconds burst_;
    std::map<std::string, Clock::time_point> last_;
};

}  // namespace ktchat

#endif
