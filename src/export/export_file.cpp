// File export: renders every frame of the timeline with its audio, encodes and muxes them.
//
// The work runs as a pipeline with several frames in flight:
//   caller's thread   fetches frame i's pictures and text rasters from the render core and mixes
//                     its audio, in frame order (the render core's pool is used only here),
//   compose workers   draw the fetched frames (several at once, each on a canvas of its own) and
//                     convert them to the encoder's pixel format in row bands,
//   encoder thread    takes the converted pictures in frame order and encodes them,
//   audio thread      encodes each frame's sound after its picture and muxes its packets.
// Decoding stays in order, the encoders receive frames in order, and the muxer orders packets by
// time whichever thread hands them over, so the packets, their order and the progress calls are
// exactly those of doing the steps one after another (as one frame in flight does). A failure
// at frame i surfaces after everything before frame i has been written, as it would then.
#include "export/export_file.h"

#include "core/errors.h"
#include "core/parallel_rows.h"
#include "export/export_target.h"
#include "export/pipeline_channel.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_ptr.h"
#include "render/render_core.h"
#include "render/yuv_convert.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

// Compose workers at most (set_export_workers).
constexpr int kMaxComposeWorkers = 8;

std::atomic<int> g_compose_workers{-1};

// The compose workers: one beside the fetching, encoding and audio threads keeps a small machine
// busy; two keep the encoder fed on larger ones (each draws in row bands over the row runner).
// Every ticket in flight holds a picture slot, one more than the workers: a converted picture
// waits for the encoder while the next ones are drawn. Few, since each frame in flight holds
// its fetched pictures and a canvas.
int compose_workers() {
    const int forced = g_compose_workers.load(std::memory_order_relaxed);
    if (forced >= 0) return std::min(forced, kMaxComposeWorkers);
    return conversion_threads() >= 4 ? 2 : 1;
}

void set_frame_duration(AVFrame* frame, std::int64_t duration) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
    frame->duration = duration;
#else
    frame->pkt_duration = duration;
#endif
}

// HD and larger pictures are BT.709 by convention, smaller ones BT.601: players that read no
// tags assume the same.
bool is_hd(int width, int height) { return width >= 1280 || height > 576; }

// The colour description of what the converter writes: limited range with the matrix of the
// picture's size. HD pictures are tagged BT.709 throughout (matrix, primaries, transfer), so
// that players show the rendered colours. Smaller ones carry the BT.601 matrix with the
// primaries and transfer of the rendered RGB itself (display RGB), as they always have.
void describe_colour(AVCodecContext* enc, bool rgb) {
    const bool hd = !rgb && is_hd(enc->width, enc->height);
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_IEC61966_2_1;
    enc->colorspace = rgb ? AVCOL_SPC_RGB : hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    enc->color_range = rgb ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

void describe_colour(AVFrame* frame, const AVCodecContext* enc) {
    frame->color_primaries = enc->color_primaries;
    frame->color_trc = enc->color_trc;
    frame->colorspace = enc->colorspace;
    frame->color_range = enc->color_range;
}

// Audio frames that one ticket carries at most. At very low frame rates a frame's audio is
// long (1000 s at 1/1000 fps); it then goes on in further tickets, so that only a bounded
// amount of sound waits in the pipeline.
constexpr std::size_t kAudioFramesPerTicket = 64;

// One frame, or a further part of a long frame's audio, on its way through the pipeline.
struct Ticket {
    std::int64_t sequence = 0;                // place among the tickets, the order of the encoders
    std::int64_t index = 0;                   // the frame
    bool fetched = false;                     // `inputs` holds the frame's fetched pictures
    bool frame_end = true;                    // the last part of frame `index`
    FrameInputs inputs;                       // until composed
    AVFrame* video = nullptr;                 // the converted picture (a slot)
    std::int64_t first_sample = 0;            // position of audio[0]
    std::vector<std::vector<float>> audio;    // audio frames of the frame, in order
    std::exception_ptr error;                 // what failed at this frame, after the parts above
};

struct Done {
    std::int64_t index = 0;
    std::exception_ptr error;
    bool frame_end = true;
};

// The pixel format named `name`, when the encoder takes it.
AVPixelFormat requested_pixel_format(const AVCodec* codec, const std::string& name) {
    const AVPixelFormat fmt = name.find('\0') == std::string::npos ? av_get_pix_fmt(name.c_str()) : AV_PIX_FMT_NONE;
    bool taken = fmt != AV_PIX_FMT_NONE && !codec->pix_fmts;
    for (const AVPixelFormat* p = codec->pix_fmts; fmt != AV_PIX_FMT_NONE && p && *p != AV_PIX_FMT_NONE; ++p) {
        taken = taken || *p == fmt;
    }
    if (!taken) throw EngineError("requested pixel format is not supported by the encoder");
    return fmt;
}

// Constant quality and preset, set on the encoder's own options.
void apply_quality_options(AVCodecContext* enc, const ExportOptions& options) {
    if (options.crf) {
        if (av_opt_set_double(enc->priv_data, "crf", *options.crf, 0) < 0) throw EngineError("requested encoder has no crf option");
        enc->bit_rate = 0;
    }
    if (!options.preset.empty()) {
        const int r = options.preset.find('\0') == std::string::npos ? av_opt_set(enc->priv_data, "preset", options.preset.c_str(), 0)
                                                                     : AVERROR(EINVAL);
        if (r < 0) throw EngineError("requested encoder has no preset option");
    }
}

// The encoder's sample format that keeps float samples best.
AVSampleFormat closest_to_float(const AVCodec* codec) {
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_FLTP;
    for (AVSampleFormat want : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32,
                                AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16}) {
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == want) return want;
        }
    }
    return codec->sample_fmts[0];
}

