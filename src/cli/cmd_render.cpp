// info, frame, audio and export: the commands that render through the engine.
#include "cli/audio_files.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

namespace vantrel::cli {

using nlohmann::json;

namespace {

constexpr long long kAudioBlock = 96000;  // the most samples one "audio" request returns

// Where human-readable messages go: standard output, unless it carries the data.
std::FILE* message_stream(const std::string& output) { return output == "-" ? stderr : stdout; }

// Fetches the sound in blocks and joins them into one vector, two floats per sample. A count of
// 200000 takes three requests, of 96000, 96000 and 8000 samples. The whole range is held in
// memory, and a count of 0 returns an empty vector without asking the engine.
std::vector<float> mix_samples(EngineClient& engine, long long from, long long count) {
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(count) * 2);
    for (long long done = 0; done < count;) {
        const long long n = std::min(kAudioBlock, count - done);
        const Answer answer = engine.request({{"op", "audio"}, {"sample", from + done}, {"count", n}});
        expect(answer, "audio");
        const std::size_t floats = answer.payload.size() / 4;
        const std::size_t old = samples.size();
        samples.resize(old + floats);
        // The payload is raw bytes, so it is copied rather than read through a float pointer. The
        // test avoids a copy from an empty vector, whose data pointer may be null.
        if (floats > 0) std::memcpy(samples.data() + old, answer.payload.data(), floats * 4);
        // Progress counts the samples asked for, not those received, so an empty answer cannot
        // keep the loop running.
        done += n;
    }
    return samples;
}

// Writes the whole timeline's (or a range of its) sound to an audio file.
void write_sound(EngineClient& engine, const Document& doc, const json& loaded, const Arguments& args,
                 const std::string& out, long long from, long long count) {
    // A negative count means everything from the start sample to the end of the timeline; a start
    // past the end gives 0.
    if (count < 0) {
        const long long end = sample_boundary(loaded.at("duration").get<std::int64_t>(), doc.fps_num(), doc.fps_den());
        count = end > from ? end - from : 0;
    }
    const std::string ext = out == "-" ? "wav" : lower_extension(out);
    // A WAV file stores its size in 32 bits. At eight bytes per sample (two floats) plus 36 bytes
    // of header, 536870907 samples is the most that fits. Naming an audio codec skips this test.
    if (ext == "wav" && !args.has("audio-codec") && count > (0xFFFFFFFFLL - 36) / 8) {
        throw std::runtime_error("too many samples for a WAV file");
    }
    if (!is_audio_file_name(out) && out != "-") {
        throw std::runtime_error("cannot write sound as '." + ext + "': use .wav, .flac, .m4a, .mp3 or .opus");
    }
    OutputFile file(out);
    // If mixing or encoding throws, commit() is not reached.
    const std::vector<float> samples = mix_samples(engine, from, count);
    write_audio_file(out, file.temp_path(), samples, args.get_or("audio-codec", ""),
                     args.has("audio-bitrate") ? args.bitrate("audio-bitrate") : 0);
    file.commit();
}

// An answer without an "encoders" list gives an empty set, which makes default_codecs() fall back
// to mpeg4.
std::set<std::string> engine_encoders(EngineClient& engine) {
    const Answer answer = engine.request({{"op", "info"}});
    expect(answer, "info");
    std::set<std::string> names;
    for (const json& e : answer.result().value("encoders", json::array())) names.insert(e.get<std::string>());
    return names;
}

// Turns common codec names into FFmpeg encoder names. Anything else passes through unchanged, so a
// full encoder name also works.
std::string codec_alias(const std::string& name) {
    if (name == "h264" || name == "avc" || name == "x264") return "libx264";
    if (name == "h265" || name == "hevc" || name == "x265") return "libx265";
    if (name == "vp9") return "libvpx-vp9";
    if (name == "vp8") return "libvpx";
    if (name == "av1") return "libsvtav1";
    return name;
}

// The encoders an export uses when the options do not name them, from the container.
struct Codecs {
    std::string video;
    std::string audio;  // empty: the engine's own choice
};

// Only the H.264 choice depends on what the engine offers; the other names are returned without
// looking them up. The alpha flag changes the result for mkv alone, and an extension not listed
// here gets mpeg4.
Codecs default_codecs(const std::string& ext, bool alpha, const std::set<std::string>& available) {
    const std::string h264 = available.count("libx264") ? "libx264" : "mpeg4";
    if (ext == "webm") return {"libvpx-vp9", "libopus"};
    if (ext == "mkv" && alpha) return {"ffv1", ""};
    if (ext == "mp4" || ext == "mov" || ext == "mkv" || ext == "m4v") return {h264, ""};
    return {"mpeg4", ""};
}

}  // namespace

