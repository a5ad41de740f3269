#include "main/command_line.hpp"

#include "main/option_table.hpp"
#include "main/output_paths.hpp"
#include "main/sender_values.hpp"
#include "main/source_address.hpp"

#include "sender/table_source.hpp"

#include "common/errors.hpp"
#include "common/read_text_file.hpp"
#include "common/socket_address.hpp"
#include "common/text_checks.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace {

const char* const HELP_HINT = "For more information, try '--help'.\n";
const char* const NOT_UTF8 = "invalid UTF-8 was detected in one or more arguments";

// A refusal found while the values are stored, or after: its message, and
// it is shown with the usage of the command it concerns.
struct CommandLineError {
    std::string message;
};

std::string usage_of(const CLI::App& app, const std::string& name)
{
    return CLI::Formatter().make_usage(&app, name);
}

// "error: ..." then the usage line of the command it concerns
// and a hint to ask for help.
std::string error_text(const std::string& message, const std::string& usage)
{
    return "error: " + message + "\n\n" + usage + "\n" + HELP_HINT;
}

// The file name of the program's path, as usage lines show it.
std::string program_name(const char* path)
{
    const std::string_view text = path == nullptr ? "" : path;
    const std::string_view name = text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
    return name.empty() ? "yux" : std::string(name);
}

// " (did you mean 'x'?)" for the candidate nearest to word, if
// one is near enough to be a slip of the keyboard; else "".
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates)
{
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    // Short words such as -h are too close to every other short word.
    if (best.size() >= 4 && best_distance <= std::max<size_t>(1, best.size() / 3)) {
        return " (did you mean '" + best + "'?)";
    }
    // A word cut short, such as --script for --script-frame-table.
    std::vector<std::string> longer;
    for (const std::string& candidate : candidates) {
        if (word.size() >= 4 && candidate.starts_with(word)) {
            longer.push_back(candidate);
        }
    }
    return longer.size() == 1 ? " (did you mean '" + longer.front() + "'?)" : "";
}

// "-x", "--xyz" or "--xyz=v"; not "-", "-1" or "-.5", which are values.
bool looks_like_option(std::string_view arg)
{
    return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

// A flag's value, given after "=", is refused: "--binary-units=false" must
// not read as the flag given.
CLI::Validator no_value()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return text.empty() ? std::string() : "unexpected value '" + text + "': a flag takes no value";
        },
        "", "");
}

// Help as the parser writes it, but a flag shows its bare name: the "{}"
// that makes its value refusable is no part of what the user types.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override
    {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        for (size_t at = name.find("{}"); at != std::string::npos; at = name.find("{}")) {
            name.erase(at, 2);
        }
        return name;
    }
};

struct Subcommand {
    Command command;
    const char* name;
    const char* description;
};

constexpr Subcommand SUBCOMMANDS[] = {
    {Command::receiver, "receiver", "Wait for a stream"},
    {Command::sender, "sender", "Start a stream towards an already running receiver"},
    {Command::analyze, "analyze",
     "Sum up a recorded receiver output: summaries, freezes, the buffer it needed and a verdict"},
};

// The command definition made from the option table, and where its values land.
struct Definition {
    CLI::App app{"Simulate video streams", "yux"};
    CLI::App* help = nullptr;
    std::vector<std::string> help_topics;
    CommandRecords records;
    struct Entry {
        Command command;
        CLI::App* app;
        const OptionRow* row;
        CLI::Option* option;
    };
    std::vector<Entry> entries;
    std::deque<std::string> flag_texts;  // where the parser puts a flag's (refused) value

    CLI::App* app_of(Command command) const
    {
        for (const Entry& entry : entries) {
            if (entry.command == command) {
                return entry.app;
            }
        }
        return nullptr;
    }
};

CLI::Option* add_row(Definition& d, Command command, CLI::App* sub, const OptionRow& row)
{
    const std::string name(row.name);
    CLI::Option* option = nullptr;
    if (row.value_name.empty()) {
        option = sub->add_flag(name + "{}", d.flag_texts.emplace_back(), std::string(row.help))->check(no_value());
    } else {
        // The value is checked and stored as it is parsed: a refusal names
        // the option and says what was expected.
        option = sub->add_option_function<std::string>(
                        name,
                        [&d, &row, command, name](const std::string& text) {
                            if (!is_valid_utf8(text)) {
                                throw CommandLineError{NOT_UTF8};
                            }
                            d.records.command = command;
                            if (auto refused = row.store(text, d.records)) {
                                throw CLI::ValidationError(name, *refused);
                            }
                        },
                        std::string(row.help))
                     ->type_name(is_positional(row) ? "" : std::string(row.value_name))
                     ->expected(1);
    }
    // Every repetition is counted, and refused by name once the line is read.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (row.presence == Presence::required) {
        option->required();
    }
    if (!row.default_text.empty()) {
        option->default_str(std::string(row.default_text));
    }
    if (!row.heading.empty()) {
        option->group(std::string(row.heading));
    }
    return option;
}

