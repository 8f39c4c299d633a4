// The audio mixer on lossless constant and sine sources: gains, fades at exact samples,
// the end of the timeline, L-cut ends, the prepared mix, clipping and block continuity.
#include "media/stage_times.h"
#include "core/errors.h"
#include "render/render_core.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// Both channels carry the same constant, and 32-bit float PCM stores it without integer
// quantising, so the tests can compare mixed samples with exact equality. The file lasts 4 s,
// longer than the clips that play it.
std::string constant_wav(const std::string& name, const std::string& value) {
    return test::fixture(name, "-f lavfi -i \"aevalsrc=" + value + "|" + value +
                                   ":c=stereo:s=48000:d=4\" -c:a pcm_f32le");
}

// Left and right differ in pitch and level, so swapped channels show up as wrong samples. Neither
// peaks above 0.6, which keeps clipping at 1 out of these comparisons.
const char* kSineExpr = "aevalsrc=0.6*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):c=stereo:s=48000:d=4";

std::string sine_wav() { return test::fixture("mix_sine.wav", std::string("-f lavfi -i \"") + kSineExpr + "\" -c:a pcm_f32le"); }

// The same sine as raw interleaved floats, read straight from the file.
const std::vector<float>& sine_samples() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls do not read the file again.
    static const std::vector<float> samples = [] {
        const std::string path =
            test::fixture("mix_sine.f32", std::string("-f lavfi -i \"") + kSineExpr + "\" -c:a pcm_f32le -f f32le");
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this line from being parsed as a
        // function declaration.
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> out(bytes.size() / 4);
        // The little-endian bytes are taken over as they stand, so the host must be little-endian
        // too.
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }();
    return samples;
}

// Start and duration count timeline frames. At 30 frames and 48000 samples a second a frame is
// 1600 samples, so start 30 means sample 48000.
json audio_clip(const std::string& id, const std::string& path, std::int64_t start, std::int64_t duration) {
    return json{{"id", id}, {"kind", "audio"}, {"hasAudio", true}, {"start", start}, {"duration", duration},
                {"sourcePath", path}};
}