ScalerPtr make_export_scaler(const AVCodecContext* venc);

class Exporter {
public:
    Exporter(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
             const ExportOptions& options, const std::atomic<bool>* stop)
        : core_(core), path_(path), codec_(codec), bitrate_(bitrate), options_(options), stop_(stop) {}

    void run(const std::function<void(int)>& progress);

private:
    void set_up();
    void alloc_buffers();
    void open_muxer();
    void open_video_encoder();
    void open_audio_encoder();
    void open_output_file();
    void make_scaler();
    void make_resampler();
    bool lossless_rgb() const { return codec_ == "ffv1"; }
    void drain(AVCodecContext* enc, AVStream* stream, AVPacket* pkt, bool video);
    // What one compose worker draws and converts with, kept from frame to frame.
    struct Workspace {
        Image canvas;
        RenderCore::Scratch scratch;
        SwsContext* scaler = nullptr;  // for the formats the scaler converts
    };
    Workspace workspace(int worker) const;
    void compose_and_convert(Ticket& ticket, Workspace& space);
    void release_inputs(Ticket& ticket);
    void convert(Ticket& ticket, const Image& picture, SwsContext* scaler, const DecodedPicture* decoded = nullptr);
    void encode_video(Ticket& ticket);
    void encode_audio(Ticket& ticket);
    void compose_loop(int worker);
    void video_stage(Ticket& ticket);
    Done audio_stage(Ticket& ticket);
    void encoder_loop();
    void audio_loop();
    void halt_stages();
    void fetch_frames(const std::function<bool()>& reserve, const std::function<bool(Ticket&&)>& hand_over,
                      const std::exception_ptr& failure);

    RenderCore& core_;
    std::string path_;
    std::string codec_;
    long long bitrate_;
    ExportOptions options_;
    const std::atomic<bool>* stop_;
    int workers_ = 0;  // compose workers; 0: one frame at a time on the caller's thread

    // Declared so that destruction frees the scalers, the resampler, the frames, the packets
    // and the encoders, then closes the file and frees the muxer, then removes the temporary
    // file of an export that did not finish.
    std::unique_ptr<ExportTarget> target_;
    OutputPtr output_;
    CodecPtr video_enc_;
    CodecPtr audio_enc_;
    PacketPtr video_packet_;
    PacketPtr audio_packet_;
    std::vector<FramePtr> video_frames_;
    FramePtr audio_frame_;
    ResamplerPtr resampler_;
    std::vector<ScalerPtr> scalers_;  // one per compose worker, for formats the scaler converts

    AVStream* video_stream_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    bool global_header_ = false;
    int audio_frame_size_ = 1024;
    std::int64_t total_samples_ = 0;
    std::mutex mux_mutex_;  // the encoder and audio threads both write packets

    Channel<Ticket> to_compose_{0};
    OrderedChannel<Ticket> composed_;
    Channel<Ticket> to_audio_{0};
    Channel<AVFrame*> free_slots_{0};
    Channel<FrameInputs> spent_{0};  // composed frames' inputs, released by the fetching thread
    Channel<int> tickets_{0};  // a token for each ticket that may be in flight, up to its sound
    Channel<Done> done_{0};
};

