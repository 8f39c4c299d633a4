/*
 * Defines the program's commands in one table, parses command lines against it and prints help
 * from the same entries. A caller looks up a CommandSpec with find_command, hands it to
 * parse_command_line and reads the resulting Arguments by long option name. Values are stored as
 * text and converted only when a typed getter is called, so a malformed number is reported at that
 * point and not during parsing. Mistakes in usage are thrown as UsageError.
 */
#include "cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vantrel::cli {

namespace {

// Options shared by several commands are defined once and copied into each command's list, so
// their spelling and help text stay the same everywhere. A nullptr in the third field makes a
// switch, which takes no value.
const OptionSpec kOutput{"output", 'o', "FILE", "write to FILE (- for standard output)"};
const OptionSpec kWidth{"width", 0, "W", "output width in pixels (alone, the height follows the aspect ratio)"};
const OptionSpec kHeight{"height", 0, "H", "output height in pixels (alone, the width follows the aspect ratio)"};
const OptionSpec kAlpha{"alpha", 0, nullptr, "keep transparency"};
const OptionSpec kRoot{"root", 0, "DIR", "resolve relative media paths from DIR (default: the document's folder)"};
const OptionSpec kYes{"yes", 'y', nullptr, "overwrite an existing output file without asking"};
const OptionSpec kNo{"no-overwrite", 'n', nullptr, "never overwrite an existing output file"};
const OptionSpec kVerbose{"verbose", 'v', nullptr, "show the engine's own log on standard error"};
const OptionSpec kHelp{"help", 'h', nullptr, "show this help"};
const OptionSpec kAudioCodec{"audio-codec", 0, "NAME", "audio encoder (e.g. aac, libopus, flac, libmp3lame, pcm_s16le)"};
const OptionSpec kAudioBitrate{"audio-bitrate", 0, "BITS", "audio bit rate, e.g. 192k"};

// Each entry gives name, positional synopsis, summary, options, the least and greatest number of
// positional arguments, and extra help text. The structs hold bare pointers, so the strings must
// outlive the table, as literals do. The order of options here is their order in the help text.
std::vector<CommandSpec> make_commands() {
    std::vector<CommandSpec> list;
    list.push_back({"info", "", "show the engine, its FFmpeg build and what it can read and write",
                    {{"json", 0, nullptr, "print the engine's whole report as JSON"}, kVerbose, kHelp}, 0, 0, ""});
    list.push_back({"frame", "DOC.json", "render one frame to an image file (.png, .jpg or .webp)",
                    {{"frame", 0, "N", "the frame to render (0 is the first)"}, kOutput, kWidth, kHeight, kAlpha, kRoot, kYes, kNo,
                     kVerbose, kHelp},
                    1, 1,
                    "The image format follows the extension of -o; with -o - a PNG goes to standard output.\n"
                    "--alpha keeps transparency (PNG and WebP; JPEG has no alpha channel).\n"});
    list.push_back({"audio", "DOC.json", "mix the timeline's sound into an audio file (.wav, .flac, .m4a, .mp3)",
                    {{"from", 0, "SAMPLE", "first sample (48000 per second; default 0)"},
                     {"count", 0, "N", "number of samples (default: to the end of the timeline)"}, kOutput, kAudioCodec,
                     kAudioBitrate, kRoot, kYes, kNo, kVerbose, kHelp},
                    1, 1,
                    "The format follows the extension of -o; with -o - a WAV file goes to standard output.\n"});
    list.push_back({"export", "DOC.json", "encode the whole timeline into a video or audio file",
                    {kOutput,
                     {"codec", 0, "NAME", "video encoder (h264 means libx264; default from the extension)"},
                     kAudioCodec,
                     {"bitrate", 0, "BITS", "video bit rate, e.g. 4M or 2500k (default 4M)"},
                     kAudioBitrate,
                     {"crf", 0, "Q", "constant quality instead of a bit rate (libx264, libx265, libvpx-vp9)"},
                     {"preset", 0, "NAME", "encoder preset (e.g. veryfast, medium, slow for libx264)"},
                     {"pix-fmt", 0, "FMT", "encoder pixel format (e.g. yuv420p, yuv444p)"},
                     {"format", 0, "EXT", "container when writing to standard output (default mp4)"},
                     {"progress", 0, "FILE", "write key=value progress blocks to FILE (- for standard output)"},
                     kWidth, kHeight, kAlpha, kRoot, kYes, kNo, kVerbose, kHelp},
                    1, 1,
                    "Defaults by extension: .mp4 .mov .mkv: H.264 (libx264) and AAC; .webm: VP9 and Opus;\n"
                    ".mkv with --alpha: FFV1 with PCM. .wav .flac .m4a .mp3 write the sound alone.\n"
                    "Ctrl-C stops the export and leaves the destination as it was.\n"});
    // The greatest count of -1 lifts the upper limit, while the 1 before it still requires at
    // least one file.
    list.push_back({"new", "FILES...", "make a timeline document that plays the files one after another",
                    {kOutput,
                     {"fps", 0, "RATE", "frame rate, e.g. 25, 29.97 or 30000/1001 (default: the first video's)"},
                     {"size", 0, "WxH", "picture size stored in the document (default: the first video's)"},
                     {"image-seconds", 0, "S", "how long each still image stays (default 5)"}, kYes, kNo, kHelp},
                    1, -1,
                    "Video and images go one after another on the main track, video with its sound;\n"
                    "audio-only files go one after another on an audio track from the start.\n"
                    "Media paths are stored relative to the document's folder.\n"});
    list.push_back({"show", "DOC.json", "list the tracks and clips of a document and what is wrong with it",
                    {kRoot, kVerbose, kHelp}, 1, 1, ""});
    list.push_back({"check", "DOC.json", "exit 0 when the document renders, 1 when it does not (for scripts)",
                    {{"quiet", 'q', nullptr, "print nothing"}, kRoot, kVerbose, kHelp}, 1, 1, ""});
    list.push_back({"play", "DOC.json", "play the timeline in a window with sound",
                    {{"from", 0, "FRAME", "frame to start from (default 0)"}, kWidth, kHeight, kRoot,
                     {"no-audio", 0, nullptr, "play without an audio device (the picture follows a clock)"}, kVerbose,
                     kHelp},
                    1, 1,
                    "Keys: space pauses and resumes, left and right arrows step one frame, Q or Esc quits.\n"});
    // This entry makes "help" appear in the list of commands and lets find_command accept it; main
    // produces the output itself.
    list.push_back({"help", "[COMMAND]", "show the help of a command", {kHelp}, 0, 1, ""});
    return list;
}

// The four spaces take the place of "-o, ", so the long names line up whether or not there is a
// short form.
std::string option_label(const OptionSpec& o) {
    std::string s = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    s += "--";
    s += o.name;
    if (o.value) {
        s += " ";
        s += o.value;
    }
    return s;
}

}  // namespace

