/*
 * Decides whether a decoder goes onto the platform's hardware device, sets it up there, and judges
 * whether its downloads are too slow. attach_hw_device takes the device from the provider and
 * leaves the surface format in the decoder, where choose_pixel_format finds it once FFmpeg asks
 * for an output format; this must happen before the decoder is opened.
 */
#include "media/hw_decode.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace vantrel::media {

namespace {

// Decoder callback: the surface format of the device the decoder was opened with is kept in
// the context's opaque pointer.
AVPixelFormat choose_pixel_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    auto device_format = static_cast<AVPixelFormat>(reinterpret_cast<std::intptr_t>(ctx->opaque));
    return pick_hw_pixel_format(device_format, formats);
}

}  // namespace

AVBufferRef* HwDevice::get() {
    if (device_) return device_.get();
    if (failed_) return nullptr;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, kPlatformDevice, nullptr, nullptr, 0) < 0) {
        av_buffer_unref(&device);
        failed_ = true;
        return nullptr;
    }
    // device_ keeps the reference and the caller only borrows the pointer; attach_hw_device takes
    // a reference of its own for the decoder.
    device_.reset(device);
    return device;
}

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
    // With no known surface on offer the decoder's first choice stands, which may be a software
    // format.
    return formats[0];
}

bool wants_hardware(const AVCodecParameters* par, bool small_pictures_in_software) {
    const std::int64_t pixels = static_cast<std::int64_t>(par->width) * par->height;
    const bool demanding_codec =
        par->codec_id == AV_CODEC_ID_VP9 || par->codec_id == AV_CODEC_ID_HEVC || par->codec_id == AV_CODEC_ID_AV1;
    // A 2560x1440 H.264 picture has 3686400 pixels and stays in software. For the demanding codecs
    // the bound is exclusive: 1920x1080 is 2073600 pixels and goes to the device.
    const bool keep_small = small_pictures_in_software && pixels <= 3686400 && (!demanding_codec || pixels < 2073600);
    return !keep_small;
}

bool attach_hw_device(AVCodecContext* decoder, const AVCodec* codec, const DeviceProvider& provider) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (!config) return false;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type != kPlatformDevice)
            continue;
        AVBufferRef* device = provider();
        // Returns before the decoder is changed, so it can still be opened for software decoding.
        if (!device) return false;
        decoder->hw_device_ctx = av_buffer_ref(device);
        if (!decoder->hw_device_ctx) throw std::bad_alloc();
        decoder->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(config->pix_fmt));
        decoder->get_format = choose_pixel_format;
        decoder->thread_count = 1;
        return true;
    }
}

bool hw_decode_allowed_by_environment() {
    const char* value = std::getenv("VANTREL_HW_DECODE");
    return !(value && std::strcmp(value, "0") == 0);
}

void DownloadRing::record(std::uint64_t us) {
    // Times beyond 32 bits are capped, not wrapped, so a huge delay cannot pass for a short one.
    times[count % kDownloadWindow] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
    ++count;
}

bool DownloadRing::too_slow() const {
    // By the 16th download the first eight times have been overwritten, so the slower start of a
    // session does not count.
    if (count < kDownloadsBeforeJudging) return false;
    std::uint64_t total = 0;
    for (std::uint32_t us : times) total += us;
    // Compares sums instead of dividing: eight downloads are too slow from 8 x 8001 = 64008
    // microseconds.
    return total >= kDownloadWindow * kSlowDownloadUs;
}

}  // namespace vantrel::media
