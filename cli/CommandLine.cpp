#include "CommandLine.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ktcli {

namespace {

// getopt_long's values for the long options: above any character, so that a value never
// reads as a short option.
constexpr int kFirstLong = 256;

std::string dashed(const char* name) {
    return std::string("--") + name;
}

// The option name in an argument such as "--name=value".
std::string nameOf(const char* arg) {
    std::string name = arg != nullptr ? arg : "";
    const size_t equals = name.find('=');
    return equals == std::string::npos ? name : name.substr(0, equals);
}

// getopt_long takes any unambiguous prefix of a long name; an ambiguous one is refused
// with the same answer as an unknown one, so say which it was.
std::string unknownOption(const std::vector<option>& table, const std::string& arg) {
    if (arg.compare(0, 2, "--") == 0 && arg.size() > 2) {
        const std::string prefix = arg.substr(2);
        std::string candidates;
        int matches = 0;
        for (const option& o : table) {
            if (o.name != nullptr && std::strncmp(o.name, prefix.c_str(), prefix.size()) == 0) {
                candidates += (matches++ == 0 ? "" : ", ") + dashed(o.name);
            }
        }
        if (matches > 1) {
            return "option '" + arg + "' is ambiguous (" + candidates + ")";
        }
    }
    return "unknown option '" + arg + "'";
}

}  // namespace

int usageError(const Program& program, const std::string& problem) {
    std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", program.name, problem.c_str(), program.name);
    std::fflush(stderr);
    return kExitUsage;
}

int parseCommandLine(int argc, char** argv, const Program& program, const OptionHandler& handle,
                     std::vector<std::string>* operands) {
    const int help = kFirstLong + static_cast<int>(program.options.size());
    const int version = help + 1;
    std::vector<option> table;
    for (size_t i = 0; i < program.options.size(); ++i) {
        const Option& o = program.options[i];
        table.push_back({o.name, o.takesValue ? required_argument : no_argument, nullptr,
                         kFirstLong + static_cast<int>(i)});
    }
    table.push_back({"help", no_argument, nullptr, help});
    table.push_back({"version", no_argument, nullptr, version});
    std::vector<option> terminated = table;
    terminated.push_back({nullptr, 0, nullptr, 0});

    // The leading ':' has getopt_long tell a missing value from an unknown option; its
    // own messages are off, ours say the same in the programs' words.
    opterr = 0;
    optind = 0;  // glibc: start afresh
    for (;;) {
        const int c = getopt_long(argc, argv, ":h", terminated.data(), nullptr);
        if (c == -1) {
            break;
        }
        const char* current = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == 'h' || c == help) {
            std::fputs(program.help.c_str(), stdout);
            return kExitOk;
        }
        if (c == version) {
            std::printf("%s (KtSdk) %s\n", program.name, program.version);
            return kExitOk;
        }
        if (c == ':') {
            return usageError(program, "option '" + nameOf(current) + "' needs a value");
        }
        if (c == '?') {
            if (optopt >= kFirstLong) {
                return usageError(program, "option '" + nameOf(current) + "' takes no value");
            }
            if (optopt != 0) {
                return usageError(
                    program, std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            }
            return usageError(program, unknownOption(table, nameOf(current)));
        }
        const Option& o = program.options[static_cast<size_t>(c - kFirstLong)];
        const std::string problem = handle(o.id, o.takesValue ? optarg : nullptr);
        if (!problem.empty()) {
            return usageError(program, problem);
        }
    }
    if (operands != nullptr) {
        operands->assign(argv + optind, argv + argc);
    }
    return -1;
}

bool parseNumber(const char* text, long min, long max, long* out) {
    // Digits only: strtol alone would take leading blanks and a sign.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace ktcli