const std::vector<CommandSpec>& commands() {
    // Built on the first call and never changed afterwards. Pointers into it, such as the one
    // find_command returns and Arguments keeps, therefore stay valid while the program runs.
    static const std::vector<CommandSpec> list = make_commands();
    return list;
}

// Names must match exactly, including case: "exp" does not find "export". Returns nullptr when
// there is no such command.
const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// The returned reference points into the stored values, so it lasts no longer than this object and
// changes if the option is set again. A switch that was given yields an empty string.
const std::string& Arguments::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        // Looks up the option's short form for the message: a missing "output" is reported as -o,
        // a missing "fps" as --fps.
        for (const OptionSpec& o : command->options) {
            if (name == o.name) {
                throw UsageError(std::string("missing option ") +
                                 (o.short_name ? std::string("-") + o.short_name : "--" + name));
            }
        }
        throw UsageError("missing option --" + name);
    }
    return it->second;
}

// Returns a copy, so a temporary passed as the fallback is no danger to the caller.
std::string Arguments::get_or(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::string Arguments::typed(const std::string& name) const {
    auto it = typed_.find(name);
    // An option that was not given has no typed form, so the long name stands in for it.
    return it == typed_.end() ? "--" + name : it->second;
}

// Fills both maps under the same long name, so "-o" and "--output" end up as one entry and
// messages can still show the spelling used.
void Arguments::set(const std::string& name, const std::string& value, const std::string& typed) {
    values_[name] = value;
    typed_[name] = typed;
}

long long Arguments::integer(const std::string& name) const {
    const std::string& text = get(name);
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be used up: "12x" stops at the x and is refused. An empty text also
    // leaves end at the terminator, so it needs its own test. Negative numbers pass, which leaves
    // range checks to the caller.
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw UsageError(typed(name) + " needs a whole number, not '" + text + "'");
    }
    return v;
}

double Arguments::number(const std::string& name) const {
    const std::string& text = get(name);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The finite test refuses "inf" and "nan", as well as "1e400", which overflows to infinity.
    if (text.empty() || *end != '\0' || !std::isfinite(v)) {
        throw UsageError(typed(name) + " needs a number, not '" + text + "'");
    }
    return v;
}

// Reads a decimal number and multiplies it by the suffix: "2.5M" gives 2.5 * 1000000 = 2500000.
// The steps are powers of 1000, not 1024.
long long Arguments::bitrate(const std::string& name) const {
    const std::string& text = get(name);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    double scale = 1;
    std::string suffix = end ? end : "";
    if (suffix == "k" || suffix == "K") {
        scale = 1e3;
    } else if (suffix == "M" || suffix == "m") {
        scale = 1e6;
    } else if (suffix == "G" || suffix == "g") {
        scale = 1e9;
    } else if (!suffix.empty()) {
        // Zero marks a suffix that is not known, such as the "MB" of "4MB", and is turned into the
        // usage error below.
        scale = 0;
    }
    const double bits = v * scale;
    // When end has not moved there were no digits, as in a bare "k". The upper bound of 9e18 lies
    // just under the largest long long, about 9.22e18, so the rounding cannot overflow.
    if (text.empty() || end == text.c_str() || scale == 0 || !std::isfinite(bits) || bits <= 0 || bits > 9e18) {
        throw UsageError(typed(name) + " needs a bit rate such as 4000000, 4M or 500k, not '" + text + "'");
    }
    return std::llround(bits);
}