void define(Definition& d)
{
    d.app.formatter(std::make_shared<HelpFormatter>());
    d.app.set_version_flag("-V,--version", std::string("yux ") + YUX_VERSION);
    d.app.require_subcommand(1);
    // Unknown words are kept, to be named with the nearest known one.
    d.app.allow_extras();
    for (const Subcommand& subcommand : SUBCOMMANDS) {
        CLI::App* sub = d.app.add_subcommand(subcommand.name, subcommand.description);
        sub->allow_extras();
        for (const OptionRow& row : option_rows()) {
            if (takes(row.commands, subcommand.command)) {
                d.entries.push_back({subcommand.command, sub, &row, add_row(d, subcommand.command, sub, row)});
            }
        }
        for (const Definition::Entry& entry : d.entries) {
            if (entry.app != sub) {
                continue;
            }
            if (!entry.row->needs.empty()) {
                if (CLI::Option* needed = sub->get_option_no_throw(std::string(entry.row->needs))) {
                    entry.option->needs(needed);
                }
            }
            if (!entry.row->excludes.empty()) {
                if (CLI::Option* excluded = sub->get_option_no_throw(std::string(entry.row->excludes))) {
                    entry.option->excludes(excluded);
                }
            }
        }
    }
    d.help = d.app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    d.help->add_option("COMMAND", d.help_topics, "The subcommand whose help to print")->type_name("");
}

std::string top_level_help(const Definition& d)
{
    return d.app.get_formatter()->make_help(&d.app, d.app.get_name(), CLI::AppFormatMode::Normal);
}

// The subcommand the parser got to, if any.
const CLI::App* selected(const Definition& d)
{
    for (const CLI::App* sub : d.app.get_subcommands({})) {
        if (sub->parsed()) {
            return sub;
        }
    }
    return nullptr;
}

std::string selected_usage(const Definition& d)
{
    const CLI::App* sub = selected(d);
    return sub == nullptr ? usage_of(d.app, d.app.get_name())
                          : usage_of(*sub, d.app.get_name() + " " + sub->get_name());
}

