// vantrel-cli: renders, mixes, exports, inspects and plays timeline documents by running
// vantrel-engine (found next to this program) and speaking its protocol.
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/session.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace vantrel::cli;

// Needs args.command to be set, which parse_command_line does. A command added to the table in
// options.cpp also needs a branch here, or it ends with status 2. "help" has no branch because
// main answers it earlier.
int dispatch(const Arguments& args) {
    const std::string name = args.command->name;
    if (name == "info") return run_info(args);
    if (name == "frame") return run_frame(args);
    if (name == "audio") return run_audio(args);
    if (name == "export") return run_export(args);
    if (name == "new") return run_new(args);
    if (name == "show") return run_show(args);
    if (name == "check") return run_check(args);
    if (name == "play") return run_play(args);
    return 2;
}

// Starts after the program and command names. A "--" ends the search, so a file called "-h" can
// still be named after it.
bool asks_for_help(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Help shown because the command is missing goes to standard error with status 2; help that
    // was asked for goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(program_help().c_str(), stderr);
        return 2;
    }
    const std::string first = argv[1];
    if (first == "-h" || first == "--help") {
        std::fputs(program_help().c_str(), stdout);
        return 0;
    }
    if (first == "--version" || first == "-V" || first == "version") return run_version();
    const CommandSpec* command = find_command(first);
    if (!command) {
        std::fprintf(stderr, "vantrel-cli: unknown command '%s'\n\n%s", first.c_str(), program_help().c_str());
        return 2;
    }
    // Comes before parsing so that "export --help" works without the document that the parser
    // would insist on.
    if (asks_for_help(argc, argv)) {
        std::fputs(command_help(*command).c_str(), stdout);
        return 0;
    }
    if (first == "help") {
        if (argc == 2) {
            std::fputs(program_help().c_str(), stdout);
            return 0;
        }
        const CommandSpec* topic = find_command(argv[2]);
        if (!topic || argc > 3) {
            std::fprintf(stderr, "vantrel-cli help: unknown command '%s'\n", argv[2]);
            return 2;
        }
        std::fputs(command_help(*topic).c_str(), stdout);
        return 0;
    }
    try {
        const Arguments args = parse_command_line(*command, argc, argv, 2);
        av_log_set_level(args.has("verbose") ? AV_LOG_INFO : AV_LOG_ERROR);
        return dispatch(args);
    } catch (const UsageError& e) {
        // UsageError derives from std::runtime_error, so its handler has to stay ahead of the
        // general one to give status 2 instead of 1.
        std::fprintf(stderr, "vantrel-cli %s: %s\n(see 'vantrel-cli help %s')\n", command->name, e.what(), command->name);
        return 2;
    } catch (const std::exception& e) {
        // An interruption surfaces as an ordinary exception, so the signal is checked before the
        // message is printed. The status follows the shell convention: SIGINT, number 2, gives
        // 130.
        if (const int sig = interrupted_by()) {
            std::fprintf(stderr, "vantrel-cli %s: interrupted\n", command->name);
            return 128 + sig;
        }
        std::fprintf(stderr, "vantrel-cli %s: %s\n", command->name, e.what());
        return 1;
    }
}