void Exporter::set_up() {
    alloc_buffers();
    open_muxer();
    open_video_encoder();
    open_audio_encoder();
    open_output_file();
    make_scaler();
    make_resampler();
    // Every sample up to the end of the last frame.
    total_samples_ = core_.timeline.timebase.sample_boundary(core_.timeline.duration);
}

// Whether two visual clips are on screen together somewhere (a frame may draw several layers).
bool layers_overlap(const Timeline& timeline) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    spans.reserve(timeline.clips.size());
    for (const TimelineClip& clip : timeline.clips) spans.emplace_back(clip.start, clip.start + clip.duration);
    std::sort(spans.begin(), spans.end());
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    for (const auto& [start, stop] : spans) {
        if (start < end) return true;
        end = std::max(end, stop);
    }
    return false;
}

// The picture slots, the audio frame and the packets. Every ticket in flight may hold a slot.
// With one compose worker, frames drawn from several layers take longer to draw some times than
// others: one more frame in flight keeps the encoder fed through the slow ones.
void Exporter::alloc_buffers() {
    const int slots = workers_ + 1 + (workers_ == 1 && layers_overlap(core_.timeline) ? 1 : 0);
    for (int i = 0; i < slots; ++i) video_frames_.push_back(new_frame());
    audio_frame_ = new_frame();
    video_packet_.reset(av_packet_alloc());
    audio_packet_.reset(av_packet_alloc());
    if (!video_packet_ || !audio_packet_) throw std::bad_alloc();
}

// The muxer, chosen from the file name.
void Exporter::open_muxer() {
    AVFormatContext* fmt = nullptr;
    // The library reads the name up to its first NUL byte: such a name is not the file asked for.
    if (path_.find('\0') != std::string::npos) throw EngineError(ffmpeg_error_text("output format", AVERROR(EINVAL)));
    ffmpeg_check(avformat_alloc_output_context2(&fmt, nullptr, nullptr, path_.c_str()), "output format");
    if (!fmt) throw std::bad_alloc();
    output_.reset(fmt);
    global_header_ = (fmt->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

void Exporter::open_video_encoder() {
    // Only a video encoder will do: audio and subtitle encoders found by the name cannot take
    // pictures (some of them crash on one). A name with a NUL byte names no encoder at all.
    const AVCodec* video_codec =
        codec_.find('\0') == std::string::npos ? avcodec_find_encoder_by_name(codec_.c_str()) : nullptr;
    if (!video_codec || video_codec->type != AVMEDIA_TYPE_VIDEO) throw EngineError("requested video encoder is not in this FFmpeg build");
    video_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!video_stream_) throw std::bad_alloc();
    video_enc_.reset(avcodec_alloc_context3(video_codec));
    if (!video_enc_) throw std::bad_alloc();

    const Timebase tb = core_.timeline.timebase;
    AVCodecContext* venc = video_enc_.get();
    venc->width = core_.width;
    venc->height = core_.height;
    venc->pix_fmt = lossless_rgb() ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P;
    if (!options_.pixel_format.empty()) venc->pix_fmt = requested_pixel_format(video_codec, options_.pixel_format);
    venc->time_base = AVRational{tb.den, tb.num};
    venc->framerate = AVRational{tb.num, tb.den};
    venc->thread_count = 2;
    venc->bit_rate = bitrate_;
    venc->gop_size = std::max(1, tb.num / tb.den);
    venc->max_b_frames = 0;
    describe_colour(venc, lossless_rgb());
    apply_quality_options(venc, options_);
    if (codec_ == "libopenh264") {
        ffmpeg_check(av_opt_set(venc->priv_data, "rc_mode", "bitrate", 0), "H.264 rate control");
    }
    if (global_header_) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    ffmpeg_check(avcodec_open2(venc, video_codec, nullptr), "video encoder open");
    ffmpeg_check(avcodec_parameters_from_context(video_stream_->codecpar, venc), "video stream parameters");
    video_stream_->time_base = venc->time_base;
    video_stream_->avg_frame_rate = venc->framerate;
}

void Exporter::open_audio_encoder() {
    const AVCodec* audio_codec = nullptr;
    if (options_.audio_codec.empty()) {
        audio_codec = avcodec_find_encoder(lossless_rgb() ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_AAC);
        if (!audio_codec) throw EngineError("audio encoder unavailable");
    } else {
        const std::string& name = options_.audio_codec;
        audio_codec = name.find('\0') == std::string::npos ? avcodec_find_encoder_by_name(name.c_str()) : nullptr;
        if (!audio_codec || audio_codec->type != AVMEDIA_TYPE_AUDIO) {
            throw EngineError("requested audio encoder is not in this FFmpeg build");
        }
    }
    audio_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!audio_stream_) throw std::bad_alloc();
    audio_enc_.reset(avcodec_alloc_context3(audio_codec));
    if (!audio_enc_) throw std::bad_alloc();
    AVCodecContext* aenc = audio_enc_.get();
    aenc->sample_fmt = lossless_rgb() ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    if (!options_.audio_codec.empty()) aenc->sample_fmt = closest_to_float(audio_codec);
    aenc->sample_rate = static_cast<int>(kSampleRate);
    aenc->time_base = AVRational{1, static_cast<int>(kSampleRate)};
    aenc->bit_rate = options_.audio_bitrate > 0 ? options_.audio_bitrate : 192000;
    av_channel_layout_default(&aenc->ch_layout, 2);
    if (global_header_) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ffmpeg_check(avcodec_open2(aenc, audio_codec, nullptr), "audio encoder open");
    ffmpeg_check(avcodec_parameters_from_context(audio_stream_->codecpar, aenc), "audio stream parameters");
    audio_stream_->time_base = AVRational{1, static_cast<int>(kSampleRate)};
}

