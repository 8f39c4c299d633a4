#pragma once

#include "media/ffmpeg_ptr.h"
#include "media/hw_decode.h"

#include <cstdint>
#include <string>

namespace vantrel::media {

// An open input with one decoder for its chosen stream (shared by video and audio sessions).
struct Source {
    std::string path;
    FormatPtr format;
    CodecPtr decoder;
    PacketPtr packet;
    FramePtr frame;
    int stream_index = -1;
    AVRational time_base{1, 1};
    double time_base_seconds = 1.0;
    std::int64_t start_us = 0;  // the format's start time in AV_TIME_BASE units, 0 when unknown
    double start = 0.0;         // the same in seconds
    double eps = 1e-6;
    bool input_ended = false;
    bool held = false;  // `frame` holds a received frame that the next receive returns again
    bool hardware = false;
    bool single_picture = false;
    std::uint64_t seeks = 0;
};

// Opens `path` and a decoder for its best stream of `type`. With a provider the decoder may go
// on the hardware device (see `wants_hardware`). Throws the failing step's message.
void open_source(Source& s, const std::string& path, AVMediaType type, const DeviceProvider* provider,
                 bool small_pictures_in_software);

// The next decoded frame into s.frame; false at the end of the stream.
bool receive_frame(Source& s);

// The frame's best effort timestamp; throws when it has none.
std::int64_t frame_timestamp(const AVFrame* frame);

// Source time of a frame in seconds, 0 at the format's start.
double frame_time(const Source& s, const AVFrame* frame);

// Seeks `margin` seconds before t (not before 0) with the backward flag and flushes the decoder;
// counts one seek.
void seek_source(Source& s, double t, double margin = 0.1);

}  // namespace vantrel::media
