#include "media/media_pool.h"

#include "media/ffmpeg_error.h"
#include "media/media_pool_probe.h"
#include "media/stage_times.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <thread>

namespace vantrel {

namespace {

// ---------------------------------------------------------------------------------------------
// Ownership of FFmpeg objects

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

FramePtr new_frame() {
    AVFrame* f = av_frame_alloc();
    if (!f) throw std::bad_alloc();
    return FramePtr(f);
}

// The hardware device type of this platform, reached through FFmpeg's device context.
#if defined(__APPLE__)
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
#elif defined(_WIN32)
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_D3D11VA;
#else
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_VAAPI;
#endif

constexpr double kSampleRateD = 48000.0;
constexpr std::int64_t kSampleRate = 48000;

bool is_hw_surface(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

AVPixelFormat pick_hw_pixel_format(AVPixelFormat device_format, const AVPixelFormat* formats) {
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == device_format || *p == AV_PIX_FMT_VIDEOTOOLBOX || *p == AV_PIX_FMT_D3D11) return *p;
    }
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == AV_PIX_FMT_D3D11VA_VLD) return *p;
    }
    return formats[0];
}

// Decoder callback: the surface format of the device the decoder was opened with is kept in
// the context's opaque pointer.
AVPixelFormat choose_pixel_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    auto device_format = static_cast<AVPixelFormat>(reinterpret_cast<std::intptr_t>(ctx->opaque));
    return pick_hw_pixel_format(device_format, formats);
}

int software_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n < 4) return 2;
    return static_cast<int>(std::min(n / 2, 8u));
}

// Image demuxers hold one picture per file; their timestamps say nothing about when it shows.
bool is_single_picture_demuxer(const AVInputFormat* format) {
    if (!format || !format->name) return false;
    const std::string name = format->name;
    if (name == "image2") return true;
    const std::string pipe = "_pipe";
    return name.size() > pipe.size() && name.compare(name.size() - pipe.size(), pipe.size(), pipe) == 0;
}

// ---------------------------------------------------------------------------------------------
// An open input with one decoder (shared by video and audio sessions)

using DeviceProvider = std::function<AVBufferRef*()>;

struct Source {
    std::string path;
    FormatPtr format;
    CodecPtr decoder;
    PacketPtr packet;
    FramePtr frame;
    int stream_index = -1;
    AVRational time_base{1, 1};
    double time_base_seconds = 1.0;
    std::int64_t start_us = 0;  // the format's start time in AV_TIME_BASE units, 0 when unknown
    double start = 0.0;         // the same in seconds
    double eps = 1e-6;
    bool input_ended = false;
    bool hardware = false;
    bool single_picture = false;
    std::uint64_t seeks = 0;
};

// Packets of the other streams are never read into memory; the chosen stream is unaffected.
void discard_other_streams(AVFormatContext* format, int stream_index) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
    }
}

// Sources are local files only: names such as "pipe:0" (the engine's own request stream) or
// network addresses must not reach other protocols of the media library, and device paths
// such as "/dev/stdin" must not be read. A name holding a NUL byte names no file.
int open_local_input(AVFormatContext** format, const std::string& path) {
    if (path.find('\0') != std::string::npos) return AVERROR(ENOENT);
    const std::string file = path.rfind("file:", 0) == 0 ? path.substr(5) : path;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return S_ISDIR(info.st_mode) ? AVERROR(EISDIR) : AVERROR(EINVAL);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int result = avformat_open_input(format, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    return result;
}

void open_source(Source& s, const std::string& path, AVMediaType type, const DeviceProvider* provider,
                 bool small_pictures_in_software) {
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

    bool software = true;
    const std::int64_t pixels = static_cast<std::int64_t>(par->width) * par->height;
    const bool demanding_codec =
        par->codec_id == AV_CODEC_ID_VP9 || par->codec_id == AV_CODEC_ID_HEVC || par->codec_id == AV_CODEC_ID_AV1;
    const bool keep_small = small_pictures_in_software && pixels <= 3686400 && (!demanding_codec || pixels < 2073600);
    if (!keep_small && provider) {
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type != kPlatformDevice)
                continue;
            if (AVBufferRef* device = (*provider)()) {
                s.decoder->hw_device_ctx = av_buffer_ref(device);
                if (!s.decoder->hw_device_ctx) throw std::bad_alloc();
                s.decoder->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(config->pix_fmt));
                s.decoder->get_format = choose_pixel_format;
                s.decoder->thread_count = 1;
                s.hardware = true;
                software = false;
            }
            break;
        }
    }
    if (software) s.decoder->thread_count = software_thread_count();
    ffmpeg_check(avcodec_open2(s.decoder.get(), codec, nullptr), "decoder open");

    AVPacket* packet = av_packet_alloc();
    if (!packet) throw std::bad_alloc();
    s.packet.reset(packet);
    s.frame = new_frame();

    s.time_base = stream->time_base;
    s.time_base_seconds = av_q2d(stream->time_base);
    if (s.format->start_time != AV_NOPTS_VALUE) {
        s.start_us = s.format->start_time;
        s.start = static_cast<double>(s.format->start_time) / AV_TIME_BASE;
    }
    s.eps = std::max(0.5 * s.time_base_seconds + 1e-9, 1e-6);
    s.single_picture = type == AVMEDIA_TYPE_VIDEO && is_single_picture_demuxer(s.format->iformat);
}