// The file and the container header.
void Exporter::open_output_file() {
    AVFormatContext* fmt = output_.get();
    // The output is a local file: names like "pipe:1" (the engine's own standard output) or
    // network addresses are refused, also for muxers that open their files themselves.
    ffmpeg_check(av_opt_set(fmt, "protocol_whitelist", "file", 0), "open export");
    if (!(fmt->oformat->flags & AVFMT_NOFILE)) {
        // Written beside the destination and renamed over it when complete.
        target_ = std::make_unique<ExportTarget>(path_);
        const std::string& temp = target_->temp_path();
        av_freep(&fmt->url);
        fmt->url = av_strdup(temp.c_str());
        if (!fmt->url) throw std::bad_alloc();
        AVDictionary* options = nullptr;
        ffmpeg_check(av_dict_set(&options, "protocol_whitelist", "file", 0), "open export");
        const int opened = avio_open2(&fmt->pb, temp.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        ffmpeg_check(opened, "open export");
    }
    ffmpeg_check(avformat_write_header(fmt, nullptr), "mux header");
}

// Picture buffers and the scaler (RGBA to the encoder's format, same size, bilinear).
void Exporter::make_scaler() {
    const AVCodecContext* venc = video_enc_.get();
    for (FramePtr& f : video_frames_) {
        f->format = venc->pix_fmt;
        f->width = venc->width;
        f->height = venc->height;
        ffmpeg_check(av_frame_get_buffer(f.get(), 32), "video frame buffer");
        describe_colour(f.get(), venc);
    }
    // YUV 4:2:0 comes from the engine's own converter (the scaler's arithmetic in row bands);
    // the scaler serves the other formats.
    if (venc->pix_fmt == AV_PIX_FMT_YUV420P) return;
    for (int i = 0; i < std::max(workers_, 1); ++i) scalers_.push_back(make_export_scaler(venc));
}

// The scaler of one compose worker (or of the caller, one frame at a time).
ScalerPtr make_export_scaler(const AVCodecContext* venc) {
    SwsContext* sws = sws_alloc_context();
    if (!sws) throw EngineError("export scaler unavailable");
    ScalerPtr scaler(sws);
    // Row bands converted in parallel by the scaler's own threads (one scaler context per
    // band, identical output). A few suffice: rendering and encoding run at the same time.
    const unsigned cores = processor_count();
    const int bands = static_cast<int>(std::clamp(cores / 4, 1u, 4u));
    if (av_opt_set_int(sws, "srcw", venc->width, 0) < 0 || av_opt_set_int(sws, "srch", venc->height, 0) < 0 ||
        av_opt_set_int(sws, "src_format", AV_PIX_FMT_RGBA, 0) < 0 ||
        av_opt_set_int(sws, "dstw", venc->width, 0) < 0 || av_opt_set_int(sws, "dsth", venc->height, 0) < 0 ||
        av_opt_set_int(sws, "dst_format", venc->pix_fmt, 0) < 0 ||
        av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(sws, "threads", bands, 0) < 0 ||
        sws_init_context(sws, nullptr, nullptr) < 0) {
        throw EngineError("export scaler unavailable");
    }
    // Other YUV formats of HD pictures take the BT.709 matrix too, as their tags say.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(venc->pix_fmt);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && is_hd(venc->width, venc->height)) {
        int* inv_table = nullptr;
        int* table = nullptr;
        int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                                     &saturation) < 0 ||
            sws_setColorspaceDetails(sws, inv_table, src_range, sws_getCoefficients(SWS_CS_ITU709), dst_range,
                                     brightness, contrast, saturation) < 0) {
            throw EngineError("export scaler unavailable");
        }
    }
    return scaler;
}

