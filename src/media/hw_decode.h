#pragma once

#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <cstdint>
#include <functional>

namespace vantrel::media {

// The hardware device type of this platform, reached through FFmpeg's device context.
#if defined(__APPLE__)
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
#elif defined(_WIN32)
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_D3D11VA;
#else
constexpr AVHWDeviceType kPlatformDevice = AV_HWDEVICE_TYPE_VAAPI;
#endif

// Demotion rule: a hardware session whose downloads of the last kDownloadWindow frames average
// more than about 8 ms (kSlowDownloadUs each) is slower than software decoding. The rule is
// applied once kDownloadsBeforeJudging frames have been downloaded.
constexpr int kDownloadWindow = 8;
constexpr std::uint64_t kSlowDownloadUs = 8001;
constexpr std::uint64_t kDownloadsBeforeJudging = 16;

// Gives the pool's device, creating it on first use; nullptr when none can be made.
using DeviceProvider = std::function<AVBufferRef*()>;

// The device of one pool: created at most once; a failed creation is not tried again.
class HwDevice {
public:
    AVBufferRef* get();
    bool failed() const { return failed_; }

private:
    BufferPtr device_;
    bool failed_ = false;
};

bool is_hw_surface(int format);

// The surface format the decoder's format callback picks from `formats` (AV_PIX_FMT_NONE-terminated)
// for a device whose surfaces have format `device_format`.
AVPixelFormat pick_hw_pixel_format(AVPixelFormat device_format, const AVPixelFormat* formats);

// Whether a decoder of this codec and picture size is worth putting on the device. With
// `small_pictures_in_software`, pictures that software decodes fast enough stay there.
bool wants_hardware(const AVCodecParameters* par, bool small_pictures_in_software);

// Sets the decoder up for the platform device when the codec offers it through a device
// context and the provider gives one; true when it did.
bool attach_hw_device(AVCodecContext* decoder, const AVCodec* codec, const DeviceProvider& provider);

// Whether the environment ("VANTREL_HW_DECODE" set to "0") turns hardware decoding off.
bool hw_decode_allowed_by_environment();

// The last kDownloadWindow download times of a hardware session.
struct DownloadRing {
    std::uint64_t count = 0;
    std::uint32_t times[kDownloadWindow] = {};

    void record(std::uint64_t us);
    bool too_slow() const;
};

}  // namespace vantrel::media
