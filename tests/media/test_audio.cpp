/*
 * Checks the sound that MediaPool returns, as interleaved stereo floats at 48 kHz, against known
 * constants or against the ffmpeg CLI's decode of the same file. Small functions make the sources
 * on demand, and slice and expect_range turn a position on the 48 kHz clock into the samples a
 * block should hold, with silence outside the source. The tests also read the pool's seek and
 * session counters, which accumulate over a pool's life, so cases that count from zero build their
 * own pool and the order of requests within a case matters.
 */
#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace vantrel {
namespace {

using test::cli_f32le;
using test::fixture;

using test::kBudget;
using test::message_of;

// Lossless 48 kHz stereo: exact sample values, WAV timestamps in samples.
std::string sine48_wav() {
    // The two sides differ in pitch and level, so swapped or merged channels cannot pass a
    // comparison.
    return fixture("sine48.wav",
                   "-f lavfi -i \"aevalsrc=sin(2*PI*440*t)|0.5*sin(2*PI*660*t):c=stereo:s=48000:d=3\" -c:a pcm_f32le");
}
// 48000 frames of 0.5 on both sides. A float holds 0.5 exactly, so tests can compare with == and
// need no reference decode.
std::string half_wav() {
    return fixture("half.wav", "-f lavfi -i \"aevalsrc=0.5|0.5:c=stereo:s=48000:d=1\" -c:a pcm_f32le");
}
// Mono 44.1 kHz: resampled and upmixed on the way in.
std::string sine44_wav() {
    // 1.5 s is 66150 frames at 44.1 kHz and 72000 at 48 kHz.
    return fixture("sine44.wav", "-f lavfi -i \"sine=frequency=1000:sample_rate=44100:duration=1.5\" -c:a pcm_s16le");
}
// The file also carries a video stream, so the pool has to pick out the audio one.
std::string aac_mp4() {
    return fixture("tone_aac.mp4",
                   "-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                   "-c:a aac -ac 2 -b:a 128k -shortest");
}
// Audio that starts 0.5 s after the video, in 960-sample frames (Matroska keeps milliseconds).
std::string late_audio_mkv() {
    return fixture("late_audio.mkv",
                   "-f lavfi -i testsrc2=s=64x36:r=30:d=3 -f lavfi -i \"aevalsrc=0.5|0.5:c=stereo:s=48000:d=2\" "
                   "-filter_complex \"[1:a]asetnsamples=n=960,asetpts=PTS+0.5/TB[a]\" -map 0:v -map \"[a]\" "
                   "-c:v ffv1 -c:a pcm_f32le");
}
// 2 s of 0.5 whose second half is moved `gap` seconds later.
std::string gap_mkv(int gap) {
    // The gap is part of the file name, so each length gets its own fixture. Blocks of 960 samples
    // last 20 ms, which puts the 1 s mark on a block boundary: with a gap of 3 the sound fills
    // frames 0 to 48000 and 192000 to 240000.
    return fixture("gap" + std::to_string(gap) + "s.mkv",
                   "-f lavfi -i \"aevalsrc=0.5|0.5:c=stereo:s=48000:d=2\" -af \"asetnsamples=n=960,asetpts='if(gte(T,1),PTS+" +
                       std::to_string(gap) + "/TB,PTS)'\" -c:a pcm_f32le");
}

// Cuts `count` stereo frames from `start` out of interleaved samples. Frames outside the source
// stay zero, as the pool is expected to return them: start 143000 and count 2000 on a source of
// 144000 frames give 1000 copied frames, then 1000 silent ones.
std::vector<float> slice(const std::vector<float>& all, std::int64_t start, std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(count) * 2, 0.0f);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t j = start + i;
        // Testing the index of the right sample covers the left one too.
        if (j >= 0 && j * 2 + 1 < static_cast<std::int64_t>(all.size())) {
            out[i * 2] = all[j * 2];
            out[i * 2 + 1] = all[j * 2 + 1];
        }
    }
    return out;
}

// Every frame in [from, to) of a block that starts at `start` has the value v on both sides.
void expect_range(const std::vector<float>& block, std::int64_t start, std::int64_t from, std::int64_t to, float v,
                  const std::string& what) {
    for (std::int64_t p = from; p < to; ++p) {
        // The index is relative to the block: frame 48000 of a block starting at 40000 is at
        // sample 16000. Nothing is bounds-checked, so callers must keep [from, to) inside the
        // block.
        const std::size_t i = static_cast<std::size_t>(p - start) * 2;
        if (block[i] != v || block[i + 1] != v) {
            ADD_FAILURE() << what << ": frame " << p << " is " << block[i] << ", " << block[i + 1] << " not " << v;
            // Stops at the first wrong frame, so a shifted block gives one message and not
            // thousands.
            return;
        }
    }
}

