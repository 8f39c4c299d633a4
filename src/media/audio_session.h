#pragma once

#include "media/ffmpeg_ptr.h"
#include "media/source.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::media {

// One open audio source, resampled to stereo float at 48000 Hz into a buffer addressed by
// sample position; requests that move forward decode on without seeking.
struct AudioSession {
    Source src;
    ResamplerPtr resampler;
    std::vector<float> buffer;  // interleaved left/right
    std::int64_t buffer_start = 0;
    std::int64_t buffer_end = -1;
    bool anchored = false;
    bool drained = false;
    std::uint64_t last_use = 0;
    // A frame whose position differs from the buffer end by less than this many frames follows
    // on without a gap or an overlap: the difference is the rounding of its timestamp.
    std::int64_t rounding = 3;
    // The source has no audio in [silent from, buffer start): requests there need no seek.
    std::int64_t silent_from = 0;
    // What the resampler takes in: frames in another layout, format or rate (a stream whose
    // channel count changes midway) need it set up again before they can be converted.
    AVChannelLayout input_layout{};
    int input_format = AV_SAMPLE_FMT_NONE;
    int input_rate = 0;

    AudioSession() = default;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    ~AudioSession() { av_channel_layout_uninit(&input_layout); }

    std::int64_t buffered() const { return static_cast<std::int64_t>(buffer.size() / 2); }
};

std::unique_ptr<AudioSession> open_audio_session(const std::string& path);

// 2 x count interleaved stereo floats: sample frames start .. start + count - 1 of the source,
// 0.0 where the source has none.
std::vector<float> read_audio(AudioSession& s, long long start, int count);

}  // namespace vantrel::media
