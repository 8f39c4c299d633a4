/*
 * read_back opens a file, records each stream's parameters and prepares a decoder where there is
 * one, then goes through the packets once, noting their times and decoding as it goes. At the end
 * it drains the decoders for frames they still hold. Streams and decoders share one index, which
 * is also the packet's stream index. luma_of and psnr serve the comparison: the first turns a
 * source picture into a Y plane, the second measures how far it is from a decoded one.
 */
#pragma once

// Reads exported files back with libavformat and libavcodec: streams, packets, decoded
// pictures and decoded audio.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::test {

// Times are in ticks of the stream's time_base: with 1/48000, a duration of 1024 is 1024/48000 of
// a second. pts and dts may be AV_NOPTS_VALUE where the container gives none.
struct PacketTimes {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t duration = 0;
    bool key = false;
};

// The decoded part stays empty without decoding or a usable decoder. luma is filled for 8-bit YUV
// 4:2:0 frames and samples for float audio, whereas decoded_samples counts audio frames of any
// sample format.
struct StreamReadback {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    std::string pixel_format;  // video
    std::string sample_format; // audio
    int width = 0, height = 0;
    int sample_rate = 0, channels = 0;
    AVRational time_base{0, 1};
    AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    std::vector<PacketTimes> packets;

    // Decoded output.
    std::vector<std::vector<std::uint8_t>> rgba;  // one RGBA picture per decoded frame
    std::vector<std::vector<std::uint8_t>> luma;  // the Y plane (YUV sources) per frame
    std::vector<float> samples;                   // interleaved, for float audio
    std::int64_t decoded_samples = 0;             // sample frames decoded
    std::int64_t skipped_samples = 0;             // priming samples the container marks to skip
};

struct FileReadback {
    std::vector<StreamReadback> streams;
    // Gives the first stream of that type, or null. The pointer refers into streams, so it lasts
    // only as long as this object and its vector stay unchanged; don't call it on a temporary and
    // keep the result.
    const StreamReadback* find(AVMediaType type) const {
        for (const auto& s : streams)
            if (s.type == type) return &s;
        return nullptr;
    }
};

