#include "media/audio_session.h"

#include "core/sample_clock.h"
#include "media/ffmpeg_error.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <limits>

namespace vantrel::media {

namespace {

constexpr double kSampleRateD = static_cast<double>(kSampleRate);

// Exact sample position of a timestamp: trunc((ts x time base - start) x 48000), in integers.
std::int64_t sample_position(std::int64_t ts, AVRational tb, std::int64_t start_us) {
    const __int128 numerator = static_cast<__int128>(ts) * tb.num * kSampleRate * AV_TIME_BASE -
                               static_cast<__int128>(start_us) * kSampleRate * tb.den;
    const __int128 denominator = static_cast<__int128>(tb.den) * AV_TIME_BASE;
    return static_cast<std::int64_t>(numerator / denominator);
}

// Sets the resampler up from the given input to stereo packed float at 48000 Hz.
void configure_resampler(AudioSession& s, const AVChannelLayout* layout, int format, int rate) {
    AVChannelLayout stereo{};
    stereo.order = AV_CHANNEL_ORDER_NATIVE;
    stereo.nb_channels = 2;
    stereo.u.mask = AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT;
    if (s.resampler) swr_close(s.resampler.get());
    SwrContext* swr = s.resampler.release();
    AVChannelLayout* input = const_cast<AVChannelLayout*>(layout);  // not changed; FFmpeg 5.1 takes it non-const
    const int r = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, static_cast<int>(kSampleRate), input,
                                      static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    s.resampler.reset(swr);
    ffmpeg_check(r, "audio resampler");
    ffmpeg_check(swr_init(s.resampler.get()), "initialize resampler");
    av_channel_layout_uninit(&s.input_layout);
    ffmpeg_check(av_channel_layout_copy(&s.input_layout, layout), "audio resampler");
    s.input_format = format;
    s.input_rate = rate;
}

}  // namespace

std::unique_ptr<AudioSession> open_audio_session(const std::string& path) {
    auto session = std::make_unique<AudioSession>();
    open_source(session->src, path, AVMEDIA_TYPE_AUDIO, nullptr, false);
    const AVCodecContext* dec = session->src.decoder.get();
    configure_resampler(*session, &dec->ch_layout, dec->sample_fmt, dec->sample_rate);
    // A timestamp says where a frame starts only to within one unit of its time base (a
    // millisecond in Matroska, WebM and FLV: up to 48 frames at 48 kHz), and a resampled
    // position to within 2 frames more (truncated time, rounded resampler delay).
    const AVRational tb = session->src.time_base;
    session->rounding = 2 + (tb.num > 0 && tb.den > 0 ? av_rescale_rnd(kSampleRate, tb.num, tb.den, AV_ROUND_UP) : 1);
    return session;
}

std::vector<float> read_audio(AudioSession& s, long long start, int count) {
    Source& src = s.src;
    SwrContext* swr = s.resampler.get();
    const std::int64_t first = start;
    const std::int64_t frames = std::max(count, 0);
    // The end of the request, held at the largest position for starts near it.
    const std::int64_t last = first > std::numeric_limits<std::int64_t>::max() - frames ? std::numeric_limits<std::int64_t>::max()
                                                                                     : first + frames;

    const bool before_buffer = first < s.buffer_start && first < s.silent_from;
    if (s.anchored && (before_buffer || first > s.buffer_start + s.buffered() + kSampleRate)) {
        seek_source(src, static_cast<double>(first) / kSampleRateD);
        swr_close(swr);
        ffmpeg_check(swr_init(swr), "reset resampler");
        s.buffer.clear();
        s.buffer_end = -1;
        s.anchored = false;
        s.drained = false;
    } else if (!s.anchored && ((src.seeks == 0 && first > kSampleRate) || src.input_ended)) {
        // Also when the input ended before any frame anchored the session (a request past the
        // end): without a seek nothing could be read again.
        seek_source(src, static_cast<double>(first) / kSampleRateD);
    }

    // Output by index from the buffer. Frames of this request that a long timestamp gap would
    // drop from the buffer are copied out before it restarts.
    std::vector<float> output(static_cast<std::size_t>(frames) * 2, 0.0f);
    auto emit = [&]() {
        // Offsets from the request's start, wide enough for positions at both ends of the range.
        const __int128 offset = static_cast<__int128>(s.buffer_start) - first;
        const std::int64_t from = static_cast<std::int64_t>(std::clamp<__int128>(offset, 0, frames));
        const std::int64_t to = static_cast<std::int64_t>(std::clamp<__int128>(offset + s.buffered(), 0, frames));
        if (from < to)
            std::copy(s.buffer.begin() + (from - offset) * 2, s.buffer.begin() + (to - offset) * 2,
                      output.begin() + from * 2);
    };

    std::vector<float> converted;
    auto append = [&s](const float* data, std::int64_t n) { s.buffer.insert(s.buffer.end(), data, data + n * 2); };

    while (!s.anchored || s.buffer_end < last) {
        if (!receive_frame(src)) {
            if (s.anchored && !s.drained) {
                const int tail = std::max(swr_get_out_samples(swr, 0), 0);
                converted.assign(static_cast<std::size_t>(tail) * 2, 0.0f);
                std::uint8_t* out = reinterpret_cast<std::uint8_t*>(converted.data());
                const int n = ffmpeg_check(swr_convert(swr, &out, tail, nullptr, 0), "drain audio resampler");
                append(converted.data(), n);
                s.buffer_end += n;
                s.drained = true;
                continue;
            }
            break;
        }
        const AVFrame* frame = src.frame.get();
        if (av_channel_layout_compare(&frame->ch_layout, &s.input_layout) != 0 || frame->format != s.input_format ||
            frame->sample_rate != s.input_rate) {
            configure_resampler(s, &frame->ch_layout, frame->format, frame->sample_rate);
            swr = s.resampler.get();
        }
        const int in_rate = s.input_rate;
        const std::int64_t delay = av_rescale_rnd(swr_get_delay(swr, in_rate), kSampleRate, in_rate, AV_ROUND_NEAR_INF);
        const std::int64_t ts = frame_timestamp(frame);
        const std::int64_t capacity =
            av_rescale_rnd(swr_get_delay(swr, in_rate) + frame->nb_samples, kSampleRate, in_rate, AV_ROUND_UP);
        converted.assign(static_cast<std::size_t>(capacity) * 2, 0.0f);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(converted.data());
        const std::int64_t n =
            ffmpeg_check(swr_convert(swr, &out, static_cast<int>(capacity),
                                     const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples),
                         "audio convert");
        const std::int64_t pos = sample_position(ts, src.time_base, src.start_us) - delay;

        if (!s.anchored) {
            s.buffer_start = pos;
            s.buffer_end = pos;
            s.anchored = true;
            // Decoded from the start of the input: nothing comes before this frame.
            s.silent_from = src.seeks == 0 ? std::numeric_limits<std::int64_t>::min() : pos;
            append(converted.data(), n);
            s.buffer_end += n;
        } else if (pos - s.buffer_end >= s.rounding || s.buffer_end - pos >= s.rounding) {
            if (pos > s.buffer_end) {
                const std::int64_t gap = pos - s.buffer_end;
                if (gap <= 2 * kSampleRate) {
                    s.buffer.insert(s.buffer.end(), static_cast<std::size_t>(gap) * 2, 0.0f);
                } else {
                    emit();
                    s.buffer.clear();
                    s.silent_from = s.buffer_end;
                    s.buffer_start = pos;
                }
                s.buffer_end = pos;
                append(converted.data(), n);
                s.buffer_end += n;
            } else {
                // A real overlap: the frames already covered are skipped.
                const std::int64_t skip = s.buffer_end - pos;
                if (skip < n) {
                    append(converted.data() + skip * 2, n - skip);
                    s.buffer_end += n - skip;
                }
            }
        } else {
            // Within the rounding of the timestamps: the sound goes on where the last frame ended.
            append(converted.data(), n);
            s.buffer_end += n;
        }
        const std::int64_t drop = static_cast<std::int64_t>(
            std::min<__int128>(std::max<__int128>(static_cast<__int128>(first) - s.buffer_start, 0), s.buffered()));
        if (drop > 0) {
            s.buffer.erase(s.buffer.begin(), s.buffer.begin() + drop * 2);
            s.buffer_start += drop;
            s.silent_from = s.buffer_start;
        }
    }

    emit();
    return output;
}

}  // namespace vantrel::media
