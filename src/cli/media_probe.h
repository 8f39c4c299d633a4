#pragma once

#include <string>

namespace vantrel::cli {

// What `new` and `show` need to know of a media file.
struct MediaProbe {
    bool readable = false;
    std::string error;  // why it is not readable
    bool has_video = false;
    bool has_audio = false;
    bool still = false;  // a single picture (PNG, JPEG, HEIC, ...)
    bool gif = false;
    int width = 0;  // display size: pixel aspect and rotation applied
    int height = 0;
    int fps_num = 0;  // average frame rate, 0 when unknown
    int fps_den = 1;
    double seconds = 0;  // duration, 0 when unknown
};

MediaProbe probe_media(const std::string& path);

}  // namespace vantrel::cli
