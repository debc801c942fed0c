/*
 * Turns a text file of NAME = VALUE lines into settings, checked against the same option table the
 * command line uses. Each line is trimmed, split, looked up by its exact name, and then refused,
 * dropped or appended. Settings are added behind whatever the caller's vector holds, and those
 * read before a bad line stay there, so the result is complete only when true comes back.
 */
#include "ConfigFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ktcli {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    // For " a b " first is 1 and the last non-blank is at 3, so 3 characters are kept, the inner
    // blank among them.
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

bool readConfigFile(const std::string& path, const Program& program,
                    const std::set<std::string>& refused, std::vector<Setting>* settings,
                    std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline removes only the newline; the '\r' of a CRLF file would otherwise end up in the
        // value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = path + ":" + std::to_string(number);
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "name = a=b" gives
        // "a=b".
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            *error = where + ": expected NAME = VALUE";
            return false;
        }
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        const Option* option = nullptr;
        for (const Option& o : program.options) {
            if (name == o.name) {
                option = &o;
            }
        }
        if (option == nullptr || refused.count(name) != 0) {
            *error = where + ": " +
                     (option == nullptr ? "unknown option '" + name + "'"
                                        : "'" + name + "' cannot be set in a configuration file");
            return false;
        }
        Setting setting;
        setting.id = option->id;
        setting.hasValue = option->takesValue;
        setting.where = where;
        if (option->takesValue) {
            if (value.empty()) {
                *error = where + ": " + name + " needs a value";
                return false;
            }
            // An explicit off adds no Setting, just as an option left off the command line never
            // reaches its handler.
            setting.value = value;
        } else if (value == "no" || value == "false" || value == "off") {
            continue;
        } else if (value != "yes" && value != "true" && value != "on") {
            *error = where + ": " + name + " must be yes or no";
            return false;
        }
        settings->push_back(setting);
    }
    return true;
}

}  // namespace ktcli
