/*
 * Turns the audio settings of clips into segments on the sample clock, or checks a ready-made mix
 * that takes their place. Each clip passes through load_clip_audio, which either appends one
 * segment, leaves it silent, throws, or records a reason in a shared list. finish_audio_segments
 * then works on the complete list: it sorts, compares neighbours to lengthen fades, and extends
 * the lane text. It must run once, after the last clip, because it groups by the bare track id
 * that loading left in the lane and then adds a suffix to it.
 */
#include "timeline/clip_audio.h"

#include "core/errors.h"
#include "core/json_read.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <queue>
#include <utility>

namespace vantrel {

namespace {

using doc::json;

constexpr const char* kMixId = "processed-mix";
// Used both as the longest fade added at a cut and as the source position a segment must start
// beyond to get a fade-in. At 48000 Hz it is 384 samples.
constexpr double kProtectiveFade = 0.008;       // seconds
// Equals 1.5 samples at 48000 Hz, so a rounding difference of one sample still counts as
// continuous and a difference of two does not.
constexpr double kSeamlessSlack = 0.00003125;   // seconds
constexpr double kLCutFade = 0.01;              // seconds
constexpr std::size_t kEqualizerBands = 10;

bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// True when the settings are active (non-zero somewhere); throws for malformed ones.
bool check_audio_studio(const json& studio, const std::string& id) {
    // Null, {} and [] all mean no settings. Other non-objects, such as a string or a filled array,
    // throw.
    if (studio.is_null() || ((studio.is_object() || studio.is_array()) && studio.empty())) return false;
    if (!studio.is_object()) throw clip_error("invalid equalizer", id);
    const auto equalizer = studio.find("equalizer");
    if (equalizer == studio.end() || !equalizer->is_array() || equalizer->size() != kEqualizerBands) {
        throw clip_error("invalid equalizer", id);
    }
    // The loops keep validating after a non-zero value is found, and bypass is read last, so
    // malformed settings throw even when they are bypassed.
    bool active = false;
    for (const json& band : *equalizer) {
        const double gain = doc::number(band);
        if (!within(gain, -12.0, 12.0)) throw clip_error("invalid equalizer gain", id);
        active = active || gain != 0.0;
    }
    struct Setting {
        const char* name;
        double low;
        double high;
    };
    static constexpr Setting kSettings[] = {
        {"voiceEnhance", 0.0, 100.0}, {"noiseReduction", 0.0, 100.0}, {"outputDb", -12.0, 12.0}};
    for (const Setting& s : kSettings) {
        // A missing or non-numeric member throws the JSON library's own error; the clip error
        // covers just values out of range.
        const double v = studio.at(s.name).get<double>();
        if (!within(v, s.low, s.high)) throw clip_error("invalid audio studio setting", id);
        active = active || v != 0.0;
    }
    const bool bypass = studio.value("bypass", false);
    return active && !bypass;
}

bool plain_lcut(const json& lcut) {
    return lcut.is_null() || ((lcut.is_object() || lcut.is_array()) && lcut.empty());
}

[[noreturn]] void beyond_clock() { throw EngineError(phrase::kSampleClockRange); }

// S + round((out - in) * 48000), halves away from zero; the sum must stay a 64-bit sample.
std::int64_t lcut_end(std::int64_t start_sample, double source_in, double source_out) {
    const double length = std::round((source_out - source_in) * static_cast<double>(kSampleRate));
    // The upper literal rounds to 2^63 as a double, the first value that does not fit, hence >=.
    // The lower one rounds to -2^63, which does fit, hence <. Without this test the cast below
    // could be undefined.
    if (!std::isfinite(length) || length >= 9223372036854775807.0 || length < -9223372036854775807.0) {
        beyond_clock();
    }
    std::int64_t end = 0;
    if (__builtin_add_overflow(start_sample, static_cast<std::int64_t>(length), &end)) beyond_clock();
    return end;
}

}  // namespace

bool check_prepared_mix(const json& document, const Timebase& timebase, std::int64_t duration) {
    const auto mix = document.find("nativeAudio");
    if (mix == document.end()) return false;
    const auto fail = [] { return EngineError("invalid prepared audio mix"); };
    if (!mix->is_object()) throw fail();
    const auto path = mix->find("path");
    if (path == mix->end() || !path->is_string() || path->get_ref<const std::string&>().empty()) throw fail();
    const auto samples = mix->find("samples");
    if (samples == mix->end() || !samples->is_number_integer()) throw fail();
    const std::int64_t expected = timebase.sample_boundary(duration);
    // The parser stores non-negative integers as unsigned, so each storage type is compared in its
    // own form. Reading a huge unsigned count as signed could turn it negative. A float such as
    // 48000.0 has already been refused above.
    const bool equal = samples->is_number_unsigned()
                           ? samples->get<std::uint64_t>() == static_cast<std::uint64_t>(expected)
                           : samples->get<std::int64_t>() == expected;
    if (!equal) throw fail();
    return true;
}

void load_clip_audio(const ClipAudioInput& in, const Timebase& timebase, bool prepared_mix,
                     std::vector<AudioSegment>& segments, std::vector<std::string>& reasons) {
    const json& clip = in.clip;
    // Muted clips and clips without audio leave before their studio settings are looked at, so
    // malformed settings on them raise no error.
    if (in.track.value("muted", false) || clip.value("muted", false) || !clip.value("hasAudio", false)) return;
    if (in.kind != "audio" && clip.value("audioDetached", false)) return;
    if (in.kind != "audio" && in.kind != "video") return;

    const auto studio = clip.find("audioStudio");
    // The check comes before the prepared_mix test so that bad settings throw even when a mix
    // replaces the clips. A recorded reason does not end the function: the clip can still add a
    // second reason or its segment.
    if (studio != clip.end() && check_audio_studio(*studio, in.id) && !prepared_mix) {
        reasons.push_back(in.id + ": Audio Studio needs processing");
    }
    if (prepared_mix) return;
    if (in.speed != 1.0 || clip.value("reversed", false)) {
        reasons.push_back(in.id + ": audio speed/reverse");
        return;
    }
    if (clip.value("freeze", false)) return;

    const json& lcut = doc::member(clip, "lCut", doc::empty_object());
    const json& metadata = doc::member(clip, "metadata", doc::empty_object());

    const std::int64_t limit = timebase.max_frame();
    // Subtracting from the limit avoids overflow in start + duration. With a limit of 1000 and a
    // start of 900, a duration of 101 fails because 101 > 100. The sum taken further down relies
    // on this.
    if (in.start > limit || in.duration > limit - in.start) beyond_clock();
    const std::int64_t start_sample = timebase.sample_boundary(in.start);

    AudioSegment segment;
    segment.id = in.id;
    segment.start_sample = start_sample;
    if (plain_lcut(lcut)) {
        segment.source_in = in.source_in;
        // An audio clip's "metadata" is first read here: a non-object is the library's error.
        if (!metadata.is_object()) (void)metadata.value("audioFadeInSeconds", 0.0);
        const auto fade_in = metadata.find("audioFadeInSeconds");
        // A metadata value wins even when it is 0; the clip's frame count is read just when the
        // key is absent.
        segment.fade_in = fade_in != metadata.end()
                              ? doc::number(*fade_in)
                              : timebase.seconds(member_int64(clip, "fadeInFrames", 0));
        const auto fade_out = metadata.find("audioFadeOutSeconds");
        segment.fade_out = fade_out != metadata.end()
                               ? doc::number(*fade_out)
                               : timebase.seconds(member_int64(clip, "fadeOutFrames", 0));
        // Converts the end frame itself instead of adding a rounded length, so a clip ending at
        // frame 10 and one starting there get the same sample. The cut detection compares these
        // samples for exact equality.
        segment.end_sample = timebase.sample_boundary(in.start + in.duration);
        segment.gain = clip.value("gain", 1.0);
    } else {
        segment.source_in = lcut.at("sourceIn").get<double>();
        const double source_out = lcut.at("sourceOut").get<double>();
        segment.fade_in = lcut.value("fadeInSeconds", kLCutFade);
        segment.fade_out = lcut.value("fadeOutSeconds", kLCutFade);
        // The end follows the source range, not the clip's duration: from sample 48000, source 1.0
        // to 3.5 adds 120000 samples and ends at 168000. Such a segment can overlap the next one
        // on its track.
        segment.end_sample = lcut_end(start_sample, segment.source_in, source_out);
        segment.gain = lcut.value("gain", 1.0);
    }
    segment.path = clip.at("sourcePath").get<std::string>();
    segment.rate = 1.0;
    segment.lane = in.track_id;
    segments.push_back(std::move(segment));
}

void finish_audio_segments(std::vector<AudioSegment>& segments, const std::string* mix_path,
                           std::int64_t mix_end) {
    if (mix_path != nullptr) {
        AudioSegment mix;
        mix.id = kMixId;
        mix.path = *mix_path;
        mix.start_sample = 0;
        mix.end_sample = mix_end;
        mix.lane = kMixId;
        segments.push_back(std::move(mix));
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const AudioSegment& a, const AudioSegment& b) { return a.start_sample < b.start_sample; });