// The audio converter (interleaved stereo float to the encoder's format) and the audio frame.
void Exporter::make_resampler() {
    AVCodecContext* aenc = audio_enc_.get();
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const int swr_code = swr_alloc_set_opts2(&swr, &aenc->ch_layout, aenc->sample_fmt, aenc->sample_rate, &stereo,
                                             AV_SAMPLE_FMT_FLT, static_cast<int>(kSampleRate), 0, nullptr);
    resampler_.reset(swr);
    ffmpeg_check(swr_code, "encoder audio converter");
    ffmpeg_check(swr_init(swr), "encoder converter init");
    audio_frame_size_ = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    audio_frame_->nb_samples = audio_frame_size_;
    audio_frame_->format = aenc->sample_fmt;
    audio_frame_->sample_rate = aenc->sample_rate;
    ffmpeg_check(av_channel_layout_copy(&audio_frame_->ch_layout, &aenc->ch_layout), "audio frame layout");
    ffmpeg_check(av_frame_get_buffer(audio_frame_.get(), 0), "audio frame buffer");
}

void Exporter::drain(AVCodecContext* enc, AVStream* stream, AVPacket* pkt, bool video) {
    for (;;) {
        const int r = avcodec_receive_packet(enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) throw EngineError(ffmpeg_error_text("encode packet", r));
        if (video && pkt->duration < 1) pkt->duration = 1;
        av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
        pkt->stream_index = stream->index;
        int w;
        {
            const std::lock_guard<std::mutex> lock(mux_mutex_);
            w = av_interleaved_write_frame(output_.get(), pkt);
        }
        av_packet_unref(pkt);
        ffmpeg_check(w, "mux packet");
    }
}

// Compose stage: the fetched frame drawn (or taken as it is, when drawing would copy one picture
// unchanged) and converted into a picture slot. A failure leaves nothing of the frame for the
// encoders.
void Exporter::compose_and_convert(Ticket& ticket, Workspace& space) {
    if (!ticket.fetched) return;
    try {
        const std::shared_ptr<const Image> whole = core_.passthrough(ticket.inputs);
        if (whole) {
            convert(ticket, *whole, space.scaler, core_.passthrough_decoded(ticket.inputs));
        } else {
            core_.compose(ticket.inputs, space.canvas, space.scratch);
            // Drawn: the pictures may go while the canvas is converted.
            release_inputs(ticket);
            convert(ticket, space.canvas, space.scaler);
        }
    } catch (...) {
        if (ticket.video) free_slots_.push(ticket.video);
        ticket.video = nullptr;
        ticket.error = std::current_exception();
        ticket.audio.clear();
    }
    release_inputs(ticket);
}

// The fetched pictures go back to the fetching thread, which releases them where the pool
// reuses them.
void Exporter::release_inputs(Ticket& ticket) {
    if (!ticket.fetched) return;
    ticket.fetched = false;
    if (workers_ > 0) spent_.push(std::move(ticket.inputs));
    ticket.inputs = FrameInputs();
}

