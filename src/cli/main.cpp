// vantrel-cli: renders frames, audio and whole exports of a timeline document by running
// vantrel-engine (found next to this program) and speaking its protocol.
#include "cli/engine_client.h"
#include "cli/image_files.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vantrel::cli::Answer;
using vantrel::cli::EngineClient;

constexpr const char* kUsage = R"(usage:
  vantrel-cli info [--json]
  vantrel-cli frame  DOC.json --frame N -o OUT.png [size and alpha options]
  vantrel-cli audio  DOC.json [--from SAMPLE] [--count N] -o OUT.wav
  vantrel-cli export DOC.json -o OUT.mp4 [--codec NAME] [--bitrate BITS] [size and alpha options]

size and alpha options:
  --width W --height H   output size in pixels (the engine's default is 960 x 540)
  --alpha                keep transparency (PNG with alpha; for export use --codec ffv1 and .mkv)

Audio positions are samples at 48000 Hz; --count defaults to the rest of the timeline.
Media paths inside DOC.json are resolved by the engine from the current folder.
The engine is the vantrel-engine executable in the folder of vantrel-cli.
)";

struct Options {
    std::string command;
    std::string document;
    std::map<std::string, std::string> values;
    bool alpha = false;
    bool json_output = false;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    const std::string& get(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) throw std::runtime_error("missing option --" + key);
        return it->second;
    }
    long long number(const std::string& key) const {
        const std::string& text = get(key);
        std::size_t used = 0;
        long long v = 0;
        try {
            v = std::stoll(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size() || text.empty()) throw std::runtime_error("--" + key + " needs a whole number, not " + text);
        return v;
    }
};

Options parse_arguments(int argc, char** argv) {
    Options o;
    if (argc < 2) throw std::invalid_argument("");
    o.command = argv[1];
    static const char* const kValued[] = {"frame", "o", "output", "from", "count", "codec", "bitrate", "width", "height"};
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--alpha") {
            o.alpha = true;
        } else if (arg == "--json") {
            o.json_output = true;
        } else if (arg == "-h" || arg == "--help") {
            throw std::invalid_argument("");
        } else if (arg.size() > 1 && arg[0] == '-') {
            if (arg.find_first_not_of('-') == std::string::npos) throw std::runtime_error("unknown option " + arg);
            std::string key = arg.substr(arg.find_first_not_of('-'));
            std::string value;
            const auto eq = key.find('=');
            bool known = false;
            if (eq != std::string::npos) {
                value = key.substr(eq + 1);
                key = key.substr(0, eq);
            }
            for (const char* k : kValued) known = known || key == k;
            if (!known) throw std::runtime_error("unknown option " + arg);
            if (eq == std::string::npos) {
                if (i + 1 >= argc) throw std::runtime_error("option " + arg + " needs a value");
                value = argv[++i];
            }
            if (key == "output") key = "o";
            o.values[key] = value;
        } else if (o.document.empty()) {
            o.document = arg;
        } else {
            throw std::runtime_error("unexpected argument " + arg);
        }
    }
    return o;
}