TEST(MediaPoolAudio, LosslessSourcesComeOutSampleExact) {
    MediaPool pool(4, kBudget);
    const std::vector<float> half = pool.audio(half_wav(), 0, 48000 + 2000);
    expect_range(half, 0, 0, 48000, 0.5f, "constant");
    expect_range(half, 0, 48000, 50000, 0.0f, "past the end");

    // Blocks of odd sizes, each starting where the last ended, against the file's own samples.
    const std::string path = sine48_wav();
    const std::vector<float> expected = cli_f32le("-i " + path);
    // Without this check a short or empty reference would be padded with zeros by slice, and the
    // test would compare against silence.
    ASSERT_EQ(expected.size(), 3u * 48000 * 2);
    std::int64_t start = 0;
    // The starts become 0, 1600, 2377, 2378, 6474 and 8075, and the last block ends at 38075, well
    // inside the 144000 frames.
    for (int count : {1600, 777, 1, 4096, 1601, 30000}) {
        ASSERT_EQ(pool.audio(path, start, count), slice(expected, start, count)) << start;
        start += count;
    }
    EXPECT_EQ(pool.stats().seeks, 0u);
    // A fresh session starting past 1 s seeks, and still lands on the exact samples.
    MediaPool fresh(4, kBudget);
    EXPECT_EQ(fresh.audio(path, 100003, 2000), slice(expected, 100003, 2000));
    EXPECT_EQ(fresh.stats().seeks, 1u);
    EXPECT_EQ(fresh.audio(path, 5000, 3000), slice(expected, 5000, 3000));  // before the buffer: seek
    EXPECT_EQ(fresh.stats().seeks, 2u);
    EXPECT_GT(fresh.stats().cache_bytes, 0u);
    EXPECT_EQ(fresh.stats().audio_sessions, 1u);
}

TEST(MediaPoolAudio, ResamplingMatchesFfmpeg) {
    struct Case {
        std::string path;
        bool mono;
    };
    const Case cases[] = {
        {sine44_wav(), true},
        {fixture("sine22.wav", "-f lavfi -i \"aevalsrc=0.8*sin(2*PI*300*t)|0.3*sin(2*PI*500*t):c=stereo:s=22050:d=1\" "
                               "-c:a pcm_f32le"),
         false},
        {fixture("sine96.wav", "-f lavfi -i \"aevalsrc=0.8*sin(2*PI*300*t)|0.3*sin(2*PI*500*t):c=stereo:s=96000:d=1\" "
                               "-c:a pcm_s16le"),
         false},
        {fixture("sine8k.mkv", "-f lavfi -i \"sine=frequency=200:sample_rate=8000:duration=1\" -c:a pcm_s16le"), true},
    };
    for (const Case& c : cases) {
        const std::vector<float> expected = cli_f32le("-i " + c.path + " -ac 2 -ar 48000");
        // Asks for 3000 frames more than the CLI gives, to see what follows the end of the
        // resampled sound.
        const std::int64_t total = static_cast<std::int64_t>(expected.size() / 2) + 3000;
        MediaPool pool(4, kBudget);
        const std::vector<float> ours = pool.audio(c.path, 0, static_cast<int>(total));
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(ours[i] - expected[i])));
        EXPECT_LE(worst, 1e-6) << c.path;
        if (c.mono) {
            EXPECT_EQ(ours[2 * 1000], ours[2 * 1000 + 1]) << c.path;  // the same on both sides
        }
        expect_range(ours, 0, static_cast<std::int64_t>(expected.size() / 2), total, 0.0f, "after the resampler tail");
    }
}

