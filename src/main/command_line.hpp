// The command line of yux: two roles, their options, help and version.
#pragma once

#include "main/commands.hpp"
#include "common/version.hpp"

#include <string>
#include <variant>

// What the process does instead of running a role: print out (standard
// output) and err (standard error), then end with status.
struct ExitRequest {
    int status = 0;
    std::string out;
    std::string err;
};

using CommandLine = std::variant<SenderArgs, ReceiverCommand, AnalyzeCommand, ExitRequest>;

// The settings of the role argv asks for, or the help,
// version or error text to print and the exit status (0 for help and
// version, 2 for every rejected command line).
CommandLine parse_command_line(int argc, const char* const* argv);
