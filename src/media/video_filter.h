#pragma once

#include "media/ffmpeg_ptr.h"
#include "media/source.h"

#include <deque>
#include <memory>
#include <string>

namespace vantrel::media {

// The pictures of a video source in presentation order, deinterlaced when the source flags its
// frames as interlaced, and mapped to BT.709 (standard range) when they are wide-gamut or HDR.
// Frames that need neither come straight from the decoder. Filtering goes through libavfilter:
// bwdif for interlaced frames (one picture per frame), zscale for the primaries and transfer,
// and tonemap (hable) to bring PQ and HLG into SDR; mapped pictures come out as 16-bit RGB so
// that the precision of 10-bit sources is kept until the 8-bit RGBA step.
class VideoFilter {
public:
    VideoFilter();
    ~VideoFilter();
    VideoFilter(const VideoFilter&) = delete;
    VideoFilter& operator=(const VideoFilter&) = delete;

    // The next picture, valid until the next call or `reset`; nullptr at the end of the stream.
    const AVFrame* next(Source& src);

    // Forgets pictures in flight (after a seek).
    void reset();

    // The next call of `next` returns the last picture again.
    void hold() { held_ = last_ != nullptr; }
    bool holding() const { return held_; }
    // Whether pictures go through the deinterlacer, which looks at their neighbours.
    bool deinterlacing() const { return deinterlace_; }

private:
    struct Graph;
    const AVFrame* pull(Source& src);
    static std::unique_ptr<Graph> build(const AVFrame* frame, const std::string& chain, AVRational time_base);
    void drain_graph();
    void push(AVFrame* frame);

    std::unique_ptr<Graph> graph_;
    std::deque<FramePtr> ready_;
    FramePtr current_;
    const AVFrame* last_ = nullptr;  // what `next` returned last
    bool held_ = false;
    bool deinterlace_ = false;    // set by the first interlaced frame, kept for the source's life
    bool colour_failed_ = false;  // the colour mapping could not be built for this source
};

}  // namespace vantrel::media