// The next decoded frame into s.frame; false at the end of the stream.
bool receive_frame(Source& s) {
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

std::int64_t saturate_int64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Seeks 0.1 s before t with the backward flag, so the wanted frame is reached by decoding.
// A single-picture input is opened again instead: image demuxers refuse seeks (image2 answers
// "Operation not permitted", and even a seek to 0 leaves it at its end).
void seek_source(Source& s, double t) {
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
        const double target = std::max(t - 0.1, 0.0);
        const std::int64_t ts = saturate_int64(std::trunc((target + s.start) / s.time_base_seconds));
        ffmpeg_check(av_seek_frame(s.format.get(), s.stream_index, ts, AVSEEK_FLAG_BACKWARD), "source seek");
    }
    avcodec_flush_buffers(s.decoder.get());
    av_frame_unref(s.frame.get());
    s.input_ended = false;
    ++s.seeks;
}

// ---------------------------------------------------------------------------------------------
// Sessions

struct VideoSession {
    Source src;
    ScalerPtr rgba_scaler;
    FramePtr selected;
    FramePtr scratch;
    // Handed out by `video` as they are: a picture still held by a caller is never written again.
    std::shared_ptr<Image> lead;
    std::shared_ptr<Image> next;
    double lead_time = -1.0;
    double next_time = -1.0;
    std::uint64_t last_use = 0;
    int rotation = 0;
    std::uint64_t download_count = 0;
    std::uint32_t download_times[8] = {};
    FramePtr raw_lead;
    FramePtr raw_next;
    double raw_lead_time = -1.0;
    double raw_next_time = -1.0;
    ScalerPtr raw_scaler;

    bool picture_mode() const { return raw_lead_time >= 0 || raw_next_time >= 0; }
    bool video_mode() const { return lead_time >= 0 || next_time >= 0; }
};

struct AudioSession {
    Source src;
    ResamplerPtr resampler;
    std::vector<float> buffer;  // interleaved left/right
    std::int64_t buffer_start = 0;
    std::int64_t buffer_end = -1;
    bool anchored = false;
    bool drained = false;
    std::uint64_t last_use = 0;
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

// Keeps one hardware download time in the ring of the last 8.
void record_download(VideoSession& s, std::uint64_t us) {
    s.download_times[s.download_count % 8] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
    ++s.download_count;
}

bool downloads_too_slow(const VideoSession& s) {
    if (!s.src.hardware || s.download_count < 16) return false;
    std::uint64_t total = 0;
    for (std::uint32_t us : s.download_times) total += us;
    return total >= 64008;
}

int rotation_of(const AVStream* stream) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
    const AVPacketSideData* sd = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                         stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (sd) {
        data = sd->data;
        size = sd->size;
    }
#else
    data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    if (!data || size < 36) return 0;
    std::int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    const double r = av_display_rotation_get(matrix);
    if (!std::isfinite(r)) return 0;
    int rotation = static_cast<int>(std::trunc(r / 90.0)) * 90 % 360;
    if (rotation < 0) rotation += 360;
    return rotation;
}

