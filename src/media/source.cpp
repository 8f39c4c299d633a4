#include "media/source.h"

#include "core/json_read.h"  // saturating_int64
#include "core/parallel_rows.h"
#include "media/ffmpeg_error.h"
#include "media/safe_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

namespace vantrel::media {

namespace {

// Frame threads: one per usable core for random access, where a jump decodes many pictures
// before the wanted one while the other cores are idle; two for sequential work, whose
// pictures are decoded ahead while others render them (each frame thread holds a picture and
// the decoder's tables, about 8 MB at 1080p; two decode 1080p H.264 faster than an export
// uses it), and one on machines of two cores, where the decode-ahead thread beside the
// renderer already keeps both cores busy. Never more than 8: beyond that H.264's frame
// threads wait on each other's rows.
int software_thread_count(bool sequential) {
    const int cores = static_cast<int>(processor_count());
    if (sequential) return cores <= 2 ? 1 : 2;
    return std::clamp(cores, 2, 8);
}

// Image demuxers hold one picture per file; their timestamps say nothing about when it shows.
bool is_single_picture_demuxer(const AVInputFormat* format) {
    if (!format || !format->name) return false;
    const std::string name = format->name;
    if (name == "image2") return true;
    const std::string pipe = "_pipe";
    return name.size() > pipe.size() && name.compare(name.size() - pipe.size(), pipe.size(), pipe) == 0;
}

// Packets of the other streams are never read into memory; the chosen stream is unaffected.
void discard_other_streams(AVFormatContext* format, int stream_index) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
    }
}

// Sources are local regular files only, at every depth (media/safe_io.h): names such as
// "pipe:0" (the engine's own request stream), network addresses and device paths such as
// "/dev/stdin" are never read.
int open_local_input(AVFormatContext** format, const std::string& path) { return open_checked_input(format, path); }

// The format's start time, unless a stream's first packet carries priming samples that only its
// decoder knows of: Matroska keeps a codec delay (the Opus pre-skip) beside the stream and
// leaves it to the decoder, which drops those samples and moves its first frame's timestamp
// later by as much, while the demuxer's start time still counts them. Such a stream then starts
// where its first sample kept lies, as in the other containers, so that the sound (and the
// pictures with it) start where FFmpeg's decoding puts them.
std::int64_t content_start(const AVFormatContext* format) {
    const bool decoder_trims = format->iformat && format->iformat->name &&
                               std::strncmp(format->iformat->name, "matroska", 8) == 0;
    bool moved = false;
    std::int64_t start = AV_NOPTS_VALUE;
    for (unsigned i = 0; decoder_trims && i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        if (st->start_time == AV_NOPTS_VALUE) continue;
        std::int64_t first = st->start_time;
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->initial_padding > 0 && par->sample_rate > 0) {
            // Rounded as the decoder moves its frame timestamps.
            first += av_rescale_q(par->initial_padding, AVRational{1, par->sample_rate}, st->time_base);
            moved = true;
        }
        const std::int64_t us = av_rescale_q(first, st->time_base, AV_TIME_BASE_Q);
        if (start == AV_NOPTS_VALUE || us < start) start = us;
    }
    return moved ? start : format->start_time;
}

// Decoders whose AVDISCARD_NONREF leaves out only pictures that no other picture refers to:
// H.264 by nal_ref_idc, the MPEG family by their B pictures.
bool skips_only_unreferenced(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_MPEG4:
            return true;
        default:
            return false;
    }
}

// Whether the packet about to be sent may be left out (by the decoder, when nothing refers to
// it) on the way to the catch-up target: a packet shown before one already sent at or before
// the target is not the picture on screen there, nor any later one. Remembers the latest
// timestamp sent at or before the target.
bool skippable_on_catch_up(Source& s, const AVPacket* packet) {
    if (packet->pts == AV_NOPTS_VALUE) return false;
    const double time = static_cast<double>(packet->pts) * s.time_base_seconds - s.start;
    if (!(time <= s.catch_up_target + s.eps)) return false;
    if (s.catch_up_seen && packet->pts < s.catch_up_latest) return true;
    s.catch_up_latest = packet->pts;
    s.catch_up_seen = true;
    return false;
}

}  // namespace

void catch_up_to(Source& s, double t) {
    s.catching_up = s.skips_unreferenced && std::isfinite(t);
    s.catch_up_target = t;
    s.catch_up_seen = false;
}