TEST(MediaPoolAudio, ConsecutiveBlocksEqualOneLongBlock) {
    struct Source {
        const char* name;
        // A function and not a path, so each fixture is made when its turn comes in the loop.
        std::function<std::string()> path;
        std::int64_t frames;
    };
    // Each frame count runs past the nominal end of its source, for example 76000 against 72000
    // for the resampled one, so the end of the stream is compared too.
    const Source sources[] = {
        {"resampled", sine44_wav, 76000},
        {"aac", aac_mp4, 52000},
        {"late", late_audio_mkv, 130000},
        {"gap 1 s", [] { return gap_mkv(1); }, 150000},
        {"gap 3 s", [] { return gap_mkv(3); }, 245000},
    };
    for (const Source& src : sources) {
        const std::string path = src.path();
        const std::vector<float> whole = MediaPool(4, kBudget).audio(path, 0, static_cast<int>(src.frames));
        // 1600 frames are one picture at 30 fps; 1001 makes the joins fall at other places.
        for (int block : {1600, 1001}) {
            MediaPool pool(4, kBudget);
            std::vector<float> joined;
            for (std::int64_t start = 0; start < src.frames; start += block) {
                // The last block may be shorter: 76000 frames in blocks of 1600 leave 800.
                const int count = static_cast<int>(std::min<std::int64_t>(block, src.frames - start));
                const std::vector<float> part = pool.audio(path, start, count);
                joined.insert(joined.end(), part.begin(), part.end());
            }
            // Exact equality, even for the resampled source: a resampler restarted between blocks
            // would show at the joins.
            EXPECT_EQ(joined, whole) << src.name << " in blocks of " << block;
            EXPECT_EQ(pool.stats().seeks, 0u) << src.name;
        }
    }
}

TEST(MediaPoolAudio, LeadingOffsetsAndTimestampGaps) {
    MediaPool pool(8, kBudget);
    const std::vector<float> late = pool.audio(late_audio_mkv(), 0, 130000);
    expect_range(late, 0, 0, 24000, 0.0f, "before the first audio frame");
    expect_range(late, 0, 24000, 24000 + 96000, 0.5f, "late audio");
    expect_range(late, 0, 24000 + 96000, 130000, 0.0f, "after");

    // A gap up to 2 s becomes silence of its length.
    const std::vector<float> gap1 = pool.audio(gap_mkv(1), 0, 150000);
    expect_range(gap1, 0, 0, 48000, 0.5f, "gap 1 s: first second");
    expect_range(gap1, 0, 48000, 96000, 0.0f, "gap 1 s: gap");
    expect_range(gap1, 0, 96000, 144000, 0.5f, "gap 1 s: second second");
    expect_range(gap1, 0, 144000, 150000, 0.0f, "gap 1 s: end");

    // A longer gap restarts the buffer; the frames between are silence, and the frames of the
    // same request before the gap keep their values.
    const std::vector<float> gap3 = pool.audio(gap_mkv(3), 0, 245000);
    expect_range(gap3, 0, 0, 48000, 0.5f, "gap 3 s: first second");
    expect_range(gap3, 0, 48000, 192000, 0.0f, "gap 3 s: gap");
    expect_range(gap3, 0, 192000, 240000, 0.5f, "gap 3 s: second second");
    // The extra key opens a separate session, so this block is not served from what the previous
    // request left behind. It starts before 1 s and spans both edges of the gap.
    const std::vector<float> across = pool.audio(gap_mkv(3), 40000, 160000, "again");
    expect_range(across, 40000, 40000, 48000, 0.5f, "gap 3 s across");
    expect_range(across, 40000, 48000, 192000, 0.0f, "gap 3 s across");
    expect_range(across, 40000, 192000, 200000, 0.5f, "gap 3 s across");
    EXPECT_EQ(pool.stats().seeks, 0u);
}

TEST(MediaPoolAudio, SeeksOnlyOnJumps) {
    const std::string path = sine48_wav();
    const std::vector<float> expected = cli_f32le("-i " + path);
    struct Step {
        std::int64_t start;
        std::uint64_t seeks;  // total after the step
    };
    const std::vector<std::vector<Step>> cases = {
        {{0, 0}, {1600 + 24000, 0}},                 // 0.5 s past the block's end: decode forward
        {{0, 0}, {1600 + 72000, 1}},                 // 1.5 s past it: seek
        {{48000, 0}, {60000, 0}, {30000, 1}},        // a first request at 1 s reads from the start; back: seek
        {{96000, 1}, {96000, 1}, {97600, 1}},        // fresh past 1 s seeks once; the same block again does not
        {{0, 0}, {200000, 1}, {1600, 2}},            // past the end and back: the source is read again
        {{300000, 1}, {5000, 2}, {6600, 2}},         // a fresh session past the end, then inside the source
    };
    // A new pool for each case starts the seek count at zero.
    for (const auto& steps : cases) {
        MediaPool pool(4, kBudget);
        for (const Step& step : steps) {
            // The samples are checked along with the count, so neither decoding on nor seeking may
            // return the wrong place.
            EXPECT_EQ(pool.audio(path, step.start, 1600), slice(expected, step.start, 1600)) << step.start;
            EXPECT_EQ(pool.stats().seeks, step.seeks) << step.start;
        }
    }
}