std::unique_ptr<VideoSession> open_video_session(const std::string& path, const DeviceProvider* provider,
                                                 bool small_pictures_in_software) {
    auto session = std::make_unique<VideoSession>();
    open_source(session->src, path, AVMEDIA_TYPE_VIDEO, provider, small_pictures_in_software);
    session->selected = new_frame();
    session->scratch = new_frame();
    session->rotation = rotation_of(session->src.format->streams[session->src.stream_index]);
    return session;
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

std::unique_ptr<AudioSession> open_audio_session(const std::string& path) {
    auto session = std::make_unique<AudioSession>();
    open_source(session->src, path, AVMEDIA_TYPE_AUDIO, nullptr, false);
    const AVCodecContext* dec = session->src.decoder.get();
    configure_resampler(*session, &dec->ch_layout, dec->sample_fmt, dec->sample_rate);
    return session;
}

std::uint64_t raw_frame_bytes(const AVFrame* f) {
    if (!f || !f->buf[0]) return 0;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t image_bytes(const std::shared_ptr<Image>& image) { return image ? image->pixels.size() : 0; }

std::uint64_t video_session_bytes(const VideoSession& s) {
    return image_bytes(s.lead) + image_bytes(s.next) + raw_frame_bytes(s.raw_lead.get()) +
           raw_frame_bytes(s.raw_next.get());
}

void empty_image(std::shared_ptr<Image>& image) { image.reset(); }

// The picture of a slot, ready to be overwritten: its own storage when no caller holds it any
// more, a new picture otherwise.
Image& writable_image(std::shared_ptr<Image>& slot) {
    if (slot && slot.use_count() == 1) {
        // Pairs with the release of the last other owner, whose reads of the pixels come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        return *slot;
    }
    slot = std::make_shared<Image>();
    return *slot;
}

bool rgba_target(int format) {
    switch (format) {
        case AV_PIX_FMT_RGB24:
        case AV_PIX_FMT_BGR24:
        case AV_PIX_FMT_PAL8:
        case AV_PIX_FMT_ARGB:
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_ABGR:
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_RGB48BE:
        case AV_PIX_FMT_RGB48LE:
        case AV_PIX_FMT_RGBA64BE:
        case AV_PIX_FMT_RGBA64LE:
            return true;
        default:
            return false;
    }
}

std::string session_key(const std::string& path, const std::string& suffix) {
    if (suffix.empty()) return path;
    std::string key = path;
    key.push_back('\0');
    key += suffix;
    return key;
}

bool hw_decode_allowed_by_environment() {
    const char* value = std::getenv("VANTREL_HW_DECODE");
    return !(value && std::strcmp(value, "0") == 0);
}

// Exact sample position of a timestamp: trunc((ts x time base - start) x 48000), in integers.
std::int64_t sample_position(std::int64_t ts, AVRational tb, std::int64_t start_us) {
    const __int128 numerator = static_cast<__int128>(ts) * tb.num * kSampleRate * AV_TIME_BASE -
                               static_cast<__int128>(start_us) * kSampleRate * tb.den;
    const __int128 denominator = static_cast<__int128>(tb.den) * AV_TIME_BASE;
    return static_cast<std::int64_t>(numerator / denominator);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

struct MediaPool::Impl {
    std::uint64_t max_sessions = 1;
    std::uint64_t max_bytes = 0;
    std::uint64_t use_tick = 0;
    std::uint64_t evicted_seeks = 0;
    BufferPtr hw_device;
    bool device_failed = false;
    bool hw_enabled = false;
    bool hw_demoted = false;
    std::map<std::string, std::unique_ptr<VideoSession>> videos;
    std::map<std::string, std::unique_ptr<AudioSession>> audios;
    DeviceProvider provider;

    Impl() {
        provider = [this]() -> AVBufferRef* {
            if (hw_device) return hw_device.get();
            if (device_failed) return nullptr;
            AVBufferRef* device = nullptr;
            if (av_hwdevice_ctx_create(&device, kPlatformDevice, nullptr, nullptr, 0) < 0) {
                av_buffer_unref(&device);
                device_failed = true;
                return nullptr;
            }
            hw_device.reset(device);
            return device;
        };
    }

    std::uint64_t video_bytes() const {
        std::uint64_t total = 0;
        for (const auto& [key, session] : videos) total += video_session_bytes(*session);
        return total;
    }

    template <typename Map>
    void evict_by_count(Map& map, const std::string& keep) {
        while (map.size() > max_sessions) {
            if (!drop_least_recent(map, keep)) break;
        }
    }

    template <typename Map>
    bool drop_least_recent(Map& map, const std::string& keep) {
        auto victim = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first == keep) continue;
            if (victim == map.end() || it->second->last_use < victim->second->last_use) victim = it;
        }
        if (victim == map.end()) return false;
        evicted_seeks += victim->second->src.seeks;
        map.erase(victim);
        return true;
    }

    void evict_by_bytes(const std::string& keep) {
        while (videos.size() >= 2 && video_bytes() > max_bytes) {
            if (!drop_least_recent(videos, keep)) break;
        }
    }

    VideoSession& video_session(const std::string& key, const std::string& path, bool for_picture);
    void convert_to_image(VideoSession& s, const AVFrame* frame, std::shared_ptr<Image>& slot, int width, int height);
    void convert_to_raw(VideoSession& s, const AVFrame* frame, FramePtr& out);
    void select(VideoSession& s, double t, bool raw, int width, int height);
};

VideoSession& MediaPool::Impl::video_session(const std::string& key, const std::string& path, bool for_picture) {
    auto it = videos.find(key);
    if (it != videos.end()) return *it->second;
    std::unique_ptr<VideoSession> session;
    if (for_picture) {
        session = open_video_session(path, &provider, false);
    } else if (hw_enabled && !hw_demoted && hw_decode_allowed_by_environment()) {
        try {
            session = open_video_session(path, &provider, true);
        } catch (const std::exception&) {
            session = open_video_session(path, nullptr, false);
        }
    } else {
        session = open_video_session(path, nullptr, false);
    }
    return *videos.emplace(key, std::move(session)).first->second;
}

void MediaPool::Impl::convert_to_image(VideoSession& s, const AVFrame* frame, std::shared_ptr<Image>& slot, int width,
                                       int height) {
    StageTimes& times = stage_times();
    FramePtr downloaded;
    if (is_hw_surface(frame->format)) {
        times.hw_frames.fetch_add(1, std::memory_order_relaxed);
        downloaded = new_frame();
        const auto start = std::chrono::steady_clock::now();
        const int r = av_hwframe_transfer_data(downloaded.get(), frame, 0);
        const std::uint64_t us = elapsed_us(start);
        times.download_us.fetch_add(us, std::memory_order_relaxed);
        ffmpeg_check(r, "download decoded frame");
        record_download(s, us);
        frame = downloaded.get();
    }

    StageTimer timer(times.convert_us);
    const bool quarter_turn = s.rotation == 90 || s.rotation == 270;
    const int display_w = quarter_turn ? frame->height : frame->width;
    const int display_h = quarter_turn ? frame->width : frame->height;
    const double scale =
        std::min({1.0, static_cast<double>(width) / display_w, static_cast<double>(height) / display_h});
    const int out_w = std::max(1, static_cast<int>(std::trunc(frame->width * scale)));
    const int out_h = std::max(1, static_cast<int>(std::trunc(frame->height * scale)));

    SwsContext* scaler = sws_getCachedContext(s.rgba_scaler.release(), frame->width, frame->height,
                                              static_cast<AVPixelFormat>(frame->format), out_w, out_h, AV_PIX_FMT_RGBA,
                                              scale < 0.4 ? SWS_FAST_BILINEAR : SWS_BILINEAR, nullptr, nullptr, nullptr);
    s.rgba_scaler.reset(scaler);
    if (!scaler) throw EngineError("video scaler unavailable");

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    Image& out = writable_image(slot);
    out.width = quarter_turn ? out_h : out_w;
    out.height = quarter_turn ? out_w : out_h;
    out.bounds = Image::Bounds{};
    out.opaque = desc && !(desc->flags & AV_PIX_FMT_FLAG_ALPHA);
    const std::size_t bytes = static_cast<std::size_t>(out_w) * out_h * 4;
    if (out.pixels.size() != bytes) {
        std::vector<std::uint8_t>().swap(out.pixels);
        out.pixels.resize(bytes);
    }
    std::uint8_t* dst = out.pixels.data();

    // Upright pictures whose rows are whole multiples of 64 bytes are scaled straight into the
    // packed image: the scaler's vector stores then stay inside each row, and the bytes are the
    // ones the scratch frame would have received.
    if (s.rotation == 0 && out_w % 16 == 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
        std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
        int strides[4] = {out_w * 4, 0, 0, 0};
        ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides),
                     "scale video frame");
        return;
    }

    AVFrame* scratch = s.scratch.get();
    if (scratch->width != out_w || scratch->height != out_h || !scratch->buf[0]) {
        av_frame_unref(scratch);
        scratch->format = AV_PIX_FMT_RGBA;
        scratch->width = out_w;
        scratch->height = out_h;
        if (av_frame_get_buffer(scratch, 64) < 0) throw EngineError("video frame allocation failed");
    }
    ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, scratch->data, scratch->linesize),
                 "scale video frame");

    const std::uint8_t* base = scratch->data[0];
    const std::ptrdiff_t stride = scratch->linesize[0];
    const int w = out_w;
    const int h = out_h;
    switch (s.rotation) {
        case 90:  // source (x, y) lands at (y, w - 1 - x) of an h x w picture
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = base + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(w - 1 - x) * h + y) * 4, row + x * 4, 4);
            }
            break;
        case 180:
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = base + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x)) * 4, row + x * 4, 4);
            }
            break;
        case 270:  // source (x, y) lands at (h - 1 - y, x)
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = base + y * stride;
                for (int x = 0; x < w; ++x)
                    std::memcpy(dst + (static_cast<std::size_t>(x) * h + (h - 1 - y)) * 4, row + x * 4, 4);
            }
            break;
        default:
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + static_cast<std::size_t>(y) * w * 4, base + y * stride, static_cast<std::size_t>(w) * 4);
            break;
    }
}

