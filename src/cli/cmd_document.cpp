// new, show and check: making and inspecting timeline documents.
#include "cli/commands.h"
#include "cli/media_probe.h"
#include "cli/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <set>
#include <sstream>

namespace vantrel::cli {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Rate {
    long long num = 30;
    long long den = 1;
};

// At least one argument must be non-zero, or the gcd is 0 and the division fails. 30000/1000
// becomes 30/1.
Rate reduce(long long num, long long den) {
    const long long g = std::gcd(num, den);
    return {num / g, den / g};
}

// "25", "29.97", "30000/1001".
Rate parse_rate(const std::string& text, const std::string& typed) {
    // A slash selects the exact fraction form; without one the text is read as a decimal number.
    const auto slash = text.find('/');
    Rate r;
    try {
        std::size_t used = 0;
        if (slash != std::string::npos) {
            const long long num = std::stoll(text.substr(0, slash), &used);
            // stoll stops at the first character it can't use, so comparing the count with the
            // expected length rejects trailing text such as "30x/1".
            if (used != slash) throw std::invalid_argument(text);
            const std::string d = text.substr(slash + 1);
            const long long den = std::stoll(d, &used);
            if (used != d.size()) throw std::invalid_argument(text);
            r = {num, den};
        } else {
            const double v = std::stod(text, &used);
            if (used != text.size() || !std::isfinite(v)) throw std::invalid_argument(text);
            // The usual short decimals stand for fractions over 1001, so 29.97 becomes 30000/1001
            // and not 2997/100. Other values keep three decimals: 12.5 gives 12500/1000, reduced
            // below to 25/2.
            if (std::fabs(v - 23.976) < 0.001) r = {24000, 1001};
            else if (std::fabs(v - 29.97) < 0.001) r = {30000, 1001};
            else if (std::fabs(v - 59.94) < 0.001) r = {60000, 1001};
            else r = {std::llround(v * 1000), 1000};
        }
    } catch (const std::exception&) {
        // Both the parse errors thrown above and the standard library's out-of-range errors end
        // here as one usage message.
        throw UsageError(typed + " needs a frame rate such as 25, 29.97 or 30000/1001, not '" + text + "'");
    }
    // Comes before reduce, which needs non-zero input. It also catches decimals that round to
    // nothing: 0.0004 becomes 0/1000.
    if (r.num <= 0 || r.den <= 0) throw UsageError(typed + " needs a positive frame rate, not '" + text + "'");
    r = reduce(r.num, r.den);
    // Tested after reducing, so a large fraction passes if its lowest terms fit.
    if (r.num > 1000000 || r.den > 1000000) throw UsageError(typed + " is not a frame rate the engine takes: '" + text + "'");
    return r;
}

// Builds a clip id from the file name without folder and extension, and records it in `used`. For
// a/shot.mp4 and b/shot.mov the ids are "shot" and "shot-2"; a later shot-2.mp4 finds its own name
// taken and becomes "shot-2-2".
std::string stem_id(const std::string& path, std::set<std::string>& used) {
    std::string base = fs::path(path).stem().string();
    if (base.empty()) base = "clip";
    std::string id = base;
    for (int n = 2; used.count(id); ++n) id = base + "-" + std::to_string(n);
    used.insert(id);
    return id;
}

// Nominal frames per second of a timecode (30 for 30000/1001).
long long timecode_base(long long num, long long den) { return std::max(1LL, (num + den - 1) / den); }

// Labels frames by plain counting, with no dropped numbers. At 30000/1001 the base is 30, so frame
// 1800 reads 00:01:00:00 although it lies 60.06 seconds in. Hours do not wrap at 24. `den` must
// not be 0.
std::string timecode(long long frame, long long num, long long den) {
    const long long base = timecode_base(num, den);
    const long long ff = frame % base;
    const long long s = frame / base;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60, ff);
    return text;
}

