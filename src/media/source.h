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
    // Catching up after a seek (see `catch_up_to`): pictures that cannot be the one on screen
    // at the target and that no other picture refers to are not decoded.
    bool skips_unreferenced = false;  // the decoder can leave such pictures out (set at open)
    bool catching_up = false;
    double catch_up_target = 0.0;
    std::int64_t catch_up_latest = 0;  // the latest presentation timestamp sent at or before it
    bool catch_up_seen = false;
};

// Opens `path` and a decoder for its best stream of `type`. With a provider the decoder may go
// on the hardware device (see `wants_hardware`). A `sequential` software decoder uses fewer
// threads (see `software_thread_count`). Throws the failing step's message.
void open_source(Source& s, const std::string& path, AVMediaType type, const DeviceProvider* provider,
                 bool small_pictures_in_software, bool sequential = false);

// The next decoded frame into s.frame; false at the end of the stream.
bool receive_frame(Source& s);

// The frame's best effort timestamp; throws when it has none.
std::int64_t frame_timestamp(const AVFrame* frame);

// Source time of a frame in seconds, 0 at the format's start.
double frame_time(const Source& s, const AVFrame* frame);

// Seeks `margin` seconds before t (not before 0) with the backward flag and flushes the decoder;
// counts one seek. Ends a catch-up.
void seek_source(Source& s, double t, double margin = 0.1);

// After a seek towards t: until the next seek, packets whose picture is shown before another
// one already sent at or before t go to the decoder with `skip_frame = AVDISCARD_NONREF`, so
// that the pictures no other picture refers to are left out on the way to t. Every picture
// that is decoded comes out with the same bytes, and the picture on screen at t and all later
// ones are decoded. Only for decoders whose non-reference pictures are never referred to and
// for progressive sources (a deinterlacer looks at neighbouring pictures).
void catch_up_to(Source& s, double t);

}  // namespace vantrel::media