void MediaPool::Impl::convert_to_raw(VideoSession& s, const AVFrame* frame, FramePtr& out) {
    FramePtr downloaded;
    if (is_hw_surface(frame->format)) {
        downloaded = new_frame();
        ffmpeg_check(av_hwframe_transfer_data(downloaded.get(), frame, 0), "download decoded frame");
        frame = downloaded.get();
    }
    if (!out) out = new_frame();
    const AVPixelFormat target = rgba_target(frame->format) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NV12;
    if (frame->format == target) {
        av_frame_unref(out.get());
        ffmpeg_check(av_frame_ref(out.get(), frame), "retain raw frame");
        return;
    }
    AVFrame* dst = out.get();
    if (dst->format != target || dst->width != frame->width || dst->height != frame->height || !dst->buf[0] ||
        !av_frame_is_writable(dst)) {
        av_frame_unref(dst);
        dst->format = target;
        dst->width = frame->width;
        dst->height = frame->height;
        ffmpeg_check(av_frame_get_buffer(dst, 32), "allocate raw frame");
    }
    SwsContext* scaler = sws_getCachedContext(s.raw_scaler.release(), frame->width, frame->height,
                                              static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                              target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    s.raw_scaler.reset(scaler);
    if (!scaler) throw EngineError("raw scaler unavailable");
    ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize),
                 "scale raw frame");
}

