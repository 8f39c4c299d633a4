/*
 * Finds out what kind of media a file holds, along with its display size, frame rate and duration,
 * from the container and stream information. Cheap checks on the path come first, then FFmpeg
 * opens the file and the best video and audio streams are examined. Failures to find, open or
 * analyse the file are reported in the result's error text, with readable left false, rather than
 * thrown.
 */
#include "cli/media_probe.h"

#include "cli/output_file.h"
#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace vantrel::cli {

MediaProbe probe_media(const std::string& path) {
    MediaProbe p;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        p.error = std::string("missing (") + std::strerror(errno) + ")";
        return p;
    }
    if (!S_ISREG(st.st_mode)) {
        p.error = "not a regular file";
        return p;
    }
    const std::string ext = lower_extension(path);
    // The size stays 0 x 0 for these files, so a readable result does not imply a known size.
    if (ext == "heic" || ext == "heif") {
        // Phone photos: the engine reads them itself; FFmpeg here has no reader for them.
        p.readable = p.has_video = p.still = true;
        return p;
    }
    AVFormatContext* raw = nullptr;
    // The "file:" prefix stops FFmpeg from taking a name with a colon in it for a protocol. When
    // opening fails, FFmpeg frees the context itself, so ownership is taken only after success.
    const int r = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
    if (r < 0) {
        char text[64];
        av_strerror(r, text, sizeof text);
        p.error = std::string("unreadable (") + text + ")";
        return p;
    }
    FormatPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        p.error = "unreadable (no stream information)";
        return p;
    }
    p.readable = true;
    const bool image_demuxer =
        std::strstr(input->iformat->name, "image2") != nullptr || std::strstr(input->iformat->name, "_pipe") != nullptr;
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video >= 0) {
        const AVStream* s = input->streams[video];
        p.has_video = true;
        p.gif = s->codecpar->codec_id == AV_CODEC_ID_GIF;
        // GIF is kept apart because it can be animated, even if an image demuxer reads it. A
        // picture attached to a file, such as cover art, counts as a still.
        p.still = !p.gif && (image_demuxer || (s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0);
        double w = s->codecpar->width;
        // The stream's own pixel aspect wins over the codec's unless it is unset. A stored width
        // of 720 with 16:15 pixels becomes 768.
        const AVRational sar = s->sample_aspect_ratio.num ? s->sample_aspect_ratio : s->codecpar->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0) w = w * sar.num / sar.den;
        p.width = static_cast<int>(std::lround(w));
        p.height = s->codecpar->height;
        if (const auto* m = reinterpret_cast<const std::int32_t*>(
                av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
            // The angle is NaN for an unusable matrix, hence the finite test. Both 90 and -270
            // leave 90 after the modulo, so 1920x1080 becomes 1080x1920, while 180 changes
            // nothing. The swap follows the pixel aspect step because that applies to the stored
            // width.
            const double angle = av_display_rotation_get(m);
            if (std::isfinite(angle) && std::lround(std::fabs(angle)) % 180 == 90) std::swap(p.width, p.height);
        }
        if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) {
            p.fps_num = s->avg_frame_rate.num;
            p.fps_den = s->avg_frame_rate.den;
        }
        if (s->duration > 0 && s->time_base.den > 0) p.seconds = s->duration * av_q2d(s->time_base);
    }
    if (audio >= 0 && !(p.has_video && p.still)) p.has_audio = true;
    // Falls back to the container's duration, counted in microseconds: 2500000 gives 2.5 seconds.
    if (p.seconds <= 0 && input->duration > 0) p.seconds = input->duration / static_cast<double>(AV_TIME_BASE);
    if (audio >= 0 && video < 0) {
        const AVStream* s = input->streams[audio];
        if (s->duration > 0) p.seconds = s->duration * av_q2d(s->time_base);
    }
    return p;
}

}  // namespace vantrel::cli