inline FileReadback read_back(const std::string& path, bool decode = true) {
    // Closes the file on every way out, including the throws below. After a failed open the
    // pointer is null, and closing that does nothing.
    struct Input {
        AVFormatContext* f = nullptr;
        ~Input() { avformat_close_input(&f); }
    } in;
    if (avformat_open_input(&in.f, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + path);
    if (avformat_find_stream_info(in.f, nullptr) < 0) throw std::runtime_error("no stream info in " + path);

    struct CodecFree {
        // avcodec_free_context wants the address of a pointer and sets it to null; here that is
        // the deleter's own parameter.
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    FileReadback out;
    std::vector<std::unique_ptr<AVCodecContext, CodecFree>> decoders;
    for (unsigned i = 0; i < in.f->nb_streams; ++i) {
        const AVStream* st = in.f->streams[i];
        const AVCodecParameters* par = st->codecpar;
        StreamReadback s;
        s.type = par->codec_type;
        s.codec = avcodec_get_name(par->codec_id);
        s.time_base = st->time_base;
        s.width = par->width;
        s.height = par->height;
        s.sample_rate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.colorspace = par->color_space;
        s.range = par->color_range;
        s.primaries = par->color_primaries;
        s.transfer = par->color_trc;
        if (s.type == AVMEDIA_TYPE_VIDEO) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
            s.pixel_format = name ? name : "";
        } else if (s.type == AVMEDIA_TYPE_AUDIO) {
            const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format));
            s.sample_format = name ? name : "";
        }
        out.streams.push_back(s);
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        std::unique_ptr<AVCodecContext, CodecFree> dec(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (dec) {
            avcodec_parameters_to_context(dec.get(), par);
            if (avcodec_open2(dec.get(), codec, nullptr) < 0) dec.reset();
        }
        // Pushed even when null, so that decoders[i] stays in step with out.streams[i]. Such a
        // stream still has its packets recorded but isn't decoded.
        decoders.push_back(std::move(dec));
    }

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&](unsigned index) {
        AVCodecContext* dec = decoders[index].get();
        StreamReadback& s = out.streams[index];
        // One packet may yield no frame or several. The loop ends when the decoder wants more
        // input, has been fully drained, or reports an error.
        while (avcodec_receive_frame(dec, frame) >= 0) {
            if (s.type == AVMEDIA_TYPE_VIDEO) {
                const int w = frame->width, h = frame->height;
                std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
                // Source and target sizes are equal, so this converts the pixel format without
                // scaling. The result is tightly packed, w * 4 bytes a row.
                SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGBA,
                                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
                std::uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
                int dst_stride[4] = {w * 4, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride);
                sws_freeContext(sws);
                s.rgba.push_back(std::move(rgba));
                if (frame->format == AV_PIX_FMT_YUV420P) {
                    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h);
                    // Rows in a frame can be padded, so linesize may exceed w and the plane can't
                    // be copied in one block.
                    for (int r = 0; r < h; ++r)
                        std::copy_n(frame->data[0] + static_cast<std::ptrdiff_t>(r) * frame->linesize[0], w,
                                    y.data() + static_cast<std::size_t>(r) * w);
                    s.luma.push_back(std::move(y));
                }
            } else if (s.type == AVMEDIA_TYPE_AUDIO) {
                s.decoded_samples += frame->nb_samples;
                const int ch = frame->ch_layout.nb_channels;
                // Packed audio has all channels interleaved in data[0]; planar audio has one plane
                // per channel and is interleaved here, so stereo comes out as left, right, left,
                // right in both cases.
                if (frame->format == AV_SAMPLE_FMT_FLT) {
                    const float* p = reinterpret_cast<const float*>(frame->data[0]);
                    s.samples.insert(s.samples.end(), p, p + static_cast<std::size_t>(frame->nb_samples) * ch);
                } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
                    for (int k = 0; k < frame->nb_samples; ++k)
                        for (int c = 0; c < ch; ++c) s.samples.push_back(reinterpret_cast<const float*>(frame->data[c])[k]);
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(in.f, pkt) >= 0) {
        const unsigned index = static_cast<unsigned>(pkt->stream_index);
        StreamReadback& s = out.streams[index];
        s.packets.push_back({pkt->pts, pkt->dts, pkt->duration, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        std::size_t skip_size = 0;
        const std::uint8_t* skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &skip_size);
        // The first four bytes of this side data hold the number of samples to drop at the start,
        // lowest byte first: 0, 4, 0, 0 means 1024.
        if (skip && skip_size >= 4) s.skipped_samples += skip[0] | (skip[1] << 8) | (skip[2] << 16) | (skip[3] << 24);
        if (decode && decoders[index]) {
            // Taking out every ready frame after each packet leaves the decoder room for the next
            // one. A packet it refuses is passed over, so the loss shows up as missing frames, not
            // as an exception.
            if (avcodec_send_packet(decoders[index].get(), pkt) >= 0) receive(index);
        }
        av_packet_unref(pkt);
    }
    for (unsigned i = 0; decode && i < decoders.size(); ++i) {
        if (!decoders[i]) continue;
        // A null packet tells the decoder that the input has ended. It then releases frames held
        // back for reordering or delay; without this the last pictures or samples would be
        // missing.
        avcodec_send_packet(decoders[i].get(), nullptr);
        receive(i);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return out;
}

// The Y plane of an RGBA picture converted the way the exporter converts it.
inline std::vector<std::uint8_t> luma_of(const std::vector<std::uint8_t>& rgba, int w, int h) {
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h);
    // 4:2:0 keeps one chroma sample for each 2 x 2 block, so w and h are taken to be even. The
    // conversion needs somewhere to write both chroma planes, though only y is returned.
    std::vector<std::uint8_t> u(static_cast<std::size_t>(w / 2) * (h / 2));
    std::vector<std::uint8_t> v(u.size());
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
    int src_stride[4] = {w * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
    int dst_stride[4] = {w, w / 2, w / 2, 0};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    return y;
}

// Peak signal-to-noise ratio in decibels, higher for closer data. b must be at least as long as a.
// If every byte is off by 1 the mean square error is 1 and the result is about 48.1.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    // Identical data would mean a division by zero below, so 99 stands for a perfect match; empty
    // input ends here as well.
    if (sum == 0) return 99.0;
    const double mse = sum / static_cast<double>(a.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vantrel::test
