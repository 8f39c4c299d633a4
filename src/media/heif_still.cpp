/*
 * Recognises HEIF files by their first bytes and decodes their primary image through libheif into
 * a frame that owns its pixels. Both entry points load the library themselves, so neither relies
 * on the other having run. Decoding asks for interleaved RGB, with alpha where the image has it;
 * 8-bit rows are copied as they are and deeper samples are widened to 16 bits. The libheif objects
 * sit in owners that release them on a throw too.
 */
#include "media/heif_still.h"

#include "core/errors.h"

extern "C" {
#include <libavutil/frame.h>
}
#include <libheif/heif.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vantrel::media {

namespace {

// Larger pictures than this (in either direction) are refused before they are decoded.
constexpr int kMaxHeifSide = 16384;

struct ContextFreer {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFreer {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFreer {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

void check(const heif_error& error) {
    if (error.code != heif_error_Ok)
        throw EngineError(std::string("decode HEIF image: ") + (error.message ? error.message : "unknown error"));
}

// The file name behind an input name ("file:" names the same file).
std::string file_name(const std::string& path) { return path.rfind("file:", 0) == 0 ? path.substr(5) : path; }

// Loads libheif's decoders once for the life of the process.
void init_libheif() {
    // The initialiser of a local static runs once even when several threads arrive together; later
    // calls pass straight through.
    static const bool done = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

bool is_heif_file(const std::string& path) {
    // c_str() would end at an embedded NUL, and a shorter name than the one given would be
    // examined.
    if (path.find('\0') != std::string::npos) return false;
    const std::string file = file_name(path);
    struct stat info {};
    // Checked before opening, since fopen on a named pipe could wait for a writer.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) return false;
    std::uint8_t head[64];
    const std::size_t n = std::fread(head, 1, sizeof head, f.get());
    // Fewer than 12 bytes cannot hold the size, type and major brand of the leading ftyp box.
    if (n < 12) return false;
    init_libheif();
    return heif_check_filetype(head, static_cast<int>(n)) == heif_filetype_yes_supported;
}

FramePtr decode_heif(const std::string& path) {
    init_libheif();
    std::unique_ptr<heif_context, ContextFreer> context(heif_context_alloc());
    if (!context) throw std::bad_alloc();
    heif_context_set_maximum_image_size_limit(context.get(), kMaxHeifSide);
    check(heif_context_read_from_file(context.get(), file_name(path).c_str(), nullptr));
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &raw_handle));
    std::unique_ptr<heif_image_handle, HandleFreer> handle(raw_handle);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8;
    // This layout and the frame format set further down must name the same channels, depth and
    // byte order: the copy loop never reorders samples.
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    // Default options: libheif applies the image's rotation and mirroring.
    heif_image* raw_image = nullptr;
    check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, nullptr));
    std::unique_ptr<heif_image, ImageFreer> image(raw_image);

    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
    // A depth outside 9 to 16 is taken as 16, which makes the shift below 0. Only deep pictures
    // use the value.
    if (bits <= 8 || bits > 16) bits = 16;
    int stride = 0;
    const std::uint8_t* data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!data || width <= 0 || height <= 0) throw EngineError("decode HEIF image: no picture");

    FramePtr frame = new_frame();
    frame->format = deep ? (alpha ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE) : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
    frame->width = width;
    frame->height = height;
    frame->best_effort_timestamp = 0;
    frame->pts = 0;
    // Format and size must be set before this call, which derives the buffer from them.
    if (av_frame_get_buffer(frame.get(), 32) < 0) throw std::bad_alloc();
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        // Rows may be padded differently on each side, so each pointer steps by its own stride;
        // the wide type keeps the offset from overflowing an int.
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* dst = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        if (!deep) {
            std::memcpy(dst, src, static_cast<std::size_t>(width) * channels);
            continue;
        }
        // libheif gives the samples at their own depth; 16-bit formats want them scaled up.
        const int shift = 16 - bits;
        for (int i = 0; i < width * channels; ++i) {
            const unsigned v = static_cast<unsigned>(src[2 * i]) | (static_cast<unsigned>(src[2 * i + 1]) << 8);
            // The top bits are repeated in the low bits that the shift frees, so that full scale
            // stays full scale. With 10 bits the shift is 6: 1023 gives 65472 | 63 = 65535, and
            // 512 gives 32768 | 32 = 32800.
            const unsigned wide = shift > 0 ? (v << shift) | (v >> (bits - shift)) : v;
            dst[2 * i] = static_cast<std::uint8_t>(wide & 0xff);
            dst[2 * i + 1] = static_cast<std::uint8_t>((wide >> 8) & 0xff);
        }
    }
    return frame;
}

}  // namespace vantrel::media
