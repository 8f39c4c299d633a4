#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {

// A mistake in how the command was called: printed with the command's usage, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One option a command accepts. `name` is the long form without dashes ("frame" for
// --frame); `short_name` is the one-letter form ('o' for -o) or 0.
struct OptionSpec {
    const char* name;
    char short_name;
    const char* value;  // name of the value in help texts, nullptr for a switch
    const char* help;
};

struct CommandSpec {
    const char* name;
    const char* arguments;  // positional arguments in the synopsis, e.g. "DOC.json"
    const char* summary;
    std::vector<OptionSpec> options;
    int min_positional = 0;
    int max_positional = 0;  // -1: any number
    const char* details = "";
};

// The commands in the order `--help` lists them.
const std::vector<CommandSpec>& commands();
const CommandSpec* find_command(const std::string& name);

// The parsed command line of one command.
class Arguments {
public:
    const CommandSpec* command = nullptr;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The value of a valued option; throws a UsageError naming it when it is missing.
    const std::string& get(const std::string& name) const;
    std::string get_or(const std::string& name, const std::string& fallback) const;
    // Whole numbers, numbers and sizes like "2M" or "500k", with usage errors that name the
    // option as it was typed.
    long long integer(const std::string& name) const;
    double number(const std::string& name) const;
    long long bitrate(const std::string& name) const;
    // The option as the user typed it ("-o", "--output"), for messages.
    std::string typed(const std::string& name) const;

    void set(const std::string& name, const std::string& value, const std::string& typed);

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> typed_;
};

// Parses argv[first..argc) for `command`. Throws UsageError for an unknown option, an
// option the command does not use, a missing value or a wrong number of arguments.
Arguments parse_command_line(const CommandSpec& command, int argc, char** argv, int first);

// The usage text of one command, and of the whole program.
std::string command_help(const CommandSpec& command);
std::string program_help();

}  // namespace vantrel::cli
