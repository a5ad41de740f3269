// Every option of the command line as one table: its name, the commands
// that take it, its value's name, its help, and how its text becomes a value
// of the record. The parser's definition, the help, the typo and repetition
// checks (and so the manual page's test and the shell completion, which read
// the help) all come from these rows, so that none of them can miss one.
// Pure: no parser here, only texts and records.
#pragma once

#include "main/commands.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The commands an option belongs to, as a set of bits.
enum class Command : uint8_t { receiver = 1, sender = 2, analyze = 4 };
using Commands = uint8_t;

constexpr Commands operator|(Command a, Command b)
{
    return static_cast<Commands>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr bool takes(Commands commands, Command command)
{
    return (commands & static_cast<uint8_t>(command)) != 0;
}

// Where the values of one command line land: the record of the command
// chosen (the others stay as they were made).
struct CommandRecords {
    Command command = Command::receiver;
    SenderArgs sender;
    ReceiverCommand receiver;
    AnalyzeCommand analyze;

    // The figures' options are the receiver's (headless) and analyze's alike.
    AnalysisArgs& analysis() { return command == Command::analyze ? analyze.analysis : receiver.analysis; }
};

// Puts the value of text into records, or says why text is no such value.
// A flag's text is empty.
using StoreValue = std::optional<std::string> (*)(std::string_view text, CommandRecords& records);

enum class Presence { optional, required };

struct OptionRow {
    std::string_view name;        // "--fps"; a positional argument's name is its value name ("FILE")
    Commands commands;
    std::string_view value_name;  // upper case; empty for a flag, which takes no value
    std::string_view help;
    StoreValue store;
    Presence presence = Presence::optional;
    std::string_view default_text = {};  // what help shows; the record starts with that value
    std::string_view needs = {};         // an option without which this one means nothing
    std::string_view excludes = {};      // an option this one cannot be given with
    std::string_view heading = {};       // the help's heading above it; empty: "Options"
};

// In the order help lists them, per command.
std::span<const OptionRow> option_rows();

bool is_positional(const OptionRow& row);

// The record-building step after every value was stored: what only the
// whole command line tells (defaults that depend on another option, parts
// that need two options). given says whether an option was typed; the
// refusal names the options, as the user typed them.
std::optional<std::string> complete_records(CommandRecords& records,
                                            const std::function<bool(std::string_view name)>& given);
