#pragma once

#include "media/ffmpeg_ptr.h"
#include "media/hw_decode.h"
#include "media/source.h"
#include "media/video_filter.h"
#include "core/image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::media {

// The parameters a cached RGBA scaler was made and set up for.
struct ScalerSetup {
    int src_w = 0, src_h = 0, src_format = -1, dst_w = 0, dst_h = 0, flags = 0;
    bool details = false;  // the frame's matrix and range were given to the scaler
    int matrix = 0;
    bool full_range = false;
    bool operator==(const ScalerSetup&) const = default;
};

// One open video source and the pictures selected from it, for `video` (images fitted to a
// size, rotated upright) or `picture` (raw frames at native size); one mode at a time.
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
    DownloadRing downloads;
    FramePtr raw_lead;
    FramePtr raw_next;
    double raw_lead_time = -1.0;
    double raw_next_time = -1.0;
    ScalerPtr raw_scaler;
    VideoFilter filter;
    FramePtr heif;  // a HEIF still, decoded whole at open; the source then holds no input
    ScalerSetup rgba_setup;  // what rgba_scaler was made and set up for

    bool picture_mode() const { return raw_lead_time >= 0 || raw_next_time >= 0; }
    bool video_mode() const { return lead_time >= 0 || next_time >= 0; }
    // A hardware session whose downloads are too slow to keep.
    bool downloads_too_slow() const { return src.hardware && downloads.too_slow(); }
};

std::unique_ptr<VideoSession> open_video_session(const std::string& path, const DeviceProvider* provider,
                                                 bool small_pictures_in_software);

// Decides whether to seek, then decodes forward until the lead (on screen at t) and the next
// picture are known: images fitted inside width x height (raw = false) or raw frames (raw = true).
void select_frames(VideoSession& s, double t, bool raw, int width, int height);

// Bytes of decoded pictures the session holds (the pool's byte budget counts these).
std::uint64_t video_session_bytes(const VideoSession& s);

}  // namespace vantrel::media