// The program's own version is printed before the engine is tried, and a missing or failing engine
// is reported as text. The status is 0 either way.
int run_version() {
    std::printf("vantrel-cli %s\n", VANTREL_VERSION);
    try {
        auto engine = std::make_unique<EngineClient>(engine_next_to_self(), EngineOptions{});
        const Answer answer = engine->request({{"op", "info"}});
        if (answer.ok()) {
            const json& r = answer.result();
            std::printf("engine %s %s, FFmpeg %s (%s)\n", r.value("engine", std::string()).c_str(),
                        r.value("version", std::string()).c_str(), r.value("ffmpeg", std::string()).c_str(),
                        r.value("license", std::string()).c_str());
        }
    } catch (const std::exception& e) {
        std::printf("engine: not available (%s)\n", e.what());
    }
    return 0;
}

int run_info(const Arguments& args) {
    auto engine = start_engine(args, "");
    const Answer answer = engine->request({{"op", "info"}});
    expect(answer, "info");
    const json& r = answer.result();
    // The JSON form prints the engine's result whole, while the text form below reduces the long
    // lists to their sizes.
    if (args.has("json")) {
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

int run_frame(const Arguments& args) {
    const std::string out = args.get("output");
    const long long frame = args.integer("frame");
    // The format comes from the output name. This and the alpha test run before the overwrite
    // question and the engine start, so a bad combination fails early.
    const ImageFormat format = image_format_for(out);
    if (format == ImageFormat::jpeg && args.has("alpha")) {
        throw std::runtime_error("JPEG has no alpha channel: use .png or .webp with --alpha");
    }
    confirm_overwrite(out, overwrite_policy(args));
    const Document doc = read_document(args);
    auto engine = start_engine(args, doc.root);
    load_document(*engine, doc, args);
    const Answer answer = engine->request({{"op", "frame"}, {"frame", frame}});
    expect(answer, "frame");
    const int width = answer.result().at("width").get<int>();
    const int height = answer.result().at("height").get<int>();
    // The output is opened only after the engine has delivered the picture, so a failed render
    // ends before this point.
    OutputFile file(out);
    file.write(encode_image(format, width, height, answer.payload, args.has("alpha")));
    file.commit();
    std::fprintf(message_stream(out), "frame %lld (%dx%d) written to %s\n", frame, width, height, out.c_str());
    return 0;
}

int run_audio(const Arguments& args) {
    const std::string out = args.get("output");
    const long long from = args.has("from") ? args.integer("from") : 0;
    // Here -1 stands for "up to the end of the timeline". That is why a negative --count from the
    // user is refused below instead of being passed on.
    const long long count = args.has("count") ? args.integer("count") : -1;
    if (from < 0) throw UsageError("--from must not be negative");
    if (args.has("count") && count < 0) throw UsageError("--count must not be negative");
    if (out != "-" && !is_audio_file_name(out)) {
        throw std::runtime_error("cannot write sound as '." + lower_extension(out) +
                                 "': use .wav, .flac, .m4a, .mp3 or .opus");
    }
    // Catches an explicit count early, before the project is loaded. Without --count the length is
    // not known yet, and write_sound() makes the same test later.
    if (count > (0xFFFFFFFFLL - 36) / 8 && (out == "-" || lower_extension(out) == "wav") && !args.has("audio-codec")) {
        throw std::runtime_error("--count is too large for a WAV file");
    }
    confirm_overwrite(out, overwrite_policy(args));
    const Document doc = read_document(args);
    auto engine = start_engine(args, doc.root);
    const json loaded = load_document(*engine, doc, args);
    const long long end = sample_boundary(loaded.at("duration").get<std::int64_t>(), doc.fps_num(), doc.fps_den());
    // An explicit count is used as given, even past the end of the timeline. Otherwise, with an
    // end of 480000, a start of 500000 gives 0 samples rather than -20000.
    const long long n = count >= 0 ? count : std::max(0LL, end - from);
    write_sound(*engine, doc, loaded, args, out, from, n);
    std::fprintf(message_stream(out), "%lld samples from %lld written to %s\n", n, from, out.c_str());
    return 0;
}

int run_export(const Arguments& args) {
    const std::string out = args.get("output");
    const std::string ext = out == "-" ? args.get_or("format", "mp4") : lower_extension(out);
    if (args.has("format") && out != "-") throw UsageError("--format is only for -o - (the extension names the format)");
    // The test takes a file name, so for standard output a name is made up from the format.
    const bool sound_only = (out == "-" ? is_audio_file_name("x." + ext) : is_audio_file_name(out));
    if (sound_only) {
        // Options that only affect the picture are refused rather than silently ignored, before
        // any file or engine is touched.
        for (const char* video_only : {"codec", "bitrate", "crf", "preset", "pix-fmt", "alpha", "width", "height"}) {
            if (args.has(video_only)) throw UsageError("option " + args.typed(video_only) + " does not apply to ." + ext + " (sound only)");
        }
    }
    confirm_overwrite(out, overwrite_policy(args));
    const Document doc = read_document(args);
    auto engine = start_engine(args, doc.root);
    const json loaded = load_document(*engine, doc, args);
    const long long frames = loaded.at("duration").get<std::int64_t>();

    if (sound_only) {
        write_sound(*engine, doc, loaded, args, out == "-" ? "x." + ext : out, 0, -1);
        std::fprintf(message_stream(out), "sound of %lld frames written to %s\n", frames, out.c_str());
        return 0;
    }

    // The encoder list is requested even when --codec is given; the defaults then fill in only
    // what the options leave open.
    const Codecs codecs = default_codecs(ext, args.has("alpha"), engine_encoders(*engine));
    json request = {{"op", "export"}};
    request["codec"] = args.has("codec") ? codec_alias(args.get("codec")) : codecs.video;
    if (args.has("bitrate")) request["bitrate"] = args.bitrate("bitrate");
    // Unlike the video codec, this name does not go through codec_alias().
    const std::string audio = args.has("audio-codec") ? args.get("audio-codec") : codecs.audio;
    if (!audio.empty()) request["audioCodec"] = audio;
    if (args.has("audio-bitrate")) request["audioBitrate"] = args.bitrate("audio-bitrate");
    if (args.has("crf")) request["crf"] = args.number("crf");
    if (args.has("preset")) request["preset"] = args.get("preset");
    if (args.has("pix-fmt")) request["pixFmt"] = args.get("pix-fmt");

    // Standard output: export into a private folder, then copy the finished file out.
    std::string temp_dir;
    // The engine may run in another working folder, where a relative path would lead elsewhere, so
    // it gets an absolute one.
    std::string target = absolute_path(out);
    if (out == "-") {
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp() replaces the X's in the pattern
        // in place, so afterwards the string holds the real folder name.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-cli.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        temp_dir = pattern;
        target = temp_dir + "/export." + ext;
    }
    // Removes the temporary folder on every return or exception from here on. An empty name means
    // none was made. The error_code form is used because a destructor must not throw.
    struct TempDirCleanup {
        std::string dir;
        ~TempDirCleanup() {
            if (!dir.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        }
    } cleanup{temp_dir};
    request["path"] = target;

    ExportProgress progress(frames, doc.frame_rate(), args.get_or("progress", ""));
    Answer answer;
    try {
        // The callback runs inside request(), on this thread, for event lines that arrive before
        // the answer. Events of other kinds are ignored.
        answer = engine->request(request, [&](const json& event) {
            if (event.value("event", std::string()) == "export-progress") {
                progress.update(event.at("result").at("percent").get<int>());
            }
        });
    } catch (const std::exception&) {
        progress.finish(false);
        // An exception while a signal is recorded counts as an interruption and returns 128 plus
        // the signal number, 130 for SIGINT. Any other failure is passed on.
        if (const int sig = interrupted_by()) {
            std::fprintf(stderr, "vantrel-cli: export interrupted at frame %lld of %lld; %s was not written\n",
                         progress.frames_done(), frames, out == "-" ? "nothing" : out.c_str());
            return 128 + sig;
        }
        throw;
    }
    // Progress is closed first because expect() throws when the engine reports a failure.
    progress.finish(answer.ok());
    expect(answer, "export");
    if (out == "-") {
        // The finished export is read whole into memory and written to descriptor 1. A failed
        // export has already thrown, so it sends nothing to standard output.
        const std::vector<std::uint8_t> bytes = read_file(target);
        write_fd(1, bytes.data(), bytes.size());
    }
    const json& r = answer.result();
    // The summary moves to standard error when either the export or the progress output is set to
    // "-", so it does not mix with that data.
    std::fprintf(message_stream(out == "-" || args.get_or("progress", "") == "-" ? "-" : out),
                 "%lld frames and %lld audio samples written to %s (%s)\n",
                 static_cast<long long>(r.at("frames").get<std::int64_t>()),
                 static_cast<long long>(r.at("samples").get<std::int64_t>()), out.c_str(),
                 r.at("codec").get<std::string>().c_str());
    return 0;
}

}  // namespace vantrel::cli