json read_document(const std::string& path) {
    if (path.empty()) throw std::runtime_error("name the timeline document (DOC.json)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return json::parse(text.str());
    } catch (const json::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Fails with the engine's error text when the answer is not a success.
const Answer& expect(const Answer& answer, const char* what) {
    if (!answer.ok()) throw std::runtime_error(std::string(what) + ": " + answer.line.value("error", std::string("failed")));
    return answer;
}

// Loads the document with the size and alpha options; returns the load result.
json load(EngineClient& engine, const Options& o) {
    json request = {{"op", "load"}, {"document", read_document(o.document)}};
    if (o.has("width")) request["width"] = o.number("width");
    if (o.has("height")) request["height"] = o.number("height");
    if (o.alpha) request["alpha"] = true;
    const Answer answer = engine.request(request);
    expect(answer, "load");
    const json& result = answer.result();
    if (!result.value("supported", false)) {
        std::string reasons;
        for (const json& r : result.value("unsupported", json::array())) reasons += "\n  " + r.get<std::string>();
        throw std::runtime_error("the engine cannot render this timeline natively:" + reasons);
    }
    return result;
}

int command_info(EngineClient& engine, const Options& o) {
    const Answer answer = engine.request({{"op", "info"}});
    expect(answer, "info");
    const json& r = answer.result();
    if (o.json_output) {
        std::cout << r.dump(2) << "\n";
        return 0;
    }
    std::cout << r.value("engine", std::string()) << " " << r.value("version", std::string()) << "\n"
              << "FFmpeg " << r.value("ffmpeg", std::string()) << " (" << r.value("license", std::string()) << ")\n"
              << "clock: " << r.value("clock", std::string()) << ", audio " << r.value("audioRate", 0) << " Hz\n"
              << r.at("decoders").size() << " decoders, " << r.at("encoders").size() << " encoders, "
              << r.at("demuxers").size() << " demuxers, " << r.at("muxers").size() << " muxers"
              << " (--json lists them)\n";
    return 0;
}

int command_frame(EngineClient& engine, const Options& o) {
    const std::string out = o.get("o");
    const long long frame = o.number("frame");
    load(engine, o);
    const Answer answer = engine.request({{"op", "frame"}, {"frame", frame}});
    expect(answer, "frame");
    const int width = answer.result().at("width").get<int>();
    const int height = answer.result().at("height").get<int>();
    vantrel::cli::write_png(out, width, height, answer.payload, o.alpha);
    std::cout << "frame " << frame << " (" << width << "x" << height << ") written to " << out << "\n";
    return 0;
}

int command_audio(EngineClient& engine, const Options& o) {
    const std::string out = o.get("o");
    const json loaded = load(engine, o);
    const long long from = o.has("from") ? o.number("from") : 0;
    long long count = 0;
    if (o.has("count")) {
        count = o.number("count");
    } else {
        // The rest of the timeline: the first sample of the frame after the last one.
        const json document = read_document(o.document);
        const long long num = document.at("timebase").at("num").get<std::int64_t>();
        const long long den = document.at("timebase").at("den").get<std::int64_t>();
        const long long frames = loaded.at("duration").get<std::int64_t>();
        const long long end = static_cast<long long>((static_cast<__int128>(frames) * den * 48000 + num / 2) / num);
        count = end > from ? end - from : 0;
    }
    if (count < 0) throw std::runtime_error("--count must not be negative");
    // A WAV file describes its data size in 32 bits.
    if (count > (0xFFFFFFFFLL - 36) / 8) throw std::runtime_error("--count is too large for a WAV file");
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(count) * 2);
    for (long long done = 0; done < count;) {
        const long long n = std::min<long long>(96000, count - done);
        const Answer answer = engine.request({{"op", "audio"}, {"sample", from + done}, {"count", n}});
        expect(answer, "audio");
        const std::size_t floats = answer.payload.size() / 4;
        const std::size_t old = samples.size();
        samples.resize(old + floats);
        if (floats > 0) std::memcpy(samples.data() + old, answer.payload.data(), floats * 4);
        done += n;
    }
    vantrel::cli::write_wav(out, samples);
    std::cout << count << " samples from " << from << " written to " << out << "\n";
    return 0;
}

void draw_progress_bar(int percent) {
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\rexporting [%s] %3d%%", bar.c_str(), percent);
    std::fflush(stderr);
}

int command_export(EngineClient& engine, const Options& o) {
    const std::string out = o.get("o");
    load(engine, o);
    json request = {{"op", "export"}, {"path", out}};
    if (o.has("codec")) request["codec"] = o.get("codec");
    if (o.has("bitrate")) request["bitrate"] = o.number("bitrate");
    const bool terminal = ::isatty(2) != 0;
    const Answer answer = engine.request(request, [&](const json& event) {
        if (terminal && event.value("event", std::string()) == "export-progress") {
            draw_progress_bar(event.at("result").at("percent").get<int>());
        }
    });
    if (terminal) {
        if (answer.ok()) draw_progress_bar(100);
        std::fputc('\n', stderr);
    }
    expect(answer, "export");
    const json& r = answer.result();
    std::cout << r.at("frames").get<std::int64_t>() << " frames and " << r.at("samples").get<std::int64_t>()
              << " audio samples written to " << r.at("path").get<std::string>() << " (" << r.at("codec").get<std::string>()
              << ")\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_arguments(argc, argv);
    } catch (const std::invalid_argument&) {
        std::fputs(kUsage, stderr);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-cli: %s\n\n%s", e.what(), kUsage);
        return 2;
    }
    try {
        EngineClient engine(vantrel::cli::engine_next_to_self());
        if (options.command == "info") return command_info(engine, options);
        if (options.command == "frame") return command_frame(engine, options);
        if (options.command == "audio") return command_audio(engine, options);
        if (options.command == "export") return command_export(engine, options);
        std::fprintf(stderr, "vantrel-cli: unknown command %s\n\n%s", options.command.c_str(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-cli: %s\n", e.what());
        return 1;
    }
}