// Safe readers for documents that may be malformed: `show` describes what it can.
const json* member(const json& j, const char* key) {
    // The result points into `j` and is valid only as long as `j` lives unchanged. A value that
    // isn't an object acts like one without the key, so lookups can be chained without checking
    // types first.
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
std::string text_of(const json& j, const char* key, const std::string& fallback) {
    const json* m = member(j, key);
    return m && m->is_string() ? m->get<std::string>() : fallback;
}
// Only a real JSON true counts; a missing key, the number 1 or the string "true" gives false.
bool flag_of(const json& j, const char* key) {
    const json* m = member(j, key);
    return m && m->is_boolean() && m->get<bool>();
}
// Accepts whole and fractional JSON numbers alike; a number written as a string gives the
// fallback.
double number_of(const json& j, const char* key, double fallback) {
    const json* m = member(j, key);
    return m && m->is_number() ? m->get<double>() : fallback;
}

struct MediaRef {
    std::string clip;  // clip id, or "" for the document
    std::string what;  // "media", "mask video", ...
    std::string path;
};

// Collects the files the document names, leaving out hidden tracks and disabled clips, so a file
// missing there is not reported. Paths are returned as written and still need resolve. Parts with
// an unexpected type are passed over, which lets this run before the engine has judged the
// document.
std::vector<MediaRef> media_refs(const json& doc) {
    std::vector<MediaRef> refs;
    if (const json* native = member(doc, "nativeAudio")) {
        const std::string p = text_of(*native, "path", "");
        if (!p.empty()) refs.push_back({"", "prepared mix", p});
    }
    if (const json* look = member(doc, "globalLook")) {
        if (const json* color = member(*look, "color")) {
            const std::string p = text_of(*color, "lut", "");
            if (!p.empty()) refs.push_back({"", "global LUT", p});
        }
    }
    const json* tracks = member(doc, "tracks");
    if (!tracks || !tracks->is_array()) return refs;
    for (const json& track : *tracks) {
        if (flag_of(track, "hidden")) continue;
        const json* clips = member(track, "clips");
        if (!clips || !clips->is_array()) continue;
        for (const json& clip : *clips) {
            const json* enabled = member(clip, "enabled");
            // A clip is on unless "enabled" is exactly false; a missing or non-boolean value
            // leaves it on.
            if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
            const std::string id = text_of(clip, "id", "unknown");
            const std::string source = text_of(clip, "sourcePath", "");
            if (!source.empty()) refs.push_back({id, "media", source});
            if (const json* meta = member(clip, "metadata")) {
                const std::string mask = text_of(*meta, "cutoutMaskPath", "");
                if (!mask.empty()) refs.push_back({id, "cutout mask", mask});
                const std::string photo = text_of(*meta, "cutoutPhotoPath", "");
                if (!photo.empty()) refs.push_back({id, "cutout photo", photo});
            }
            if (const json* color = member(clip, "color")) {
                const std::string lut = text_of(*color, "lut", "");
                if (!lut.empty()) refs.push_back({id, "LUT", lut});
            }
        }
    }
    return refs;
}

// Relative paths are taken from the document's media root, not the working directory:
// "../media/a.mp4" under /work/edit becomes /work/media/a.mp4. Normalizing works on the text alone
// and does not follow links. Absolute paths come back unchanged.
std::string resolve(const std::string& root, const std::string& path) {
    return fs::path(path).is_absolute() ? path : (fs::path(root) / path).lexically_normal().string();
}

// What `show` and `check` report about a document.
struct Findings {
    std::string status;                 // "renders", "not supported", "rejected"
    std::vector<std::string> errors;    // make the document fail
    std::vector<std::string> warnings;  // worth knowing
    // Length in frames as the engine reports it; stays -1 if the engine rejects the document or
    // gives no duration.
    long long duration = -1;
};

// Works in three steps: look for missing files, warn about clips, then have an engine load the
// document. Missing files do not stop the later steps, so one run can report them together with
// the engine's own objections. Status depends on the engine alone: a document can read "renders"
// and still have errors for missing files.
Findings examine(const Document& doc, const Arguments& args) {
    Findings f;
    for (const MediaRef& ref : media_refs(doc.json)) {
        const std::string full = resolve(doc.root, ref.path);
        std::error_code ec;
        // The error_code form does not throw, so a path that can't be examined is reported as
        // missing instead of ending the command.
        if (!fs::exists(full, ec)) {
            f.errors.push_back((ref.clip.empty() ? "" : ref.clip + ": ") + ref.what + " missing: " + ref.path +
                               (full != ref.path ? " (looked for " + full + ")" : ""));
        }
    }
    // Clips whose file has sound that will not be heard.
    if (const json* tracks = member(doc.json, "tracks"); tracks && tracks->is_array()) {
        for (const json& track : *tracks) {
            const json* clips = member(track, "clips");
            if (flag_of(track, "hidden") || !clips || !clips->is_array()) continue;
            for (const json& clip : *clips) {
                const std::string kind = text_of(clip, "kind", "video");
                const std::string source = text_of(clip, "sourcePath", "");
                // Clips with "hasAudio" set, and those muted or with their sound detached, are
                // left out before the file is probed.
                if ((kind != "video" && kind != "audio") || source.empty() || flag_of(clip, "hasAudio") ||
                    flag_of(clip, "muted") || flag_of(clip, "audioDetached")) {
                    continue;
                }
                const std::string full = resolve(doc.root, source);
                if (probe_media(full).has_audio) {
                    f.warnings.push_back(text_of(clip, "id", "unknown") +
                                         ": silent: its file has sound but \"hasAudio\" is not true");
                }
                if (kind == "video" && number_of(clip, "sourceOut", 0) <= number_of(clip, "sourceIn", 0)) {
                    f.warnings.push_back(text_of(clip, "id", "unknown") +
                                         ": shows one still picture: \"sourceOut\" is not after \"sourceIn\"");
                }
            }
        }
    }
    auto engine = start_engine(args, doc.root);
    json request = {{"op", "load"}, {"document", doc.json}, {"width", 64}, {"height", 36}};
    const Answer answer = engine->request(request);
    if (!answer.ok()) {
        f.status = "rejected";
        // Put first because a rejection matters more than the missing files already listed.
        f.errors.insert(f.errors.begin(), "the engine rejects it: " + answer.line.value("error", std::string("failed")));
        return f;
    }
    f.duration = answer.result().value("duration", std::int64_t{-1});
    // Without a "supported" value in the answer, the document is treated as not supported.
    if (answer.result().value("supported", false)) {
        f.status = "renders";
    } else {
        f.status = "not supported";
        for (const json& r : answer.result().value("unsupported", json::array())) {
            f.errors.push_back("not supported: " + r.get<std::string>());
        }
    }
    return f;
}

}  // namespace

