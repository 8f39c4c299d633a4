// Sound from containers whose timestamps are coarser than a sample (Matroska, WebM and FLV keep
// milliseconds), and from codecs that drop priming samples at the start, against the ffmpeg
// CLI's decode of the same file.

#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vantrel {
namespace {

using test::cli_f32le;
using test::fixture;
using test::kBudget;

// A chirp on each side (never periodic, so an alignment is unambiguous), 3 s at `rate`.
std::string chirp(int rate) {
    return "-f lavfi -i \"aevalsrc=0.6*sin(2*PI*(300+200*t)*t)|0.4*sin(2*PI*(500-50*t)*t):c=stereo:s=" +
           std::to_string(rate) + ":d=3\" ";
}

struct CoarseCase {
    const char* name;
    std::string args;  // ffmpeg output arguments after the chirp input
    const char* file;
    std::int64_t offset;  // where ffmpeg's first decoded sample lies on the 48 kHz clock
};

const CoarseCase kCoarse[] = {
    {"aac in mkv", "-c:a aac", "coarse_aac.mkv", 0},
    {"6-channel pcm in mkv",
     "-af \"pan=5.1|FL=c0|FR=c1|FC=0.5*c0|LFE=0.1*c1|BL=0.3*c0|BR=0.3*c1\" -c:a pcm_s16le", "coarse_pcm6.mkv", 0},
    {"mp3 in mka (44.1 kHz)", "-ar 44100 -c:a libmp3lame", "coarse_mp3_44.mka", 0},
    {"flac in mka (44.1 kHz)", "-ar 44100 -c:a flac", "coarse_flac_44.mka", 0},
    // The first packet decodes to nothing; the first samples carry the second packet's time, 3 ms.
    {"vorbis in webm", "-c:a libvorbis", "coarse_vorbis.webm", 144},
    // The pre-skip is dropped by the decoder: the first sample kept is the signal's first.
    {"opus in webm", "-c:a libopus", "coarse_opus.webm", 0},
    {"aac in flv (44.1 kHz)", "-ar 44100 -c:a aac", "coarse_aac.flv", 0},
    {"opus in ogg", "-c:a libopus", "coarse_opus.ogg", 0},
    {"aac in mp4", "-c:a aac", "coarse_aac.mp4", 0},
};

// The offset in [0, 4000) at which `ours` repeats `theirs` best (least squared difference over
// the first 9600 frames of theirs).
std::int64_t best_alignment(const std::vector<float>& ours, const std::vector<float>& theirs) {
    std::int64_t best = -1;
    double best_error = 0;
    const std::size_t span = std::min<std::size_t>(9600 * 2, theirs.size());
    for (std::int64_t k = 0; k < 4000; ++k) {
        if (static_cast<std::size_t>(k) * 2 + span > ours.size()) break;
        double error = 0;
        for (std::size_t i = 0; i < span && (best < 0 || error < best_error); ++i) {
            const double d = ours[k * 2 + i] - theirs[i];
            error += d * d;
        }
        if (best < 0 || error < best_error) {
            best = k;
            best_error = error;
        }
    }
    return best;
}

TEST(MediaPoolAudioTimestamps, CoarseTimestampsGiveFfmpegsContinuousSound) {
    for (const CoarseCase& c : kCoarse) {
        const std::string path = fixture(c.file, chirp(48000) + c.args);
        const std::vector<float> theirs = cli_f32le("-i " + path + " -ar 48000 -ac 2");
        const std::int64_t frames = static_cast<std::int64_t>(theirs.size() / 2);
        ASSERT_GT(frames, 3 * 48000 - 2000) << c.name;

        // Blocks as export and playback ask for them.
        MediaPool pool(4, kBudget);
        std::vector<float> ours;
        const int block = 1600;
        for (std::int64_t start = 0; start < frames + 4000; start += block) {
            const std::vector<float> part = pool.audio(path, start, block);
            ours.insert(ours.end(), part.begin(), part.end());
        }
        EXPECT_EQ(pool.stats().seeks, 0u) << c.name;

        const std::int64_t offset = best_alignment(ours, theirs);
        EXPECT_EQ(offset, c.offset) << c.name;
        if (offset < 0) continue;
        const auto nonzero = [&](std::int64_t from, std::int64_t to) {
            for (std::int64_t p = from; p < to; ++p)
                if (ours[p * 2] != 0.0f || ours[p * 2 + 1] != 0.0f) return p;
            return to;
        };
        EXPECT_EQ(nonzero(0, offset), offset) << c.name << ": sound before the first sample";
        std::int64_t differing = 0;
        std::int64_t first_difference = -1;
        double worst = 0;
        for (std::int64_t i = 0; i < frames * 2; ++i) {
            const double d = std::fabs(static_cast<double>(ours[offset * 2 + i]) - theirs[i]);
            if (d > 0) {
                ++differing;
                if (first_difference < 0) first_difference = i / 2;
                worst = std::max(worst, d);
            }
        }
        EXPECT_EQ(differing, 0) << c.name << ": first different frame " << first_difference << ", worst " << worst;
        const std::int64_t end = static_cast<std::int64_t>(ours.size() / 2);
        EXPECT_EQ(nonzero(offset + frames, end), end) << c.name << ": sound after the last sample";
    }
}

TEST(MediaPoolAudioTimestamps, RealGapsInCoarseTimestampsStaySilent) {
    // 2 s of 0.5 in 960-frame blocks whose second half is moved 10 ms (480 frames) later, and a
    // copy whose second half moves 10 ms earlier (the overlap is dropped), in milliseconds.
    struct Case {
        const char* name;
        const char* shift;
        std::int64_t gap;  // frames of silence from 48000 (negative: frames dropped)
    };
    const Case cases[] = {{"gap", "0.01", 480}, {"overlap", "-0.01", -480}};
    for (const Case& c : cases) {
        const std::string path =
            fixture(std::string("coarse_") + c.name + ".mkv",
                    "-f lavfi -i \"aevalsrc=0.5|0.5:c=stereo:s=48000:d=2\" -af \"asetnsamples=n=960,asetpts='if(gte(T,1),PTS+" +
                        std::string(c.shift) + "/TB,PTS)'\" -c:a pcm_f32le");
        MediaPool pool(4, kBudget);
        const std::vector<float> all = pool.audio(path, 0, 100000);
        auto at = [&](std::int64_t p) { return all[p * 2]; };
        EXPECT_EQ(at(47999), 0.5f) << c.name;
        if (c.gap > 0) {
            EXPECT_EQ(at(48000), 0.0f) << c.name;
            EXPECT_EQ(at(48000 + c.gap - 1), 0.0f) << c.name;
            EXPECT_EQ(at(48000 + c.gap), 0.5f) << c.name;
            EXPECT_EQ(at(96000 + c.gap - 1), 0.5f) << c.name;
            EXPECT_EQ(at(96000 + c.gap), 0.0f) << c.name;
        } else {
            EXPECT_EQ(at(96000 + c.gap - 1), 0.5f) << c.name;
            EXPECT_EQ(at(96000 + c.gap), 0.0f) << c.name;
        }
    }
}

TEST(MediaPoolAudioTimestamps, SeeksIntoCoarseTimestampsLandOnTheSignal) {
    // A block requested after a seek matches the same block read from the start within the
    // timestamps' resolution (a millisecond: 48 frames either way).
    const std::string path = fixture("coarse_aac.mkv", chirp(48000) + "-c:a aac");
    const std::vector<float> straight = MediaPool(4, kBudget).audio(path, 0, 3 * 48000);
    MediaPool pool(4, kBudget);
    const std::vector<float> sought = pool.audio(path, 100000, 4800);
    EXPECT_EQ(pool.stats().seeks, 1u);
    std::int64_t best = 0;
    double best_error = -1;
    for (std::int64_t shift = -48; shift <= 48; ++shift) {
        double error = 0;
        for (std::int64_t i = 1000; i < 4000; ++i) {
            const double d = sought[i * 2] - straight[(100000 + i + shift) * 2];
            error += d * d;
        }
        if (best_error < 0 || error < best_error) {
            best_error = error;
            best = shift;
        }
    }
    EXPECT_LE(std::abs(best), 48);
    EXPECT_LT(best_error, 1e-6);
}

}  // namespace
}  // namespace vantrel