// Frame selection shared by `video` (raw = false) and `picture` (raw = true): decides whether to
// seek, then decodes forward until the lead (on screen at t) and the next picture are known.
void MediaPool::Impl::select(VideoSession& s, double t, bool raw, int width, int height) {
    Source& src = s.src;
    const double eps = src.eps;
    StageTimes& times = stage_times();

    auto discard = [&s]() {
        empty_image(s.lead);
        empty_image(s.next);
        s.lead_time = -1.0;
        s.next_time = -1.0;
        if (s.raw_lead) av_frame_unref(s.raw_lead.get());
        if (s.raw_next) av_frame_unref(s.raw_next.get());
        s.raw_lead_time = -1.0;
        s.raw_next_time = -1.0;
    };

    double& lead_time = raw ? s.raw_lead_time : s.lead_time;
    double& next_time = raw ? s.raw_next_time : s.next_time;

    // A single picture is on screen at every time: its held picture never expires, and a fresh
    // session needs no seek to reach it.
    const bool still = src.single_picture;
    if (raw ? s.video_mode() : s.picture_mode()) {
        seek_source(src, t);
        discard();
    } else if (!still && lead_time >= 0 && !(t >= lead_time - eps && t <= std::max(next_time, lead_time) + 1.0)) {
        seek_source(src, t);
        discard();
    }
    if (!still && t > 1.0 && lead_time < 0) seek_source(src, t);

    auto to_lead = [&](const AVFrame* f, double time) {
        if (raw)
            convert_to_raw(s, f, s.raw_lead);
        else
            convert_to_image(s, f, s.lead, width, height);
        lead_time = time;
    };
    auto to_next = [&](const AVFrame* f, double time) {
        if (raw)
            convert_to_raw(s, f, s.raw_next);
        else
            convert_to_image(s, f, s.next, width, height);
        next_time = time;
    };
    // Each receive counts one decoded frame and adds its time to the decode counter (video only).
    auto receive = [&]() {
        if (raw) return receive_frame(src);
        StageTimer timer(times.decode_us);
        const bool got = receive_frame(src);
        if (got) times.decoded.fetch_add(1, std::memory_order_relaxed);
        return got;
    };

    if (next_time >= 0) {
        if (next_time <= t + eps) {
            // The next picture is due: it becomes the lead; the old lead is reused below unless a
            // caller still holds it.
            if (raw) {
                std::swap(s.raw_lead, s.raw_next);
            } else {
                std::swap(s.lead, s.next);
            }
            lead_time = next_time;
            next_time = -1.0;
        } else if (t < next_time - eps) {
            return;
        }
    }

    if (!receive()) return;
    double f = frame_time(src, src.frame.get());
    if (f <= t + eps || lead_time < 0) {
        double candidate = f;
        for (;;) {
            candidate = f;
            av_frame_unref(s.selected.get());
            ffmpeg_check(av_frame_ref(s.selected.get(), src.frame.get()), "retain selected source frame");
            if (!receive()) {
                to_lead(s.selected.get(), candidate);
                av_frame_unref(s.selected.get());
                return;
            }
            f = frame_time(src, src.frame.get());
            if (!(f <= t + eps)) break;
        }
        to_next(src.frame.get(), f);
        to_lead(s.selected.get(), candidate);
        av_frame_unref(s.selected.get());
    } else {
        to_next(src.frame.get(), f);
    }
}

