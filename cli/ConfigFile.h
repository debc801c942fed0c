// A configuration file for a program's long options, so that a file and the command line
// say the same things in the same words:
//
//   # ktserver's configuration
//   port = 7000
//   accounts = /etc/ktserver/accounts
//   tls-only = yes
//
// One NAME = VALUE a line; blank lines and lines starting with '#' are skipped, and the
// blanks around NAME and VALUE are not part of them (a VALUE is taken as it stands
// otherwise: '#' and ':' are a password's characters like any other). NAME is an
// option's whole long name, without its dashes. An option that takes no value on the
// command line takes yes, true or on (given) or no, false or off (left out). A NAME may
// come again where the option may.
#ifndef KTSDK_CLI_CONFIGFILE_H
#define KTSDK_CLI_CONFIGFILE_H

#include <set>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace ktcli {

struct Setting {
    int id = 0;             // the option's id in the program's table
    std::string value;      // its value; empty for an option without one
    bool hasValue = false;  // whether the option takes a value
    std::string where;      // "FILE:LINE", for messages
};

// Reads path's settings in the order written. False, with "FILE:LINE: problem" (or why
// the file cannot be read) in *error, at the first line it cannot take: an unknown name,
// one of `refused` (options that make no sense in a file), a missing value.
bool readConfigFile(const std::string& path, const Program& program,
                    const std::set<std::string>& refused, std::vector<Setting>* settings,
                    std::string* error);

}  // namespace ktcli

#endif
