// The server vouches for the sender of every page message it relays: the sender is who
// logged in, whatever the message claims. Parsing each message into a tree and writing it
// out again cost most of the relay's time, so one bounded pass over the text, building
// nothing, says whether the message is a JSON object, finds its top-level "sender" and,
// where it is not the user's, writes the same text with only that value replaced.
//
// The pass never refuses anything itself: whatever it is not sure of (text that is not
// JSON, a shape it does not vouch for) it leaves to the full parse, which refuses bad
// input. What it does vouch for, the full parse accepts too, with the same value.
// Free of I/O and state; safe on any thread.
#ifndef KTSERVER_SENDERCHECK_H
#define KTSERVER_SENDERCHECK_H

#include <string>

namespace ktserver {

enum class SenderCheck {
    // A JSON object whose one "sender" is the user's name, written without escapes: the
    // frame goes on unchanged.
    AsSent,
    // A JSON object whose sender is missing, someone else or not a string: *out holds its
    // text with "sender" set to the user's name, every other byte as it was.
    Rewritten,
    // Not JSON, or JSON this pass does not vouch for: an escape in a top-level name or in
    // the sender, one of the page's members twice, nesting deeper than kMaxSenderDepth,
    // a number that may not fit a double, a name that is not UTF-8. Parse it in full.
    Unsure,
    // Only from the full parse: not a JSON object, no page message.
    Refused,
};

constexpr int kMaxSenderDepth = 64;

// `content` is the frame's content; as for every reader of a page message, the text ends
// at its first NUL. *out is assigned (its buffer reused) only for Rewritten.
SenderCheck checkSender(const std::string& content, const std::string& user, std::string* out);

// The same verdict from a parse of the whole text into a tree: never Unsure. A rewritten
// text is the tree written out again, its members in the tree's order.
SenderCheck checkSenderFully(const std::string& content, const std::string& user, std::string* out);

}  // namespace ktserver

#endif