// -------------------------------------------------------------------------------------------------

MediaPool::MediaPool(std::size_t sessions, std::size_t bytes) : impl_(std::make_unique<Impl>()) {
    impl_->max_sessions = sessions <= 1 ? 1 : sessions;
    impl_->max_bytes = bytes;
}

MediaPool::~MediaPool() = default;

void MediaPool::set_hw_decode(bool enabled) { impl_->hw_enabled = enabled; }

std::shared_ptr<const Image> MediaPool::video(const std::string& path, double seconds, int width, int height, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, false);
    s.last_use = ++p.use_tick;

    // A next slot emptied by promotion keeps its storage only for reuse within the call.
    struct SpareRelease {
        VideoSession* s;
        void release() {
            if (s && s->next_time < 0 && s->next) empty_image(s->next);
            s = nullptr;
        }
        ~SpareRelease() { release(); }
    } spare{&s};

    p.select(s, seconds, false, width, height);
    spare.release();
    if (!s.lead || s.lead->pixels.empty()) throw EngineError("source has no presentable video frame");
    std::shared_ptr<const Image> result = s.lead;

    p.evict_by_count(p.videos, key);
    if (downloads_too_slow(s)) {
        // Downloads average over 8 ms: software decoding serves this pool from now on.
        p.hw_demoted = true;
        p.evicted_seeks += s.src.seeks;
        p.videos.erase(key);
        try {
            auto replacement = open_video_session(path, nullptr, false);
            replacement->last_use = p.use_tick;
            p.videos.emplace(key, std::move(replacement));
        } catch (const std::exception&) {
            // The entry stays dropped; the next call opens the source again.
        }
    }
    p.evict_by_bytes(key);
    return result;
}