// Takes one JSON array of clips per track; clips that should overlap go in separate arrays.
json document(std::int64_t duration, const std::vector<json>& tracks) {
    json doc{{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", duration}, {"tracks", json::array()}};
    for (const json& clips : tracks) doc["tracks"].push_back(json{{"clips", clips}});
    return doc;
}

std::unique_ptr<RenderCore> make_core(const json& doc) {
    return std::make_unique<RenderCore>(Timeline(doc), 64, 36, 4, json::array(), "cpu");
}

// Repeats the mixer's arithmetic: gain times source in double, then the fade factor, then a single
// rounding to float. Another order could differ in the last bit and fail the exact comparisons.
float mixed(double factor, double gain, float source) {
    return static_cast<float>(factor * (gain * static_cast<double>(source)));
}

TEST(AudioMix, BlockArgumentsAndSizes) {
    auto core = make_core(document(30, {json::array({audio_clip("a", constant_wav("mix_half.wav", "0.5"), 0, 30)})}));
    // A negative start, a negative count, and one sample more than the 96000 that are accepted
    // further down.
    for (auto [start, count] : {std::pair<std::int64_t, int>{-1, 10}, {0, -1}, {0, 96001}}) {
        try {
            core->audio(start, count);
            FAIL() << start << " " << count;
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "invalid audio block");
        }
    }
    // A count of zero is a valid request and gives an empty block, not an error.
    EXPECT_TRUE(core->audio(0, 0).empty());
    // Starts near the end of the 64-bit sample range are far past the timeline: silence.
    for (auto [start, count] : {std::pair<std::int64_t, int>{INT64_MAX, 10}, {INT64_MAX - 5, 96000}}) {
        // Start plus count does not fit in 64 bits for either pair, yet the block must still come
        // back at full length.
        EXPECT_EQ(core->audio(start, count), std::vector<float>(static_cast<std::size_t>(count) * 2, 0.0f)) << start;
    }
    // The counter may already hold time from earlier blocks, so the test looks for growth and not
    // for a fixed value.
    const std::uint64_t before = stage_times().audio_us.load();
    EXPECT_EQ(core->audio(0, 96000).size(), 192000u);
    EXPECT_GT(stage_times().audio_us.load(), before);
}

TEST(AudioMix, UnreadableSourceFailsTheBlockOnlyWhereItSounds) {
    auto core = make_core(document(60, {json::array({audio_clip("a", test::fixture_dir() + "/no-such.wav", 30, 30)})}));
    EXPECT_EQ(core->audio(0, 48000), std::vector<float>(96000, 0.0f));  // before the clip: not opened
    // Samples 47000 to 48999 reach 1000 samples into the clip at 48000, so now the missing file
    // matters.
    EXPECT_THROW(core->audio(47000, 2000), EngineError);
    EXPECT_EQ(core->audio(0, 10).size(), 20u);  // the core stays usable
}

TEST(AudioMix, GainIsAppliedInDoubleAndRoundedToFloat) {
    const std::string path = constant_wav("mix_08.wav", "0.8");
    json clip = audio_clip("a", path, 0, 30);
    clip["gain"] = 0.5;
    auto core = make_core(document(30, {json::array({clip})}));
    const std::vector<float> block = core->audio(0, 48000);
    const float expected = mixed(1.0, 0.5, 0.8f);
    // A protective 8 ms fade-out (384 samples) ends the segment; no fade-in at source 0.
    for (int i = 0; i < 48000 - 384; ++i) {
        ASSERT_EQ(block[2 * i], expected) << i;
        ASSERT_EQ(block[2 * i + 1], expected) << i;
    }
    // The fade factor is the number of samples left over 384. The last sample still has one left,
    // itself, so it plays at 1/384 and not at zero.
    EXPECT_EQ(block[2 * (48000 - 1)], mixed(1.0 / 384.0, 0.5, 0.8f));
}

TEST(AudioMix, FadeInStartsSilentAtTheSegmentStartInsideABlock) {
    json clip = audio_clip("a", constant_wav("mix_half.wav", "0.5"), 30, 60);
    // 0.5 s is 24000 samples, the divisor of the factors below.
    clip["metadata"] = {{"audioFadeInSeconds", 0.5}};
    auto core = make_core(document(90, {json::array({clip})}));
    // The block straddles the segment's start at sample 48000.
    const std::vector<float> block = core->audio(47000, 30000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[2 * i], 0.0f) << i;
    auto at = [&](int segment_sample) { return block[2 * (1000 + segment_sample)]; };
    EXPECT_EQ(at(0), 0.0f);
    EXPECT_EQ(at(1), mixed(1.0 / 24000.0, 1.0, 0.5f));
    // 6000 / 24000 = 0.25, times 0.5 gives 0.125, which a float holds exactly.
    EXPECT_EQ(at(6000), 0.125f);
    EXPECT_EQ(at(12000), 0.25f);
    EXPECT_EQ(at(23999), mixed(23999.0 / 24000.0, 1.0, 0.5f));
    for (int i = 24000; i < 29000; ++i) ASSERT_EQ(at(i), 0.5f) << i;
}

TEST(AudioMix, LCutPlaysItsRangeWithShortFadesAndStopsAtTheTimelineEnd) {
    // Source seconds 1 to 3.5 from timeline sample 0: segment 0 .. 120000, fades of 480 samples.
    json clip = audio_clip("a", sine_wav(), 0, 30);
    // The cut sets the length, not the clip's 30 frames: 2.5 s is 120000 samples, against 48000
    // for the duration. Timeline sample i plays source sample 48000 + i.
    clip["lCut"] = {{"sourceIn", 1.0}, {"sourceOut", 3.5}};
    const std::vector<float>& source = sine_samples();
    {
        auto core = make_core(document(90, {json::array({clip})}));
        const std::vector<float> block = core->audio(0, 96000);
        EXPECT_EQ(block[0], 0.0f);
        // 240 of 480 fade samples have passed, hence the factor 0.5.
        EXPECT_EQ(block[2 * 240], mixed(0.5, 1.0, source[2 * (48000 + 240)]));
        for (int i = 480; i < 96000; i += 997) {
            ASSERT_EQ(block[2 * i], source[2 * (48000 + i)]) << i;
            ASSERT_EQ(block[2 * i + 1], source[2 * (48000 + i) + 1]) << i;
        }
        const std::vector<float> tail = core->audio(119000, 2000);
        // Index 999 is sample 119999, the last of the segment, with one of 480 fade samples left.
        EXPECT_EQ(tail[2 * 999], mixed(1.0 / 480.0, 1.0, source[2 * (48000 + 119999)]));
        EXPECT_EQ(tail[2 * 999 + 1], mixed(1.0 / 480.0, 1.0, source[2 * (48000 + 119999) + 1]));
        for (int i = 1000; i < 2000; ++i) ASSERT_EQ(tail[2 * i], 0.0f) << i;
    }
    {
        // A timeline of 60 frames ends at sample 96000, inside the L-cut.
        auto core = make_core(document(60, {json::array({clip})}));
        const std::vector<float> straddle = core->audio(95000, 2000);
        // Sample 95999 is the last before the timeline ends and plays at full level: the fade-out
        // belongs to the segment's own end and would start at 119520.
        EXPECT_EQ(straddle[2 * 999], source[2 * (48000 + 95999)]);
        for (int i = 1000; i < 2000; ++i) ASSERT_EQ(straddle[2 * i], 0.0f) << i;
        for (float v : core->audio(96000, 4000)) ASSERT_EQ(v, 0.0f);
        for (float v : core->audio(500000, 100)) ASSERT_EQ(v, 0.0f);
    }
}

TEST(AudioMix, PreparedMixReplacesClipAudioUntilTheEnd) {
    json doc = document(30, {json::array({audio_clip("a", constant_wav("mix_08.wav", "0.8"), 0, 30)})});
    doc["nativeAudio"] = {{"path", constant_wav("mix_half.wav", "0.5")}, {"samples", 48000}};
    auto core = make_core(doc);
    // The block runs from 46000 to 50000, so the mix's 48000 samples end at index 2000. Clip audio
    // leaking in would move the first half away from 0.5.
    const std::vector<float> block = core->audio(46000, 4000);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(block[2 * i], 0.5f) << i;  // no fades, gain 1
    for (int i = 2000; i < 4000; ++i) ASSERT_EQ(block[2 * i], 0.0f) << i;
}

TEST(AudioMix, SumIsHardClipped) {
    const std::string full = constant_wav("mix_full.wav", "1");
    const std::string negative = constant_wav("mix_neg.wav", "-0.75");
    json quiet = audio_clip("q", negative, 0, 30);
    auto core = make_core(document(30, {json::array({audio_clip("a", full, 0, 30)}),
                                        json::array({audio_clip("b", full, 0, 30)})}));
    // Samples 1000 to 1099 lie outside the fades, so the plain sums are 2 here and -1.5 below.
    const std::vector<float> block = core->audio(1000, 100);
    for (float v : block) ASSERT_EQ(v, 1.0f);
    auto low = make_core(document(30, {json::array({quiet}), json::array({audio_clip("r", negative, 0, 30)})}));
    for (float v : low->audio(1000, 100)) ASSERT_EQ(v, -1.0f);
}

TEST(AudioMix, ConsecutiveBlocksEqualOneBlock) {
    json clip = audio_clip("a", sine_wav(), 10, 60);
    clip["sourceIn"] = 0.25;
    clip["sourceOut"] = 2.25;
    const json doc = document(90, {json::array({clip})});
    auto whole = make_core(doc);
    // A second core, so that the pieces cannot profit from anything the single large request left
    // behind.
    auto pieces = make_core(doc);
    const std::int64_t start = 15000;
    const std::vector<float> one = whole->audio(start, 9000);
    std::vector<float> joined;
    std::int64_t s = start;
    // The clip starts at sample 16000. The first piece ends right before it, the second holds just
    // its first sample, and the others end at 17600, 20000 and 24000, which makes 9000 samples in
    // all.
    for (int n : {1000, 1, 1599, 2400, 4000}) {
        const std::vector<float> part = pieces->audio(s, n);
        joined.insert(joined.end(), part.begin(), part.end());
        s += n;
    }
    ASSERT_EQ(joined.size(), one.size());
    // Compares the bits, so even 0.0 against -0.0 would fail.
    EXPECT_EQ(std::memcmp(joined.data(), one.data(), one.size() * 4), 0);
    // Timeline sample 16000 + k plays source sample 12000 + k (0.25 s in).
    EXPECT_EQ(one[2 * (20000 - start)], sine_samples()[2 * (12000 + 4000)]);
    EXPECT_EQ(one[2 * (20000 - start) + 1], sine_samples()[2 * (12000 + 4000) + 1]);
}

}  // namespace
}  // namespace vantrel