// Lays the given files end to end in command-line order. Files with pictures go on one track and
// files with sound alone on another, and both start at frame 0, so sound files play under the
// pictures instead of after them. All inputs are probed before the layout starts, because frame
// rate and picture size may come from any of them.
int run_new(const Arguments& args) {
    const std::string out = args.get("output");
    if (out == "-") throw UsageError("-o names the document file to write");
    confirm_overwrite(out, overwrite_policy(args));
    const fs::path folder = fs::absolute(folder_of(out)).lexically_normal();
    const double image_seconds = args.has("image-seconds") ? args.number("image-seconds") : 5.0;
    if (image_seconds <= 0) throw UsageError(args.typed("image-seconds") + " must be positive");

    std::vector<MediaProbe> probes;
    for (const std::string& file : args.positional) {
        MediaProbe p = probe_media(file);
        if (!p.readable) throw std::runtime_error(file + ": " + p.error);
        if (!p.has_video && !p.has_audio) throw std::runtime_error(file + ": has neither pictures nor sound");
        // Stills are exempt because their length comes from image-seconds, not from the file.
        if (!p.still && p.seconds <= 0) throw std::runtime_error(file + ": its duration is unknown");
        probes.push_back(p);
    }
    Rate rate;
    bool rate_known = false;
    if (args.has("fps")) {
        rate = parse_rate(args.get("fps"), args.typed("fps"));
        rate_known = true;
    }
    long long width = 0;
    long long height = 0;
    if (args.has("size")) {
        const std::string s = args.get("size");
        const auto x = s.find_first_of("xX");
        // "1920x1080" has its x at 4, so both numbers must use exactly 4 characters. Without an x,
        // the second substr starts at 0 because npos + 1 wraps around; both parses can then
        // succeed, and the npos test is what rejects the text.
        try {
            std::size_t a = 0, b = 0;
            width = std::stoll(s.substr(0, x), &a);
            height = std::stoll(s.substr(x + 1), &b);
            if (x == std::string::npos || a != x || b != s.size() - x - 1) throw std::invalid_argument(s);
        } catch (const std::exception&) {
            throw UsageError(args.typed("size") + " needs WIDTHxHEIGHT, such as 1920x1080, not '" + s + "'");
        }
        if (width < 2 || height < 2 || width > 16384 || height > 16384) throw UsageError(args.typed("size") + " is out of range: '" + s + "'");
    }
    // Fills in what the options left open. The rate comes from the first video that isn't a still
    // or GIF, the size from the first file with pictures of any kind, so the two may come from
    // different files.
    for (const MediaProbe& p : probes) {
        if (!rate_known && p.has_video && !p.still && !p.gif && p.fps_num > 0) {
            rate = reduce(p.fps_num, p.fps_den);
            rate_known = rate.num <= 1000000 && rate.den <= 1000000;
            // Restores the default when a file's rate has terms above a million, the limit
            // parse_rate also applies; the search then goes on with the next file.
            if (!rate_known) rate = {30, 1};
        }
        if (width == 0 && p.has_video && p.width > 0 && p.height > 0) {
            width = p.width;
            height = p.height;
        }
    }
    // Reached when there is no size option and no probed file supplied a size, as with sound files
    // alone.
    if (width == 0) {
        width = 1920;
        height = 1080;
    }
    // Rounds odd sizes down to even ones, so 1081 becomes 1080. The size option's minimum of 2
    // keeps this from reaching 0.
    width -= width % 2;
    height -= height % 2;

    const double fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    json visual = json::array();
    json sound = json::array();
    long long at = 0;
    long long sound_at = 0;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const MediaProbe& p = probes[i];
        const std::string& file = args.positional[i];
        // Media paths are stored relative to the document's folder, so the two can be moved
        // together. Both sides are made absolute first, because no relative path can be formed
        // between an absolute and a relative one. If the result is empty, as between two drives,
        // the path is kept as typed.
        const std::string stored = fs::absolute(file).lexically_normal().lexically_relative(folder).string();
        json clip = {{"id", stem_id(file, ids)}, {"sourcePath", stored.empty() ? file : stored}};
        if (p.has_video && p.still) {
            // Stills round to the nearest frame, since no source can run out: 5 seconds at
            // 30000/1001 is 149.85 and becomes 150 frames.
            const long long frames = std::max(1LL, std::llround(image_seconds * fps));
            clip["kind"] = "image";
            clip["start"] = at;
            clip["duration"] = frames;
            at += frames;
            visual.push_back(clip);
        } else if (p.has_video) {
            // Rounds down so that the clip doesn't ask for a frame past the file's end. The small
            // addition absorbs floating-point error: a product of 299.9999999 that stands for 300
            // still counts as 300. Even the shortest file gets one frame.
            const long long frames = std::max(1LL, static_cast<long long>(std::floor(p.seconds * fps + 1e-6)));
            clip["kind"] = p.gif ? "gif" : "video";
            clip["start"] = at;
            clip["duration"] = frames;
            clip["sourceIn"] = 0;
            clip["sourceOut"] = p.seconds;
            // Set only when the probe found sound; examine warns about clips whose file has sound
            // but lack this flag.
            if (p.has_audio) clip["hasAudio"] = true;
            at += frames;
            visual.push_back(clip);
        } else {
            const long long frames = std::max(1LL, static_cast<long long>(std::floor(p.seconds * fps + 1e-6)));
            clip["kind"] = "audio";
            // Sound files have their own running position, separate from the picture track's.
            clip["start"] = sound_at;
            clip["duration"] = frames;
            clip["sourceIn"] = 0;
            clip["sourceOut"] = p.seconds;
            clip["hasAudio"] = true;
            sound_at += frames;
            sound.push_back(clip);
        }
    }
    json tracks = json::array();
    // A track without clips is left out, so sound files alone give a document with just the audio
    // track.
    if (!visual.empty()) tracks.push_back({{"id", "video"}, {"isMain", true}, {"clips", visual}});
    if (!sound.empty()) tracks.push_back({{"id", "audio"}, {"kind", "audio"}, {"order", 1}, {"clips", sound}});
    const json doc = {{"timebase", {{"num", rate.num}, {"den", rate.den}}},
                      {"duration", std::max(at, sound_at)},
                      {"width", width},
                      {"height", height},
                      {"tracks", tracks}};
    // Created only after the checks, probes and layout have succeeded, with the whole text built
    // before the first write.
    OutputFile file(out);
    const std::string text = doc.dump(2) + "\n";
    file.write(text.data(), text.size());
    file.commit();
    std::printf("%zu clips, %lld frames at %lld/%lld fps, %lldx%lld written to %s\n", visual.size() + sound.size(),
                static_cast<long long>(std::max(at, sound_at)), rate.num, rate.den, width, height, out.c_str());
    return 0;
}