    // Segments of one file on one track, in sorted order. Both the protective fades and the
    // lanes only ever compare segments within such a group.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
    // Indexes are added in sorted order, so each group ascends by start sample. The successor
    // search and the lane assignment both depend on that.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        groups[{segments[i].lane, segments[i].path}].push_back(i);
    }

    const double rate = static_cast<double>(kSampleRate);
    for (const auto& [key, members] : groups) {
        if (mix_path != nullptr) break;  // with a prepared mix it is the only segment
        // Members by end sample, to find where each segment's predecessors end.
        std::vector<std::size_t> by_end = members;
        std::stable_sort(by_end.begin(), by_end.end(), [&](std::size_t x, std::size_t y) {
            return segments[x].end_sample < segments[y].end_sample;
        });
        std::vector<double> fade_in(members.size());
        std::vector<double> fade_out(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            const AudioSegment& a = segments[members[k]];
            bool predecessor = false;
            const auto first_end = std::lower_bound(
                by_end.begin(), by_end.end(), a.start_sample,
                [&](std::size_t i, std::int64_t sample) { return segments[i].end_sample < sample; });
            for (auto it = first_end; it != by_end.end() && segments[*it].end_sample == a.start_sample; ++it) {
                const AudioSegment& b = segments[*it];
                // A segment of zero length ends where it starts and would otherwise count as its
                // own neighbour.
                if (*it == members[k]) continue;
                // Compares the source time b has reached at the cut with where a begins. If b
                // plays from 2.0 s over samples 0 to 48000, an a starting at 48000 with source_in
                // 3.0 continues it; with 5.0 it is a real cut.
                if (std::fabs(b.source_in + static_cast<double>(a.start_sample - b.start_sample) / rate -
                              a.source_in) < kSeamlessSlack) {
                    predecessor = true;
                    break;
                }
            }
            bool successor = false;
            const auto first_start = std::lower_bound(
                members.begin(), members.end(), a.end_sample,
                [&](std::size_t i, std::int64_t sample) { return segments[i].start_sample < sample; });
            for (auto it = first_start; it != members.end() && segments[*it].start_sample == a.end_sample; ++it) {
                const AudioSegment& b = segments[*it];
                if (*it == members[k]) continue;
                if (std::fabs(a.source_in + static_cast<double>(a.end_sample - a.start_sample) / rate -
                              b.source_in) < kSeamlessSlack) {
                    successor = true;
                    break;
                }
            }
            // Keeps the added fade within a quarter of a short segment: 800 samples give 200,
            // about 0.0042 s. From 1536 samples on, the 0.008 s cap applies.
            const double quarter = static_cast<double>((a.end_sample - a.start_sample) / 4) / rate;
            const double q = std::min(quarter, kProtectiveFade);
            // A fade is added just where the source does not run on, and a longer fade of the
            // segment's own is kept: 0.005 becomes 0.008, while 0.5 stays. The fade-in is also
            // skipped when playback begins within the first 0.008 s of the source.
            fade_in[k] = !predecessor && a.source_in > kProtectiveFade ? std::max(a.fade_in, q) : a.fade_in;
            fade_out[k] = !successor ? std::max(a.fade_out, q) : a.fade_out;
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
            segments[members[k]].fade_in = fade_in[k];
            segments[members[k]].fade_out = fade_out[k];
        }
    }

    // Lanes: the first lane of the group that is free at the segment's start, else a new one.
    // Starts never decrease, so a lane that is free once stays free until it is taken:
    // busy lanes wait in a heap by end sample, free lanes in a heap by position.
    using Busy = std::pair<std::int64_t, std::size_t>;  // end sample, lane
    for (const auto& [key, members] : groups) {
        std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;
        std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free;
        // Numbering restarts for each group, so two files on one track can both have lane 0.
        std::size_t lanes = 0;
        for (std::size_t index : members) {
            AudioSegment& s = segments[index];
            // End samples are exclusive, so a lane ending exactly at this start is free again.
            // Segments 0-100, 50-150 and 100-200 get lanes 0, 1 and 0.
            while (!busy.empty() && busy.top().first <= s.start_sample) {
                free.push(busy.top().second);
                busy.pop();
            }
            std::size_t lane = lanes;
            if (free.empty()) {
                ++lanes;
            } else {
                lane = free.top();
                free.pop();
            }
            busy.emplace(s.end_sample, lane);
            s.lane += "#" + std::to_string(lane);
        }
    }
}

}  // namespace vantrel
