/*
 * Encodes an RGBA picture held in memory into the bytes of a complete image file with libavcodec,
 * without a muxer. The format usually comes from a file name; encode_image then opens an encoder,
 * converts the pixels into the layout it wants, sends one frame and collects the packets. Nothing
 * is kept between calls, and the FFmpeg objects are released by their owning pointers on every way
 * out, exceptions included. The picture must hold width * height * 4 bytes, with no padding
 * between rows.
 */
#include "cli/image_files.h"

#include "cli/output_file.h"

#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vantrel::cli {

// A path of "-" has no extension to go by, so standard output gets PNG. The comparison ignores
// case: "shot.JPG" yields "jpg" and so JPEG. A name without an extension gives an empty string and
// ends in the exception.
ImageFormat image_format_for(const std::string& path) {
    if (path == "-") return ImageFormat::png;
    const std::string ext = lower_extension(path);
    if (ext == "png") return ImageFormat::png;
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::jpeg;
    if (ext == "webp") return ImageFormat::webp;
    throw std::runtime_error("cannot write images as '." + ext + "': use .png, .jpg or .webp");
}

std::vector<std::uint8_t> encode_image(ImageFormat format, int width, int height, const std::vector<std::uint8_t>& rgba,
                                       bool keep_alpha) {
    const AVCodec* codec = nullptr;
    AVPixelFormat pix = AV_PIX_FMT_RGB24;
    const char* label = "PNG";
    switch (format) {
        case ImageFormat::png:
            codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
            pix = keep_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
            break;
        case ImageFormat::jpeg:
            // Transparency that was asked for is refused here rather than dropped silently.
            if (keep_alpha) throw std::runtime_error("JPEG has no alpha channel: use .png or .webp with --alpha");
            codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
            // 4:4:4 keeps colour at full resolution, while the 4:2:0 layouts used for WebP halve
            // it in both directions.
            pix = AV_PIX_FMT_YUVJ444P;
            label = "JPEG";
            break;
        case ImageFormat::webp:
            codec = avcodec_find_encoder_by_name("libwebp");
            pix = keep_alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
            label = "WebP";
            break;
    }
    if (!codec) throw std::runtime_error(std::string("this FFmpeg build has no ") + label + " encoder");
    CodecPtr enc(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!enc || !frame || !packet) throw std::bad_alloc();
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = pix;
    // Video encoders need a time base before they are opened; a single picture has no timing, so
    // one tick per second will do.
    enc->time_base = AVRational{1, 1};
    if (format == ImageFormat::jpeg) {
        // This flag makes the encoder work at the fixed quantiser in global_quality instead of
        // aiming at a bit rate. Lower means better here.
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 2;  // visually lossless
        enc->color_range = AVCOL_RANGE_JPEG;
    }
    // On this scale a higher number is better, the reverse of the JPEG quantiser above.
    if (format == ImageFormat::webp) enc->global_quality = FF_QP2LAMBDA * 90;  // quality 90
    check_av(avcodec_open2(enc.get(), codec, nullptr), "image encoder open");

    frame->format = pix;
    frame->width = width;
    frame->height = height;
    // The buffer is sized from format, width and height, so those must be set first. FFmpeg
    // chooses the alignment, so a row may be longer than its pixels; that is why the code below
    // steps by linesize.
    check_av(av_frame_get_buffer(frame.get(), 0), "image frame buffer");
    if (pix == AV_PIX_FMT_RGBA || pix == AV_PIX_FMT_RGB24) {
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(y) * width * 4;
            std::uint8_t* dst = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            if (pix == AV_PIX_FMT_RGBA) {
                std::memcpy(dst, src, static_cast<std::size_t>(width) * 4);
            } else {
                // Drops every fourth byte: for x = 1, source bytes 4 to 6 go to destination bytes
                // 3 to 5.
                for (int x = 0; x < width; ++x) {
                    dst[3 * x] = src[4 * x];
                    dst[3 * x + 1] = src[4 * x + 1];
                    dst[3 * x + 2] = src[4 * x + 2];
                }
            }
        }
    } else {
        // JPEG and WebP are YUV: convert with full-range BT.601 (JPEG) or the usual limited range.
        ScalerPtr sws(sws_getContext(width, height, keep_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB0,
                                                                   width, height, pix, SWS_BICUBIC | SWS_ACCURATE_RND,
                                                                   nullptr, nullptr, nullptr));
        if (!sws) throw std::runtime_error("image converter unavailable");
        const std::uint8_t* src[1] = {rgba.data()};
        const int stride[1] = {width * 4};
        // The scaler returns the number of rows it produced, so anything but the full height is a
        // failure.
        if (sws_scale(sws.get(), src, stride, 0, height, frame->data, frame->linesize) != height) {
            throw std::runtime_error("image conversion failed");
        }
    }
    frame->pts = 0;
    check_av(avcodec_send_frame(enc.get(), frame.get()), "image encode");
    // A null frame tells the encoder that no more input follows, so it hands out whatever it still
    // holds.
    check_av(avcodec_send_frame(enc.get(), nullptr), "image encode");
    std::vector<std::uint8_t> bytes;
    for (;;) {
        const int r = avcodec_receive_packet(enc.get(), packet.get());
        // The end of the stream is the normal way out of this loop, not an error, so it is tested
        // before check_av.
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) break;
        check_av(r, "image encode");
        bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    return bytes;
}

// If encoding or writing throws, commit is not reached and OutputFile removes its temporary file,
// leaving the destination as it was.
void write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgba, bool keep_alpha) {
    OutputFile out(path);
    out.write(encode_image(ImageFormat::png, width, height, rgba, keep_alpha));
    out.commit();
}

}  // namespace vantrel::cli
