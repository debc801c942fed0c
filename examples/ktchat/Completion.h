// What Tab completes on ktchat's edit line: a command at the start of the line, a
// participant's name after /add, /remove or anywhere in a message, a file name after
// /send. Free of the terminal, so it is tested on its own.
#ifndef KTCHAT_COMPLETION_H
#define KTCHAT_COMPLETION_H

#include <set>
#include <string>
#include <vector>

namespace ktchat {

struct Completion {
    // Text to insert at the cursor (the rest of the word, and a space once it is whole).
    std::string insert;
    // When several words fit and nothing more can be inserted: what they are, sorted.
    std::vector<std::string> choices;
};

struct CompletionWords {
    std::vector<std::string> commands;  // "/add", "/list", ...
    std::set<std::string> names;        // participants and others seen
};

// Completes the word that ends at the cursor; beforeCursor is the line up to it.
Completion complete(const std::string& beforeCursor, const CompletionWords& words);

}  // namespace ktchat

#endif
