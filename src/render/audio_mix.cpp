// The audio mixer: one block of the timeline's sound from its audio segments.
#include "render/render_core.h"

#include "core/errors.h"
#include "media/stage_times.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

constexpr int kMaxBlock = 96000;  // two seconds

}  // namespace

std::vector<float> RenderCore::audio(std::int64_t start, int count) {
    if (start < 0 || count < 0 || count > kMaxBlock) throw EngineError("invalid audio block");
    StageTimer timer(stage_times().audio_us);

    std::vector<float> block(static_cast<std::size_t>(count) * 2, 0.0f);
    const std::int64_t end_of_timeline = timeline.timebase.sample_boundary(timeline.duration);
    // Past the end of the timeline nothing sounds, so the block's end is capped there
    // (which also keeps start + count from overflowing for starts near the 64-bit limit).
    const std::int64_t block_end = start > end_of_timeline - count ? end_of_timeline : start + count;
    const double rate = static_cast<double>(kSampleRate);

    for (const AudioSegment& segment : timeline.audio) {
        const std::int64_t a = std::max(start, segment.start_sample);
        const std::int64_t b = std::min({segment.end_sample, block_end, end_of_timeline});
        if (a >= b) continue;

        const std::int64_t source_start = (a - segment.start_sample) + std::llround(segment.source_in * rate);
        const int n = static_cast<int>(b - a);
        const std::vector<float> source = pool.audio(segment.path, source_start, n, segment.lane);

        const double fade_in_samples = segment.fade_in * rate;
        const double fade_out_samples = segment.fade_out * rate;
        const double gain = segment.gain;
        float* out = block.data() + static_cast<std::size_t>(a - start) * 2;
        const float* in = source.data();
        for (std::int64_t i = a; i < b; ++i, out += 2, in += 2) {
            double fi = 1.0;
            if (segment.fade_in > 0) fi = std::min(static_cast<double>(i - segment.start_sample) / fade_in_samples, 1.0);
            double fo = 1.0;
            if (segment.fade_out > 0) fo = std::min(static_cast<double>(segment.end_sample - i) / fade_out_samples, 1.0);
            const double g = std::max(std::min(fi, fo), 0.0);
            out[0] += static_cast<float>(g * (gain * static_cast<double>(in[0])));
            out[1] += static_cast<float>(g * (gain * static_cast<double>(in[1])));
        }
    }

    // Hard clipping of the sum.
    for (float& v : block) v = std::clamp(v, -1.0f, 1.0f);
    return block;
}

}  // namespace vantrel