RawPicture MediaPool::picture(const std::string& path, double seconds, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, true);
    s.last_use = ++p.use_tick;
    // As in `video`: an emptied next slot keeps its buffer only for reuse within the call.
    struct SpareRelease {
        VideoSession* s;
        void release() {
            if (s && s->raw_next_time < 0 && s->raw_next) av_frame_unref(s->raw_next.get());
            s = nullptr;
        }
        ~SpareRelease() { release(); }
    } spare{&s};
    p.select(s, seconds, true, 0, 0);
    spare.release();
    if (!s.raw_lead || !s.raw_lead->buf[0]) throw EngineError("source has no presentable video frame");
    RawPicture result;
    result.frame = s.raw_lead.get();
    const bool quarter_turn = s.rotation == 90 || s.rotation == 270;
    result.display_width = quarter_turn ? s.raw_lead->height : s.raw_lead->width;
    result.display_height = quarter_turn ? s.raw_lead->width : s.raw_lead->height;
    result.rotation = s.rotation;
    result.rgba = s.raw_lead->format == AV_PIX_FMT_RGBA;
    p.evict_by_count(p.videos, key);
    p.evict_by_bytes(key);
    return result;
}

std::vector<float> MediaPool::audio(const std::string& path, long long start, int count, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    auto it = p.audios.find(key);
    if (it == p.audios.end()) it = p.audios.emplace(key, open_audio_session(path)).first;
    AudioSession& s = *it->second;
    s.last_use = ++p.use_tick;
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
        } else if (pos > s.buffer_end + 2) {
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
            // Only a true overlap is skipped. A position up to 2 frames before the end is the
            // rounding of a resampled position (truncated time, rounded delay), not repeated audio:
            // skipping it would drop a real sample.
            const std::int64_t overlap = s.buffer_end - pos;
            const std::int64_t skip = overlap > 2 ? overlap : 0;
            if (skip < n) {
                append(converted.data() + skip * 2, n - skip);
                s.buffer_end += n - skip;
            }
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
    p.evict_by_count(p.audios, key);
    return output;
}

MediaPoolStats MediaPool::stats() const {
    const Impl& p = *impl_;
    MediaPoolStats out;
    out.video_sessions = p.videos.size();
    out.audio_sessions = p.audios.size();
    out.cache_bytes = p.video_bytes();
    out.seeks = p.evicted_seeks;
    for (const auto& [key, s] : p.videos) out.seeks += s->src.seeks;
    for (const auto& [key, s] : p.audios) {
        out.cache_bytes += s->buffer.size() * sizeof(float);
        out.seeks += s->src.seeks;
    }
    return out;
}

// -------------------------------------------------------------------------------------------------

bool MediaPoolProbe::device_failed(const MediaPool& pool) { return pool.impl_->device_failed; }

bool MediaPoolProbe::hardware_demoted(const MediaPool& pool) { return pool.impl_->hw_demoted; }

bool MediaPoolProbe::has_session(const MediaPool& pool, const std::string& path, const std::string& key) {
    return pool.impl_->videos.count(session_key(path, key)) != 0;
}

bool MediaPoolProbe::is_hardware(const MediaPool& pool, const std::string& path, const std::string& key) {
    auto it = pool.impl_->videos.find(session_key(path, key));
    return it != pool.impl_->videos.end() && it->second->src.hardware;
}

void MediaPoolProbe::record_download(MediaPool& pool, const std::string& path, const std::string& key,
                                     std::uint64_t us) {
    VideoSession& s = *pool.impl_->videos.at(session_key(path, key));
    s.src.hardware = true;
    vantrel::record_download(s, us);
}

int MediaPoolProbe::pick_pixel_format(int device_format, const std::vector<int>& formats) {
    std::vector<AVPixelFormat> list;
    for (int f : formats) list.push_back(static_cast<AVPixelFormat>(f));
    if (list.empty() || list.back() != AV_PIX_FMT_NONE) list.push_back(AV_PIX_FMT_NONE);
    return pick_hw_pixel_format(static_cast<AVPixelFormat>(device_format), list.data());
}

int MediaPoolProbe::device_type() { return kPlatformDevice; }

}  // namespace vantrel
