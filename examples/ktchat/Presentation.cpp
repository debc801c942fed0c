/*
 * Builds the lines ktchat shows, plain or with SGR colour sequences. parseWhen and colourSuits
 * help a caller settle the two switches that Painter is constructed with, and Painter then puts
 * each line together from an optional time, a prefix and the text. Painter passes only the sender
 * through printable; message, notice and error texts go out as given, so text from the network
 * must go through printable before it gets there.
 */
#include "Presentation.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ktchat {

namespace {

const char kReset[] = "\033[0m";
const char kDim[] = "\033[2m";
const char kNotice[] = "\033[36m";
const char kError[] = "\033[31m";

// One colour per name, the same in every session: green, yellow, blue, magenta and
// their bright forms (cyan is for notices, red for errors).
const char* nameColour(const std::string& name) {
    static const char* const palette[] = {"\033[32m", "\033[33m", "\033[34m", "\033[35m",
                                          "\033[92m", "\033[93m", "\033[94m", "\033[95m"};
    // An FNV-1a hash, xor then multiply, with unsigned arithmetic wrapping round. It depends on
    // the bytes of the name alone, whereas std::hash may differ between builds.
    unsigned hash = 2166136261u;
    for (char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return palette[hash % (sizeof palette / sizeof palette[0])];
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // One '?' replaces each control byte, so "a\nb" gives "a?b". Tabs stay, and bytes from
        // 0x80 up pass unchanged, which keeps UTF-8 whole.
        out += (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
    }
    return out;
}

std::string roleWord(const std::string& role) {
    if (role == "organiger") {
        return "organiser";
    }
    if (role == "participator") {
        return "participant";
    }
    return printable(role);
}

bool parseWhen(const std::string& text, When* when) {
    if (text == "auto") {
        *when = When::Auto;
    } else if (text == "always") {
        *when = When::Always;
    } else if (text == "never") {
        *when = When::Never;
    } else {
        // On an unknown word when is left untouched, so a default set earlier survives.
        return false;
    }
    return true;
}

bool colourSuits(int fd) {
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An empty NO_COLOR counts as unset, and a missing TERM does not rule colour out.
    return ::isatty(fd) == 1 && (noColour == nullptr || noColour[0] == '\0') &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string Painter::stamp(std::time_t at) const {
    if (!timestamps_) {
        return std::string();
    }
    std::tm local = {};
    char text[16] = "";
    // If the time cannot be converted, the line simply goes out without a stamp.
    if (::localtime_r(&at, &local) == nullptr ||
        std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) {
        return std::string();
    }
    return colour_ ? std::string(kDim) + text + kReset + " " : std::string(text) + " ";
}

std::string Painter::message(const std::string& sender, const std::string& text, bool own,
                             std::time_t at) const {
    const std::string name = printable(sender);
    if (!colour_) {
        return stamp(at) + "[" + name + "] " + text;
    }
    // Bold and colour add up, so the one reset before the bracket ends both.
    return stamp(at) + "[" + (own ? "\033[1m" : "") + nameColour(sender) + name + kReset + "] " +
           text;
}

std::string Painter::notice(const std::string& text, std::time_t at) const {
    return colour_ ? stamp(at) + kNotice + "* " + text + kReset : stamp(at) + "* " + text;
}

std::string Painter::error(const std::string& text) const {
    return colour_ ? std::string(kError) + "ktchat: " + text + kReset : "ktchat: " + text;
}

std::string Painter::prompt() const {
    // Each sequence sits between a pair of '\1' marks; the visible prompt is "> " in both forms.
    return colour_ ? std::string("\1") + "\033[1m" + "\1" + ">" + "\1" + kReset + "\1" + " "
                   : std::string("> ");
}

}  // namespace ktchat