// The picture converted into a free slot in the encoder's format; a picture whose pixels the
// pool left unmade converts from its decoded frame.
void Exporter::convert(Ticket& ticket, const Image& picture_given, SwsContext* scaler, const DecodedPicture* decoded) {
    auto slot = free_slots_.pop();
    if (!slot) throw EngineError("export stopped");
    AVFrame* frame = *slot;
    ticket.video = frame;
    ffmpeg_check(av_frame_make_writable(frame), "writable video frame");
    if (frame->format == AV_PIX_FMT_YUV420P) {
        Yuv420Planes planes;
        planes.y = frame->data[0];
        planes.y_stride = frame->linesize[0];
        planes.u = frame->data[1];
        planes.v = frame->data[2];
        planes.chroma_stride = frame->linesize[1];
        const YuvMatrix matrix = is_hd(frame->width, frame->height) ? YuvMatrix::bt709 : YuvMatrix::bt601;
        if (decoded) {
            decoded_to_yuv420(*decoded, matrix, planes, std::min(4, conversion_threads()));
            return;
        }
        rgba_to_yuv420(picture_given.pixels.data(), picture_given.width, picture_given.height, matrix, planes,
                       std::min(4, conversion_threads()));
        return;
    }
    Image made;
    if (decoded) decoded_to_rgba(*decoded, made);
    const Image& picture = decoded ? made : picture_given;

    // The picture as a source frame without copying its pixels (row stride 4 x width).
    FramePtr source = new_frame();
    source->format = AV_PIX_FMT_RGBA;
    source->width = picture.width;
    source->height = picture.height;
    std::uint8_t* pixels = const_cast<std::uint8_t*>(picture.pixels.data());  // read only (flagged so)
    source->data[0] = pixels;
    source->linesize[0] = picture.width * 4;
    source->buf[0] = av_buffer_create(pixels, static_cast<int>(picture.pixels.size()), [](void*, std::uint8_t*) {},
                                      nullptr, AV_BUFFER_FLAG_READONLY);
    if (!source->buf[0]) throw std::bad_alloc();
    ffmpeg_check(sws_scale_frame(scaler, frame, source.get()), "export picture conversion");
}

// Encoder stage: the picture of the frame's first ticket.
void Exporter::encode_video(Ticket& ticket) {
    AVFrame* frame = ticket.video;
    if (!frame) return;
    describe_colour(frame, video_enc_.get());
    frame->pts = ticket.index;
    set_frame_duration(frame, 1);
    const int sent = avcodec_send_frame(video_enc_.get(), frame);
    ticket.video = nullptr;
    free_slots_.push(frame);
    ffmpeg_check(sent, "send export frame");
    drain(video_enc_.get(), video_stream_, video_packet_.get(), true);
}

// Audio stage: the ticket's sound, after the frame's picture.
void Exporter::encode_audio(Ticket& ticket) {
    std::int64_t s = ticket.first_sample;
    AVFrame* af = audio_frame_.get();
    for (const std::vector<float>& block : ticket.audio) {
        const int n = static_cast<int>(block.size() / 2);
        ffmpeg_check(av_frame_make_writable(af), "writable audio frame");
        const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(block.data())};
        ffmpeg_check(swr_convert(resampler_.get(), af->data, n, in, n), "export audio conversion");
        af->nb_samples = n;
        af->pts = s;
        ffmpeg_check(avcodec_send_frame(audio_enc_.get(), af), "send export audio");
        drain(audio_enc_.get(), audio_stream_, audio_packet_.get(), false);
        s += n;
    }
}

// Stops every stage: blocked threads wake and leave; `done_` keeps what it holds.
void Exporter::halt_stages() {
    to_compose_.close();
    composed_.close();
    to_audio_.close();
    spent_.close();
    free_slots_.close();
    tickets_.close();
}

Exporter::Workspace Exporter::workspace(int worker) const {
    Workspace space;
    if (!scalers_.empty()) space.scaler = scalers_[static_cast<std::size_t>(worker)].get();
    return space;
}

void Exporter::compose_loop(int worker) {
    Workspace space = workspace(worker);
    while (auto ticket = to_compose_.pop()) {
        compose_and_convert(*ticket, space);
        const std::int64_t sequence = ticket->sequence;
        composed_.push(sequence, std::move(*ticket));
    }
}

// Encoder stage of one ticket: its picture, if any. A failure of the encoder comes first, and
// the frame's sound is then not encoded.
void Exporter::video_stage(Ticket& ticket) {
    if (!ticket.video) return;
    try {
        encode_video(ticket);
    } catch (...) {
        ticket.error = std::current_exception();
        ticket.audio.clear();
    }
}

// Audio stage of one ticket: its sound, then the report of the ticket.
Done Exporter::audio_stage(Ticket& ticket) {
    Done done{ticket.index, nullptr, ticket.frame_end};
    if (!ticket.audio.empty()) {
        try {
            encode_audio(ticket);
        } catch (...) {
            done.error = std::current_exception();
        }
    }
    // A failure while the frame was made comes after what was made of it.
    if (!done.error) done.error = ticket.error;
    return done;
}

void Exporter::encoder_loop() {
    while (auto ticket = composed_.pop()) {
        video_stage(*ticket);
        const bool failed = ticket->error != nullptr;
        if (!to_audio_.push(std::move(*ticket)) || failed) return;
    }
}