std::vector<std::string> subcommand_names(const Definition& d)
{
    std::vector<std::string> names;
    for (const CLI::App* sub : d.app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::string unknown_subcommand(const Definition& d, const std::string& word)
{
    return "unknown subcommand '" + word + "'" + suggestion(word, subcommand_names(d));
}

// Every name of a command's options ("--fps", "-h").
std::vector<std::string> option_names(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

// The words the parser kept aside, named: an unknown subcommand or option
// (with the nearest valid word when there is one), a word too many.
std::optional<std::string> unknown_word(const Definition& d)
{
    const std::string program = d.app.get_name();
    const CLI::App* sub = selected(d);
    for (const std::string& word : d.app.remaining()) {
        if (!is_valid_utf8(word)) {
            return NOT_UTF8;
        }
    }
    if (sub != nullptr) {
        for (const std::string& word : sub->remaining()) {
            if (!is_valid_utf8(word)) {
                return NOT_UTF8;
            }
        }
    }
    for (const std::string& word : d.app.remaining()) {
        if (!looks_like_option(word)) {
            if (sub == nullptr) {
                return unknown_subcommand(d, word);
            }
            continue;
        }
        const std::string name = word.substr(0, word.find('='));
        for (const Subcommand& subcommand : SUBCOMMANDS) {
            const auto names = option_names(*d.app_of(subcommand.command));
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                return "unknown option '" + name + "' before the subcommand (did you mean '" + program + " " +
                       subcommand.name + " " + name + " ...'?)";
            }
        }
        return "unknown option '" + name + "'" + suggestion(name, option_names(d.app));
    }
    if (sub == nullptr || sub == d.help) {
        return std::nullopt;
    }
    std::vector<std::string> extra;
    for (const std::string& word : sub->remaining()) {
        if (looks_like_option(word)) {
            const std::string name = word.substr(0, word.find('='));
            return "unknown option '" + name + "'" + suggestion(name, option_names(*sub));
        }
        extra.push_back(word);
    }
    if (!extra.empty()) {
        std::string words;
        for (const std::string& word : extra) {
            words += (words.empty() ? "'" : ", '") + word + "'";
        }
        return (extra.size() == 1 ? "unexpected argument " : "unexpected arguments ") + words;
    }
    return std::nullopt;
}

// An option typed more than once, in the order of the table.
std::optional<std::string> repeated_option(const Definition& d)
{
    const CLI::App* sub = selected(d);
    for (const Definition::Entry& entry : d.entries) {
        if (entry.app != sub || is_positional(*entry.row)) {
            continue;
        }
        const size_t times = entry.option->count();
        if (times > 1) {
            const std::string how_often = times == 2 ? "twice" : std::to_string(times) + " times";
            return "'" + std::string(entry.row->name) + "' was given " + how_often + "; give each option once";
        }
    }
    return std::nullopt;
}

ExitRequest help_request(const Definition& d)
{
    if (d.help_topics.empty()) {
        return {0, top_level_help(d), ""};
    }
    std::string out;
    for (const std::string& topic : d.help_topics) {
        const CLI::App* sub = nullptr;
        for (const CLI::App* candidate : d.app.get_subcommands({})) {
            if (candidate->get_name() == topic) {
                sub = candidate;
            }
        }
        if (sub == nullptr) {
            return {EXIT_USAGE, "",
                    error_text(unknown_subcommand(d, topic), usage_of(*d.help, d.app.get_name() + " help"))};
        }
        out += sub->get_formatter()->make_help(sub, d.app.get_name() + " " + topic, CLI::AppFormatMode::Normal);
    }
    return {0, out, ""};
}

// Where the allowed congestion controls are listed; read before the run.
const char* const ALLOWED_CONGESTION_PATH = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";

// What the machine would refuse of the sender's set-up, found before the
// table is built or the receiver reached: a congestion control the kernel
// does not allow, a source address that is not this machine's or whose port
// more than one connection would need, a JSON file that cannot be written.
std::optional<std::string> sender_setup_problem(const SenderArgs& args)
{
    if (!args.connection.congestion.empty()) {
        if (auto allowed = read_text_file(ALLOWED_CONGESTION_PATH)) {
            if (auto refused = congestion_problem(args.connection.congestion, *allowed)) {
                return *refused + " (" + ALLOWED_CONGESTION_PATH + ")";
            }
        }
    }
    if (const auto& bind = args.connection.bind) {
        if (bind->port != 0 && args.parallel > 1) {
            return "--bind " + socket_address_text(*bind) + " names a port, which only one connection can use: "
                   "--parallel " + std::to_string(args.parallel) + " needs a --bind address without a port";
        }
        if (auto refused = source_address_problem(*bind)) {
            return refused;
        }
    }
    if (args.json_path) {
        AnalysisArgs outputs;
        outputs.json_path = args.json_path;
        if (auto unwritable = output_path_unwritable(outputs)) {
            return unwritable;
        }
    }
    return std::nullopt;
}


// Flags carry no value to store: each typed one is stored once the line is read.
void store_flags(Definition& d, Command command)
{
    for (const Definition::Entry& entry : d.entries) {
        if (entry.command == command && entry.row->value_name.empty() && entry.option->count() > 0) {
            entry.row->store("", d.records);
        }
    }
}

// What the whole line shows, once every value is stored: the records'
// completion, and what the machine would refuse of the run.
std::optional<std::string> whole_line_problem(Definition& d, Command command)
{
    d.records.command = command;
    store_flags(d, command);
    const CLI::App* sub = d.app_of(command);
    if (auto refused = complete_records(d.records, [&](std::string_view name) {
            const CLI::Option* option = sub->get_option_no_throw(std::string(name));
            return option != nullptr && option->count() > 0;
        })) {
        return refused;
    }
    switch (command) {
    case Command::receiver:
        if (auto clash = output_path_clash(std::nullopt, d.records.receiver.analysis)) {
            return clash;
        }
        return output_path_unwritable(d.records.receiver.analysis);
    case Command::sender:
        if (auto refused = table_choice_problem(d.records.sender.frame_table)) {
            return refused;
        }
        return sender_setup_problem(d.records.sender);
    case Command::analyze:
        if (auto clash = output_path_clash(d.records.analyze.input_path, d.records.analyze.analysis)) {
            return clash;
        }
        return output_path_unwritable(d.records.analyze.analysis);
    }
    return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv)
{
    Definition d;
    define(d);
    d.app.name(program_name(argc > 0 ? argv[0] : nullptr));

    if (argc <= 1) {
        return ExitRequest{EXIT_USAGE, "", top_level_help(d)};
    }
    // The words the parser kept aside are named first: a typo explains the
    // errors it causes (a value taken for the positional, a missing option).
    const auto refusal = [&](const std::string& message) {
        std::string first = unknown_word(d).value_or(repeated_option(d).value_or(message));
        return ExitRequest{EXIT_USAGE, "", error_text(first, selected_usage(d))};
    };
    try {
        d.app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return ExitRequest{0, d.app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ExitRequest{0, d.app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion&) {
        return ExitRequest{0, std::string("yux ") + YUX_VERSION + "\n", ""};
    } catch (const CLI::ParseError& error) {
        return refusal(error.what());
    } catch (const CommandLineError& error) {
        return refusal(error.message);
    }
    if (const std::string refused = unknown_word(d).value_or(repeated_option(d).value_or("")); !refused.empty()) {
        return ExitRequest{EXIT_USAGE, "", error_text(refused, selected_usage(d))};
    }
    if (d.help->parsed()) {
        return help_request(d);
    }
    for (const Subcommand& subcommand : SUBCOMMANDS) {
        if (!d.app_of(subcommand.command)->parsed()) {
            continue;
        }
        if (auto refused = whole_line_problem(d, subcommand.command)) {
            return ExitRequest{EXIT_USAGE, "", error_text(*refused, selected_usage(d))};
        }
        switch (subcommand.command) {
        case Command::receiver:
            return std::move(d.records.receiver);
        case Command::sender:
            return std::move(d.records.sender);
        case Command::analyze:
            return std::move(d.records.analyze);
        }
    }
    // The parser requires a subcommand; this only guards the step above.
    return ExitRequest{EXIT_USAGE, "",
                       error_text("a subcommand is required but one was not provided", selected_usage(d))};
}
