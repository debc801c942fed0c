// How ktchat's lines look: a peer's control characters made harmless, roles in words, and
// on a terminal colours and timestamps.
#ifndef KTCHAT_PRESENTATION_H
#define KTCHAT_PRESENTATION_H

#include <ctime>
#include <string>

namespace ktchat {

// Text from the network as it is, except for control characters: a peer must not be able
// to move the cursor or retitle the terminal.
std::string printable(const std::string& text);

// A role as the people in a conference say it ("organiser" for the wire's "organiger").
// A role it does not know is shown as sent.
std::string roleWord(const std::string& role);

// --color and --timestamps: "auto" (when stdout is a terminal), "always" or "never".
enum class When { Auto, Always, Never };
bool parseWhen(const std::string& text, When* when);

// Whether colour suits the terminal on fd: not when NO_COLOR is set and not empty, nor for
// a terminal that says it is dumb.
bool colourSuits(int fd);

// Formats the lines ktchat prints. Colours (SGR sequences) only when asked for.
class Painter {
  public:
    Painter(bool colour, bool timestamps) : colour_(colour), timestamps_(timestamps) {}

    // "[bob] hi", or "12:01:02 [bob] hi"; the sender in a colour of its own.
    std::string message(const std::string& sender, const std::string& text, bool own,
                        std::time_t at) const;
    // "* bob joined".
    std::string notice(const std::string& text, std::time_t at) const;
    // A diagnostic "ktchat: ..." (no timestamp: it says what the program did).
    std::string error(const std::string& text) const;
    // The edit line's prompt; colour sequences are wrapped in '\1' for the line editor.
    std::string prompt() const;

    bool colour() const { return colour_; }

  private:
    std::string stamp(std::time_t at) const;

    bool colour_;
    bool timestamps_;
};

}  // namespace ktchat

#endif
