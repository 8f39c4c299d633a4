#include "cli/image_files.h"

#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vantrel::cli {

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void check(int code, const char* step) {
    if (code >= 0) return;
    char text[64];
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(std::string(step) + ": " + text);
}

std::unique_ptr<std::FILE, FileClose> open_for_writing(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return file;
}

void put_u32(std::FILE* f, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void put_u16(std::FILE* f, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

}  // namespace

void write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgba, bool keep_alpha) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) throw std::runtime_error("this FFmpeg build has no PNG encoder");
    CodecPtr enc(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!enc || !frame || !packet) throw std::bad_alloc();
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = keep_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    enc->time_base = AVRational{1, 1};
    check(avcodec_open2(enc.get(), codec, nullptr), "PNG encoder open");

    frame->format = enc->pix_fmt;
    frame->width = width;
    frame->height = height;
    check(av_frame_get_buffer(frame.get(), 0), "PNG frame buffer");
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        std::uint8_t* dst = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        if (keep_alpha) {
            std::memcpy(dst, src, static_cast<std::size_t>(width) * 4);
        } else {
            for (int x = 0; x < width; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
    }
    frame->pts = 0;
    check(avcodec_send_frame(enc.get(), frame.get()), "PNG encode");
    check(avcodec_send_frame(enc.get(), nullptr), "PNG encode");
    auto file = open_for_writing(path);
    for (;;) {
        const int r = avcodec_receive_packet(enc.get(), packet.get());
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) break;
        check(r, "PNG encode");
        std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size), file.get());
        av_packet_unref(packet.get());
    }
    if (std::fflush(file.get()) != 0) throw std::runtime_error("cannot write " + path);
}

void write_wav(const std::string& path, const std::vector<float>& samples) {
    auto file = open_for_writing(path);
    std::FILE* f = file.get();
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::fwrite("RIFF", 1, 4, f);
    put_u32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put_u32(f, 16);
    put_u16(f, 3);  // IEEE float
    put_u16(f, 2);
    put_u32(f, 48000);
    put_u32(f, 48000 * 8);
    put_u16(f, 8);
    put_u16(f, 32);
    std::fwrite("data", 1, 4, f);
    put_u32(f, data_bytes);
    std::fwrite(samples.data(), 4, samples.size(), f);  // little-endian host
    if (std::fflush(f) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace vantrel::cli
