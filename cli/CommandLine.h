// The command line of the programs: GNU-style options read with getopt_long, problems said
// in one line with a hint to --help, and the exit codes they share.
#ifndef KTSDK_CLI_COMMANDLINE_H
#define KTSDK_CLI_COMMANDLINE_H

#include <functional>
#include <string>
#include <vector>

namespace ktcli {

// Exit codes, so that a script can tell why a program ended. Each program's --help lists
// the ones it uses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;       // a step failed at run time
constexpr int kExitUsage = 2;         // bad command line or unreadable input file
constexpr int kExitUnreachable = 3;   // the server could not be reached
constexpr int kExitLoginRefused = 4;  // the server refused the user name or password
constexpr int kExitServerGone = 5;    // the server shut down or the connection to it broke

struct Option {
    const char* name;  // the long name, without the dashes
    bool takesValue;
    int id;  // handed to the handler
};

struct Program {
    const char* name;
    const char* version;
    std::string help;  // what --help prints, exit codes included
    std::vector<Option> options;
};

// Called for each option in command-line order; value is null for an option without one.
// Returns what is wrong with the value, or an empty string.
using OptionHandler = std::function<std::string(int id, const char* value)>;

// Reads argv. --help (-h) and --version are answered here. Returns -1 when the program
// should go on, with the remaining arguments in *operands; otherwise the code main should
// exit with: kExitOk after --help or --version, kExitUsage after a problem, which has been
// reported as "NAME: problem" and a hint to try --help.
int parseCommandLine(int argc, char** argv, const Program& program, const OptionHandler& handle,
                     std::vector<std::string>* operands);

// Reports a problem found after parsing the same way; returns kExitUsage.
int usageError(const Program& program, const std::string& problem);

// A whole decimal number within [min, max].
bool parseNumber(const char* text, long min, long max, long* out);

}  // namespace ktcli

#endif
