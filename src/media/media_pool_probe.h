#pragma once

#include "media/media_pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// Access to a pool's hardware-decoding state for tests, where no hardware decoder exists.
struct MediaPoolProbe {
    static bool device_failed(const MediaPool& pool);
    static bool hardware_demoted(const MediaPool& pool);
    // Whether the video session of `path` (with key suffix `key`) exists / decodes in hardware.
    static bool has_session(const MediaPool& pool, const std::string& path, const std::string& key = {});
    static bool is_hardware(const MediaPool& pool, const std::string& path, const std::string& key = {});
    // Treats the session as a hardware session and records one frame download of `us` microseconds,
    // as a real download would.
    static void record_download(MediaPool& pool, const std::string& path, const std::string& key, std::uint64_t us);
    // The pixel format the decoder's format callback picks from `formats` (AV_PIX_FMT_NONE-terminated
    // or not) for a device whose surfaces have format `device_format`.
    static int pick_pixel_format(int device_format, const std::vector<int>& formats);
    // Frames the video session of `path` holds decoded ahead, once its decoder thread is idle.
    static std::size_t frames_ahead(MediaPool& pool, const std::string& path, const std::string& key = {});
    // The hardware device type the pool asks FFmpeg for (an AVHWDeviceType).
    static int device_type();
};

}  // namespace vantrel
