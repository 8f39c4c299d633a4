#pragma once

// Owners for FFmpeg objects, one set for the whole repository. Each frees its object with the
// library's own call when it goes out of scope.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <new>

namespace vantrel {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// Closes the output file (when it was opened) and frees the muxer. No trailer is written here:
// a failed export leaves the file as it stands.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;  // an opened input
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;  // a muxer and its file
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

// An empty frame; throws std::bad_alloc when none can be allocated.
inline FramePtr new_frame() {
    AVFrame* f = av_frame_alloc();
    if (!f) throw std::bad_alloc();
    return FramePtr(f);
}

// An empty packet; throws std::bad_alloc when none can be allocated.
inline PacketPtr new_packet() {
    AVPacket* p = av_packet_alloc();
    if (!p) throw std::bad_alloc();
    return PacketPtr(p);
}

}  // namespace vantrel