void open_source(Source& s, const std::string& path, AVMediaType type, const DeviceProvider* provider,
                 bool small_pictures_in_software, bool sequential) {
    s.path = path;
    AVFormatContext* raw_format = nullptr;
    ffmpeg_check(open_local_input(&raw_format, path), "open source");
    s.format.reset(raw_format);
    ffmpeg_check(avformat_find_stream_info(s.format.get(), nullptr), "source info");
    s.stream_index = ffmpeg_check(av_find_best_stream(s.format.get(), type, -1, -1, nullptr, 0), "find stream");
    AVStream* stream = s.format->streams[s.stream_index];
    const AVCodecParameters* par = stream->codecpar;
    discard_other_streams(s.format.get(), s.stream_index);

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (par->codec_id == AV_CODEC_ID_VP9) {
        // The native VP9 decoder drops the alpha plane; libvpx keeps it.
        const AVDictionaryEntry* alpha = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
        if (alpha && std::strcmp(alpha->value, "1") == 0) {
            if (const AVCodec* vpx = avcodec_find_decoder_by_name("libvpx-vp9")) codec = vpx;
        }
    }
    if (!codec) throw EngineError("source decoder unavailable");
    AVCodecContext* raw_decoder = avcodec_alloc_context3(codec);
    if (!raw_decoder) throw std::bad_alloc();
    s.decoder.reset(raw_decoder);
    ffmpeg_check(avcodec_parameters_to_context(s.decoder.get(), par), "decoder parameters");
    s.decoder->pkt_timebase = stream->time_base;

    if (provider && wants_hardware(par, small_pictures_in_software))
        s.hardware = attach_hw_device(s.decoder.get(), codec, *provider);
    if (!s.hardware) s.decoder->thread_count = software_thread_count(sequential);
    ffmpeg_check(avcodec_open2(s.decoder.get(), codec, nullptr), "decoder open");

    s.packet = new_packet();
    s.frame = new_frame();

    s.time_base = stream->time_base;
    s.time_base_seconds = av_q2d(stream->time_base);
    const std::int64_t start_us = content_start(s.format.get());
    if (start_us != AV_NOPTS_VALUE) {
        s.start_us = start_us;
        s.start = static_cast<double>(start_us) / AV_TIME_BASE;
    }
    s.eps = std::max(0.5 * s.time_base_seconds + 1e-9, 1e-6);
    s.single_picture = type == AVMEDIA_TYPE_VIDEO && is_single_picture_demuxer(s.format->iformat);
    s.skips_unreferenced = type == AVMEDIA_TYPE_VIDEO && !s.single_picture && !s.hardware &&
                           skips_only_unreferenced(codec->id) && par->field_order == AV_FIELD_PROGRESSIVE;
}

bool receive_frame(Source& s) {
    if (s.held) {
        s.held = false;
        return true;
    }
    for (;;) {
        const int r = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        if (r >= 0) return true;
        if (r == AVERROR_EOF) return false;
        if (r != AVERROR(EAGAIN)) ffmpeg_check(r, "decode frame");
        if (s.input_ended) return false;
        for (;;) {
            const int read = av_read_frame(s.format.get(), s.packet.get());
            if (read == AVERROR_EOF) {
                ffmpeg_check(avcodec_send_packet(s.decoder.get(), nullptr), "flush decoder");
                s.input_ended = true;
                break;
            }
            ffmpeg_check(read, "read source packet");
            if (s.packet->stream_index != s.stream_index) {
                av_packet_unref(s.packet.get());
                continue;
            }
            if (s.catching_up) {
                // Read by the decoder (and handed on to its frame threads) with each packet.
                s.decoder->skip_frame =
                    skippable_on_catch_up(s, s.packet.get()) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            }
            const int sent = avcodec_send_packet(s.decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
            ffmpeg_check(sent, "send source packet");
            break;
        }
    }
}

std::int64_t frame_timestamp(const AVFrame* frame) {
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE)
        throw EngineError("source frame missing presentation timestamp");
    return frame->best_effort_timestamp;
}

double frame_time(const Source& s, const AVFrame* frame) {
    return static_cast<double>(frame_timestamp(frame)) * s.time_base_seconds - s.start;
}

// A single-picture input is opened again instead of seeking: image demuxers refuse seeks (image2
// answers "Operation not permitted", and even a seek to 0 leaves it at its end).
void seek_source(Source& s, double t, double margin) {
    if (s.single_picture) {
        AVFormatContext* raw_format = nullptr;
        ffmpeg_check(open_local_input(&raw_format, s.path), "open source");
        FormatPtr format(raw_format);
        ffmpeg_check(avformat_find_stream_info(format.get(), nullptr), "source info");
        if (s.stream_index >= static_cast<int>(format->nb_streams))
            ffmpeg_check(AVERROR_STREAM_NOT_FOUND, "find stream");
        discard_other_streams(format.get(), s.stream_index);
        s.format = std::move(format);
    } else {
        const double target = std::max(t - margin, 0.0);
        const std::int64_t ts = saturating_int64(std::trunc((target + s.start) / s.time_base_seconds));
        ffmpeg_check(av_seek_frame(s.format.get(), s.stream_index, ts, AVSEEK_FLAG_BACKWARD), "source seek");
    }
    avcodec_flush_buffers(s.decoder.get());
    av_frame_unref(s.frame.get());
    s.held = false;
    s.input_ended = false;
    s.catching_up = false;
    if (s.decoder) s.decoder->skip_frame = AVDISCARD_DEFAULT;
    ++s.seeks;
}

}  // namespace vantrel::media