void Exporter::audio_loop() {
    while (auto ticket = to_audio_.pop()) {
        Done done = audio_stage(*ticket);
        tickets_.push(0);
        const bool failed = done.error != nullptr;
        done_.push(std::move(done));
        if (failed) {
            // Release the stages before this one, which may be waiting for room or tickets; the
            // caller learns of the failure from `done_`.
            halt_stages();
            return;
        }
    }
}

// Fetches every frame and mixes its audio on this thread, in order, giving each ticket to
// `hand_over` (false: stop). `reserve` makes room for each ticket before it is made (false:
// stop), so that no frame's pictures are fetched while all tickets are in flight: each frame
// fetched holds a decoded picture per source. Stops early once `failure` is set.
void Exporter::fetch_frames(const std::function<bool()>& reserve, const std::function<bool(Ticket&&)>& hand_over,
                            const std::exception_ptr& failure) {
    const std::int64_t frames = core_.timeline.duration;
    const Timebase tb = core_.timeline.timebase;
    const nlohmann::json no_drafts = nlohmann::json::array();
    // A frame that is one picture as it is converts to YUV 4:2:0 from its decoded frame.
    const bool unmade = video_enc_ && video_enc_->pix_fmt == AV_PIX_FMT_YUV420P;
    std::int64_t samples = 0;
    std::int64_t sequence = 0;
    std::int64_t fetched = 0;  // frames fetched, and of them those whose pictures came back
    std::int64_t spent = 0;
    for (std::int64_t i = 0; i < frames && !failure; ++i) {
        if (!reserve() || failure) return;
        while (spent_.try_pop()) ++spent;
        // With one compose worker (a small machine, whose cores are busy anyway) the next
        // frame is fetched once the one before is drawn, so that one frame's pictures are held
        // at a time rather than two; it is fetched while the one before is converted.
        while (workers_ == 1 && fetched > spent) {
            if (!spent_.pop()) return;
            ++spent;
        }
        Ticket ticket;
        ticket.index = i;
        ticket.first_sample = samples;
        try {
            if (stop_ && stop_->load()) throw EngineError("export stopped");
            ticket.inputs = core_.fetch(i, no_drafts, nullptr, unmade);
            ticket.fetched = true;
            ++fetched;
        } catch (...) {
            ticket.error = std::current_exception();
        }
        const std::int64_t frame_end = std::min(tb.sample_boundary(i + 1), total_samples_);
        for (;;) {
            if (!ticket.error) {
                try {
                    while (samples < frame_end && ticket.audio.size() < kAudioFramesPerTicket) {
                        const int n =
                            static_cast<int>(std::min<std::int64_t>(audio_frame_size_, total_samples_ - samples));
                        ticket.audio.push_back(core_.audio(samples, n));
                        samples += n;
                    }
                } catch (...) {
                    ticket.error = std::current_exception();
                }
            }
            const bool stop = ticket.error != nullptr;
            const bool last = stop || samples >= frame_end;
            ticket.frame_end = last;
            ticket.sequence = sequence++;
            if (!hand_over(std::move(ticket)) || stop || failure) return;
            if (last) break;
            if (!reserve() || failure) return;
            ticket = Ticket();
            ticket.index = i;
            ticket.first_sample = samples;
        }
    }
}

