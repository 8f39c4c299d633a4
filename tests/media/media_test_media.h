#pragma once

// Test media for the media pool, made with the ffmpeg CLI on first use.

#include "core/image.h"
#include "support/media_fixtures.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace vantrel::test {

// The byte budget the render core gives its media pool.
inline constexpr std::size_t kBudget = 64u << 20;

// Only errors from FFmpeg on the test output, as in the engine.
inline const int quiet_ffmpeg_log = [] {
    av_log_set_level(AV_LOG_ERROR);
    return 0;
}();

// The text of the exception `f` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// 64x36, 30 fps, 120 frames of ffv1 (bgra) in Matroska; frame k is the colour
// (k mod 256, (255 - k) mod 256, 7k mod 256).
inline std::string colour_frames() {
    return fixture("frames_ffv1.mkv",
                   "-f lavfi -i \"color=black:s=64x36:r=30:d=4,format=rgb24,geq=r='mod(N,256)':g='mod(255-N,256)':"
                   "b='mod(N*7,256)',format=bgra\" -c:v ffv1 -pix_fmt bgra");
}

// 64x36, 30 fps, 60 frames whose luma is 16 + 3k (frame k), keyframes every 30 frames.
inline std::string luma_frames_h264() {
    return fixture("luma_frames.mp4",
                   "-f lavfi -i \"nullsrc=s=64x36:r=30:d=2,format=yuv420p,geq=lum='16+3*N':cb=128:cr=128\" "
                   "-c:v libx264 -crf 10 -g 30 -pix_fmt yuv420p");
}

inline std::string luma_frames_lossless() {
    return fixture("luma_frames_lossless.mp4",
                   "-f lavfi -i \"nullsrc=s=64x36:r=30:d=1,format=yuv420p,geq=lum='16+3*N':cb=128:cr=128\" "
                   "-c:v libx264 -qp 0 -g 30 -pix_fmt yuv420p");
}

inline std::string luma_frames_vp9() {
    return fixture("luma_frames.webm",
                   "-f lavfi -i \"nullsrc=s=64x36:r=30:d=2,format=yuv420p,geq=lum='16+3*N':cb=128:cr=128\" "
                   "-c:v libvpx-vp9 -crf 10 -b:v 0 -g 30 -deadline realtime -cpu-used 8 -pix_fmt yuv420p");
}

// Frame index of a picture from luma_frames_*: full-range grey (Y - 16) x 255 / 219, Y = 16 + 3k.
inline int luma_index(const Image& image) {
    const double r = image.pixels.at(4 * (image.width * (image.height / 2) + image.width / 2));
    return static_cast<int>(std::lround(r * 219.0 / 255.0 / 3.0));
}

// Frame index of a picture from colour_frames (checks all three channels agree).
inline int colour_index(const Image& image) {
    const std::uint8_t* p = image.pixels.data();
    const int k = p[0];
    if (p[1] != (255 - k) % 256 || p[2] != (7 * k) % 256 || p[3] != 255) return -1;
    return k;
}

// 96x54 RGB pattern (red grows with x, green with y), 5 frames of PNG in QuickTime, and the same
// with a display matrix of 90 or 270 degrees (written by a stream copy).
inline std::string pattern_mov() {
    return fixture("pattern.mov",
                   "-f lavfi -i \"color=black:s=96x54:r=5:d=1,format=rgb24,geq=r='X*2':g='Y*4':b='128'\" -c:v png");
}
inline std::string pattern_rotated(int degrees) {
    return fixture("pattern_rot" + std::to_string(degrees) + ".mov",
                   "-i " + pattern_mov() + " -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
}

// Runs a shell command and returns its standard output as bytes.
inline std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Interleaved float samples as the ffmpeg CLI writes them with `-f f32le`.
inline std::vector<float> cli_f32le(const std::string& input_args) {
    const std::string bytes = command_output("ffmpeg -nostdin -v error " + input_args + " -f f32le -");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

}  // namespace vantrel::test