// Walks the arguments once, sorting them into positionals and options of this command, and checks
// the counts at the end because options and files may be mixed in any order. The result keeps a
// pointer to command, which must outlive it.
Arguments parse_command_line(const CommandSpec& command, int argc, char** argv, int first) {
    Arguments a;
    a.command = &command;
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is a positional, since it stands for standard output or a file argument and
        // not for an option. After "--" everything lands here, even a second "--". Past this test
        // arg has at least two characters, so arg[1] can be read below.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            a.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name;
        std::string value;
        bool has_value = false;
        const OptionSpec* option = nullptr;
        std::string typed = arg;
        if (arg[1] == '-') {
            name = arg.substr(2);
            // Splits at the first equals sign only. For "--size=1920x1080" the sign is at index 4
            // of the name, so the value is "1920x1080", the name "size", and typed the first 4 + 2
            // characters, "--size". With "--output=a=b" the value is "a=b".
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                typed = arg.substr(0, eq + 2);
                has_value = true;
            }
            for (const OptionSpec& o : command.options) {
                if (name == o.name) option = &o;
            }
        } else if (arg.size() == 2) {
            // Only exactly one letter after the dash is accepted, so joined forms such as "-yv" or
            // "-ofile" match nothing and are reported as unknown. Options without a short form
            // hold 0, which no typed letter equals.
            for (const OptionSpec& o : command.options) {
                if (o.short_name == arg[1]) option = &o;
            }
        }
        if (!option) {
            // Tell an option another command uses apart from one that does not exist.
            for (const CommandSpec& other : commands()) {
                for (const OptionSpec& o : other.options) {
                    // Uses the same matching rules as above: "frame --crf 20" is told that --crf
                    // does not apply to frame, since only export has it.
                    const bool same = arg[1] == '-' ? name == o.name : (arg.size() == 2 && o.short_name == arg[1]);
                    if (same) throw UsageError("option " + typed + " does not apply to " + command.name);
                }
            }
            throw UsageError("unknown option " + typed);
        }
        // A switch is stored with an empty value, and its presence is what has() reports. Giving
        // it twice is harmless, unlike an option with a value, which is refused below.
        if (!option->value) {
            if (has_value) throw UsageError("option " + typed + " takes no value");
            a.set(option->name, "", typed);
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) throw UsageError("option " + typed + " needs a value (" + option->value + ")");
            // The next argument is taken whatever it looks like, so "-o -" and negative numbers
            // work. Advancing i keeps it from being parsed again as an argument of its own.
            value = argv[++i];
        }
        if (a.has(option->name)) throw UsageError("option " + typed + " is given twice");
        a.set(option->name, value, typed);
    }
    const int n = static_cast<int>(a.positional.size());
    if (n < command.min_positional) {
        throw UsageError(std::string("missing ") + (command.arguments[0] ? command.arguments : "argument"));
    }
    if (command.max_positional >= 0 && n > command.max_positional) {
        // The index equals the permitted count, so it picks the first argument too many: with a
        // limit of 1 and "a.json b.json", the message names b.json.
        throw UsageError("unexpected argument '" + a.positional[static_cast<std::size_t>(command.max_positional)] + "'");
    }
    if (a.has("yes") && a.has("no-overwrite")) throw UsageError("-y and -n cannot be used together");
    return a;
}

std::string command_help(const CommandSpec& command) {
    std::ostringstream out;
    out << "usage: vantrel-cli " << command.name;
    if (command.arguments[0]) out << " " << command.arguments;
    // Every command takes --help, so a list of one option holds nothing else and "[options]" is
    // left out, as for the help command.
    out << (command.options.size() > 1 ? " [options]" : "") << "\n\n" << command.summary << "\n";
    if (command.details[0]) out << "\n" << command.details;
    out << "\noptions:\n";
    for (const OptionSpec& o : command.options) {
        std::string label = option_label(o);
        // Pads short labels so the help texts form a column. "-o, --output FILE" has 17 characters
        // and gets 9 spaces; a label longer than 26 is kept whole and pushes its text to the
        // right.
        if (label.size() < 26) label.resize(26, ' ');
        out << "  " << label << " " << o.help << "\n";
    }
    return out.str();
}

std::string program_help() {
    std::ostringstream out;
    out << "usage: vantrel-cli COMMAND [options]\n\n"
           "Renders, mixes, exports and plays timeline documents with vantrel-engine (found next to\n"
           "this program).\n\ncommands:\n";
    for (const CommandSpec& c : commands()) {
        std::string label = c.name;
        // Unlike the option labels, this also cuts: a command name over 8 characters would lose
        // its end, and one of exactly 8 would touch its summary. The longest now is "export", with
        // 6.
        label.resize(8, ' ');
        out << "  " << label << c.summary << "\n";
    }
    out << "\n'vantrel-cli help COMMAND' or 'vantrel-cli COMMAND --help' shows a command's options;\n"
           "'vantrel-cli --version' shows the versions.\n";
    return out.str();
}

}  // namespace vantrel::cli
