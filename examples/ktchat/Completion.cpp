#include "Completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace ktchat {

namespace {

// The longest prefix all candidates share.
std::string commonPrefix(const std::vector<std::string>& candidates) {
    std::string prefix = candidates.front();
    for (const std::string& c : candidates) {
        size_t n = 0;
        while (n < prefix.size() && n < c.size() && prefix[n] == c[n]) {
            ++n;
        }
        prefix.resize(n);
    }
    return prefix;
}

// Candidates are whole words that start with word; a word that ends in '/' (a directory)
// is not finished by a space.
Completion choose(const std::string& word, std::vector<std::string> candidates) {
    Completion out;
    candidates.erase(
        std::remove_if(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return c.compare(0, word.size(), word) != 0; }),
        candidates.end());
    if (candidates.empty()) {
        return out;
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() == 1) {
        const std::string& only = candidates.front();
        out.insert = only.substr(word.size()) + (only.back() == '/' ? "" : " ");
        return out;
    }
    out.insert = commonPrefix(candidates).substr(word.size());
    if (out.insert.empty()) {
        out.choices = std::move(candidates);
    }
    return out;
}

// Entries of the directory part of word whose names start with its last part, as words
// (the directory part kept); directories end in '/'. Hidden entries only when asked for.
std::vector<std::string> files(const std::string& word) {
    const size_t slash = word.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (name[0] == '.' && base.empty()) ||
            name.compare(0, base.size(), base) != 0) {
            continue;
        }
        struct stat st;
        const bool isDir = ::stat((dir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(dir + name + (isDir ? "/" : ""));
    }
    ::closedir(d);
    return out;
}

}  // namespace

Completion complete(const std::string& beforeCursor, const CompletionWords& words) {
    const size_t lead = beforeCursor.find_first_not_of(' ');
    const size_t space = beforeCursor.rfind(' ');
    const std::string word =
        space == std::string::npos ? beforeCursor : beforeCursor.substr(space + 1);
    const bool firstWord = lead == std::string::npos || space == std::string::npos || space < lead;
    if (firstWord && word.compare(0, 1, "/") == 0 && word.compare(0, 2, "//") != 0) {
        return choose(word, words.commands);
    }
    const std::string command =
        lead == std::string::npos ? std::string()
                                  : beforeCursor.substr(lead, beforeCursor.find(' ', lead) - lead);
    if (command == "/send") {
        // A file name may hold spaces; only the part after the last one is completed.
        return choose(word, files(word));
    }
    if (command == "/list" || command == "/help" || command == "/quit") {
        return Completion();
    }
    return choose(word, std::vector<std::string>(words.names.begin(), words.names.end()));
}

}  // namespace ktchat