TEST(MediaPoolAudio, ErrorsKeysAndSessionLimit) {
    MediaPool pool(1, kBudget);
    EXPECT_EQ(message_of([&] { pool.audio(test::colour_frames(), 0, 100); }), "find stream: Stream not found");
    EXPECT_EQ(message_of([&] { pool.audio("/nonexistent.wav", 0, 100); }), "open source: No such file or directory");
    EXPECT_EQ(pool.stats().audio_sessions, 0u);
    // Two files take turns in a pool limited to one session, so each request has to replace the
    // other file's session and still give the right samples.
    for (int round = 0; round < 3; ++round) {
        expect_range(pool.audio(half_wav(), 1000, 500), 1000, 1000, 1500, 0.5f, "half");
        EXPECT_EQ(pool.stats().audio_sessions, 1u);
        expect_range(pool.audio(late_audio_mkv(), 0, 500), 0, 0, 500, 0.0f, "late");
        EXPECT_EQ(pool.stats().audio_sessions, 1u);
    }
    MediaPool keyed(4, kBudget);
    keyed.audio(half_wav(), 0, 10);
    keyed.audio(half_wav(), 0, 10, "second");
    EXPECT_EQ(keyed.stats().audio_sessions, 2u);
    EXPECT_EQ(keyed.stats().video_sessions, 0u);
    EXPECT_TRUE(keyed.audio(half_wav(), 0, 0).empty());
}

TEST(MediaPoolAudio, ChannelCountChangingMidStream) {
    // One second of stereo AAC followed by one second of mono in a single transport stream.
    const std::string stereo = fixture("tone_stereo.ts", "-f lavfi -i \"sine=f=440:r=48000:d=1\" -ac 2 -c:a aac");
    const std::string mono = fixture("tone_mono.ts", "-f lavfi -i \"sine=f=440:r=48000:d=1\" -ac 1 -c:a aac");
    // The concat protocol joins the files' bytes and the stream copy leaves the packets as they
    // are, so the channel count really changes inside one stream.
    const std::string joined = fixture("tone_stereo_mono.ts", "-i \"concat:" + stereo + "|" + mono + "\" -c copy");
    MediaPool pool(4, kBudget);
    const std::vector<float> all = pool.audio(joined, 0, 2 * 48000);
    const std::vector<float> cli = cli_f32le("-i " + joined + " -ac 2 -ar 48000");
    ASSERT_GE(cli.size(), 2u * 90000);
    // Two positions in each half, all thousands of frames away from the join near 48000. The size
    // check above keeps the highest index, 2 * 85000 + 1, in range.
    for (std::int64_t p : {10000, 40000, 60000, 85000}) {
        EXPECT_NEAR(all[2 * p], cli[2 * p], 1e-4) << p;
        EXPECT_NEAR(all[2 * p + 1], cli[2 * p + 1], 1e-4) << p;
    }
}

TEST(MediaPoolAudio, PositionsAtTheEndsOfTheRangeAreSilence) {
    const long long kMax = std::numeric_limits<long long>::max();
    const long long kMin = std::numeric_limits<long long>::min();
    // For kMax - 10, start plus 100 frames does not fit in 64 bits. The ordinary positions placed
    // after extreme ones check that the session still finds the sound afterwards.
    const std::vector<std::vector<long long>> cases = {
        {kMax - 10}, {kMin}, {0, kMin}, {0, kMax - 10}, {kMin, 1000}, {kMax - 10, 1000}, {1000, kMax, kMin, 2000},
    };
    for (const auto& starts : cases) {
        MediaPool pool(4, kBudget);
        for (long long start : starts) {
            // No block of 100 frames here straddles an end of the source, so one value holds for
            // all 200 samples.
            const float expected = start >= 0 && start < 48000 ? 0.5f : 0.0f;
            const std::vector<float> block = pool.audio(half_wav(), start, 100);
            ASSERT_EQ(block.size(), 200u);
            EXPECT_EQ(std::count(block.begin(), block.end(), expected), 200) << start;
        }
    }
}

}  // namespace
}  // namespace vantrel