// Reads the document through the tolerant helpers, so wrong types show up as fallbacks and the
// listing goes on. The text is gathered in `out` and printed after examine returns; an exception
// there leaves standard output empty. Errors found do not change the exit code, unlike in
// run_check.
int run_show(const Arguments& args) {
    const Document doc = read_document(args);
    const json& j = doc.json;
    long long num = 0, den = 1;
    if (const json* tb = member(j, "timebase")) {
        num = static_cast<long long>(number_of(*tb, "num", 0));
        den = static_cast<long long>(number_of(*tb, "den", 1));
    }
    // A missing or unusable timebase falls back to 30/1, which also keeps timecode from dividing
    // by zero.
    if (num <= 0 || den <= 0) {
        num = 30;
        den = 1;
    }
    const long long duration = static_cast<long long>(number_of(j, "duration", 0));
    std::ostringstream out;
    out << doc.path << ": " << duration << " frames at " << num << "/" << den << " fps (" << timecode(duration, num, den)
        << ")";
    if (member(j, "width") && member(j, "height")) {
        out << ", " << static_cast<long long>(number_of(j, "width", 0)) << "x" << static_cast<long long>(number_of(j, "height", 0));
    }
    out << "\nmedia folder: " << doc.root << "\n";
    if (const json* native = member(j, "nativeAudio")) out << "prepared mix: " << text_of(*native, "path", "?") << "\n";
    const json* tracks = member(j, "tracks");
    int index = 0;
    // The conditional produces a copy that lives until the loop ends, so pointers taken from
    // `track` must not be kept beyond it.
    for (const json& track : (tracks && tracks->is_array() ? *tracks : json::array())) {
        std::string flags;
        if (flag_of(track, "isMain")) flags += " main";
        if (flag_of(track, "hidden")) flags += " hidden";
        if (flag_of(track, "solo")) flags += " solo";
        if (flag_of(track, "muted")) flags += " muted";
        // Each flag was added with a leading space and substr(1) drops the first, giving "(main
        // solo)". A track without an id shows its position, counted from 0.
        out << "track " << text_of(track, "id", std::to_string(index)) << (flags.empty() ? "" : " (" + flags.substr(1) + ")")
            << "\n";
        ++index;
        const json* clips = member(track, "clips");
        for (const json& clip : (clips && clips->is_array() ? *clips : json::array())) {
            const long long start = static_cast<long long>(number_of(clip, "start", 0));
            const long long length = static_cast<long long>(number_of(clip, "duration", 0));
            char line[512];
            // A row longer than the buffer is cut off, not written past its end. The second
            // timecode is the first frame after the clip, so back-to-back clips show the same
            // value twice.
            std::snprintf(line, sizeof line, "  %-14s %-6s %s - %s %6lld frames", text_of(clip, "id", "unknown").c_str(),
                          text_of(clip, "kind", "video").c_str(), timecode(start, num, den).c_str(),
                          timecode(start + length, num, den).c_str(), length);
            out << line;
            const std::string source = text_of(clip, "sourcePath", "");
            // The source window is shown only when "sourceOut" is present; otherwise the path
            // stands alone.
            if (!source.empty() && member(clip, "sourceOut")) {
                char window[96];
                std::snprintf(window, sizeof window, " [%.3f-%.3f s]", number_of(clip, "sourceIn", 0),
                              number_of(clip, "sourceOut", 0));
                out << "  " << source << window;
            } else if (!source.empty()) {
                out << "  " << source;
            }
            if (const json* text = member(clip, "text"); text && member(*text, "text")) {
                std::string t = text_of(*text, "text", "");
                // Keeps the shortened text at 40: 37 from the title plus three dots.
                if (t.size() > 40) t = t.substr(0, 37) + "...";
                out << "  \"" << t << "\"";
            }
            if (flag_of(clip, "hasAudio") && !flag_of(clip, "muted")) out << "  sound";
            const json* enabled = member(clip, "enabled");
            if (enabled && enabled->is_boolean() && !enabled->get<bool>()) out << "  (disabled)";
            out << "\n";
        }
    }
    const Findings f = examine(doc, args);
    out << "status: " << f.status << "\n";
    for (const std::string& e : f.errors) out << "  error: " << e << "\n";
    for (const std::string& w : f.warnings) out << "  warning: " << w << "\n";
    std::cout << out.str();
    return 0;
}

// Meant for scripts: returns 1 if examine found any error and 0 otherwise. Warnings are printed
// but don't affect the result, and "quiet" silences the output without changing the exit code.
int run_check(const Arguments& args) {
    const Document doc = read_document(args);
    const Findings f = examine(doc, args);
    const bool good = f.errors.empty();
    if (!args.has("quiet")) {
        for (const std::string& e : f.errors) std::printf("%s: error: %s\n", doc.path.c_str(), e.c_str());
        for (const std::string& w : f.warnings) std::printf("%s: warning: %s\n", doc.path.c_str(), w.c_str());
        if (good) std::printf("%s: ok (%lld frames)\n", doc.path.c_str(), f.duration);
    }
    return good ? 0 : 1;
}

}  // namespace vantrel::cli