void Exporter::run(const std::function<void(int)>& progress) {
    // Checks before anything is made.
    if (core_.width % 2 != 0 || core_.height % 2 != 0) throw EngineError("export dimensions must be even");
    if (bitrate_ < 100000 || bitrate_ > 200000000) throw EngineError("export bitrate outside 0.1-200 Mbps");
    const std::int64_t frames = core_.timeline.duration;
    if (frames < 1) throw EngineError("nothing on the timeline to export");

    keep_frame_buffers_in_heap();
    check_export_destination(path_, core_.timeline);
    workers_ = compose_workers();
    set_up();
    for (FramePtr& f : video_frames_) free_slots_.push(f.get());
    for (std::size_t i = 0; i < video_frames_.size(); ++i) tickets_.push(0);

    if (progress) progress(0);
    std::int64_t completed = 0;
    std::int64_t sent = 0;
    int last_percent = -1;
    std::exception_ptr failure;
    auto finished = [&](const Done& done) {
        if (done.error) {
            failure = done.error;
            return;
        }
        ++completed;
        if (!done.frame_end) return;
        const int percent = static_cast<int>(99 * (done.index + 1) / frames);
        if (percent != last_percent) {
            last_percent = percent;
            if (progress) progress(percent);
        }
    };
    if (workers_ == 0) {
        // One frame at a time on this thread: fetched, composed, converted, encoded and muxed
        // before the next one is fetched.
        Workspace space = workspace(0);
        fetch_frames(
            [] { return true; },
            [&](Ticket&& ticket) {
                compose_and_convert(ticket, space);
                video_stage(ticket);
                finished(audio_stage(ticket));
                return true;
            },
            failure);
    } else {
        // The stages stop and join before the encoders and the file are released.
        struct Stages {
            Exporter& e;
            std::vector<std::thread> threads;
            explicit Stages(Exporter& ex) : e(ex) {
                try {
                    for (int w = 0; w < e.workers_; ++w) threads.emplace_back([this, w] { e.compose_loop(w); });
                    threads.emplace_back([this] { e.encoder_loop(); });
                    threads.emplace_back([this] { e.audio_loop(); });
                } catch (...) {
                    stop();
                    throw;
                }
            }
            void stop() {
                e.halt_stages();
                e.done_.close();
                for (std::thread& t : threads) {
                    if (t.joinable()) t.join();
                }
            }
            ~Stages() { stop(); }
        };
        Stages stages(*this);
        fetch_frames(
            [&] {
                // A token per ticket in flight: waits while the stages are full.
                while (auto done = done_.try_pop()) finished(*done);
                return tickets_.pop().has_value();
            },
            [&](Ticket&& ticket) {
                if (!to_compose_.push(std::move(ticket))) return false;
                ++sent;
                while (auto done = done_.try_pop()) finished(*done);
                return true;
            },
            failure);
        while (!failure && completed < sent) {
            auto done = done_.pop();
            if (!done) break;
            finished(*done);
        }
    }
    if (failure) std::rethrow_exception(failure);

    // Flush both encoders and finish the container.
    ffmpeg_check(avcodec_send_frame(video_enc_.get(), nullptr), "flush export video");
    drain(video_enc_.get(), video_stream_, video_packet_.get(), true);
    ffmpeg_check(avcodec_send_frame(audio_enc_.get(), nullptr), "flush export audio");
    drain(audio_enc_.get(), audio_stream_, audio_packet_.get(), false);
    ffmpeg_check(av_write_trailer(output_.get()), "mux trailer");
    if (target_) {
        AVFormatContext* fmt = output_.get();
        const int written = fmt->pb ? fmt->pb->error : 0;
        const int closed = avio_closep(&fmt->pb);
        ffmpeg_check(written < 0 ? written : closed, "mux trailer");
        target_->commit();
    }
}

}  // namespace

// Frame-sized buffers (the render core's canvas and pictures, about 8 MB each at 1080p) come
// and go several times per frame, on several threads at once. With the allocator's default
// adaptive limits they are often handed back to the system and faulted in again page by page,
// which costs more than the conversion itself. Keep them in the heap instead; set once for
// the process, since interactive rendering gains from it as well.
// The trim limit stays below the 64 MiB heap of a thread arena: above it, those arenas are
// never trimmed and every thread's peak stays resident for good. A 4K picture (33 MB) freed
// at the top of a heap is still kept.
void keep_frame_buffers_in_heap() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 48 << 20);
        // Every arena keeps the free room of its own peak: a few per core keep threads from
        // waiting on each other without each thread's peak staying resident apart.
        mallopt(M_ARENA_MAX, 2 * static_cast<int>(processor_count()));
    });
}

void set_export_workers(int workers) { g_compose_workers.store(workers < 0 ? -1 : workers, std::memory_order_relaxed); }

void export_file(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
                 const std::function<void(int)>& progress, const std::atomic<bool>* stop) {
    export_file(core, path, codec, bitrate, progress, ExportOptions{}, stop);
}

void export_file(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
                 const std::function<void(int)>& progress, const ExportOptions& options,
                 const std::atomic<bool>* stop) {
    // Decoders the export opens read forward and are decoded ahead: two threads each suffice.
    struct Sequential {
        MediaPool& pool;
        explicit Sequential(MediaPool& p) : pool(p) { pool.set_sequential_decoding(true); }
        ~Sequential() { pool.set_sequential_decoding(false); }
    } sequential(core.pool);
    Exporter exporter(core, path, codec, bitrate, options, stop);
    exporter.run(progress);
}

}  // namespace vantrel
