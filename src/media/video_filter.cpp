#include "media/video_filter.h"

#include "media/ffmpeg_error.h"
#include "media/frame_colour.h"
#include "core/errors.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

#include <new>

namespace vantrel::media {

namespace {

struct GraphFreer {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFreer>;

// The transfer zscale is told the picture has: its own where zscale knows it, else BT.2020's
// (the curve of BT.709) for the SDR pictures that reach the mapping untagged or oddly tagged.
int mappable_transfer(AVColorTransferCharacteristic t) {
    switch (t) {
        case AVCOL_TRC_BT709:
        case AVCOL_TRC_GAMMA22:
        case AVCOL_TRC_GAMMA28:
        case AVCOL_TRC_SMPTE170M:
        case AVCOL_TRC_LINEAR:
        case AVCOL_TRC_IEC61966_2_1:
        case AVCOL_TRC_BT2020_10:
        case AVCOL_TRC_BT2020_12:
        case AVCOL_TRC_SMPTE2084:
        case AVCOL_TRC_ARIB_STD_B67:
            return t;
        default:
            return AVCOL_TRC_BT2020_10;
    }
}

// The filters a frame needs; empty when it needs none.
std::string filter_chain(const AVFrame* frame, bool deinterlace, bool map_colour) {
    std::string chain;
    if (deinterlace) chain = "bwdif=mode=send_frame:parity=auto:deint=interlaced";
    if (map_colour && has_colour_matrix(frame)) {
        const FrameColour c = resolve_colour(frame);
        if (needs_bt709_mapping(c)) {
            // The input is described explicitly, untagged values resolved as players resolve them.
            const std::string in = "zscale=min=" + std::to_string(c.matrix) + ":rin=" + (c.full_range ? "full" : "limited") +
                                   ":pin=" + std::to_string(c.primaries == AVCOL_PRI_UNSPECIFIED ? AVCOL_PRI_BT2020 : c.primaries) +
                                   ":tin=" +
                                   std::to_string(mappable_transfer(c.transfer));
            if (!chain.empty()) chain += ",";
            if (is_hdr(c)) {
                // Linear light relative to 100 cd/m2, gamut to BT.709, then hable's curve into SDR.
                chain += in + ":t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=hable:desat=0,"
                              "zscale=t=709,format=gbrp16le";
            } else {
                chain += in + ":p=709:t=709,format=gbrp16le";
            }
        }
    }
    return chain;
}

}  // namespace

struct VideoFilter::Graph {
    GraphPtr graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    // What the graph was built for: a frame that differs needs another graph.
    int width = 0, height = 0, format = -1;
    AVRational sar{0, 1};
    std::string chain;
    AVRational input_time_base{1, 1};

    // The next picture out of the graph, its timestamp in the input's time base (the
    // deinterlacer counts in half steps); nullptr when none is ready.
    FramePtr take() {
        FramePtr out = new_frame();
        const int r = av_buffersink_get_frame(sink, out.get());
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) return nullptr;
        ffmpeg_check(r, "video filter output");
        if (out->pts != AV_NOPTS_VALUE)
            out->pts = av_rescale_q(out->pts, av_buffersink_get_time_base(sink), input_time_base);
        out->best_effort_timestamp = out->pts;
        return out;
    }

    bool fits(const AVFrame* f, const std::string& c) const {
        return f->width == width && f->height == height && f->format == format &&
               av_cmp_q(f->sample_aspect_ratio, sar) == 0 && c == chain;
    }
};

VideoFilter::VideoFilter() = default;
VideoFilter::~VideoFilter() = default;

void VideoFilter::reset() {
    graph_.reset();
    ready_.clear();
    current_.reset();
    last_ = nullptr;
    held_ = false;
}

// Takes every picture the graph still holds, up to its end.
void VideoFilter::drain_graph() {
    if (!graph_) return;
    ffmpeg_check(av_buffersrc_add_frame_flags(graph_->source, nullptr, 0), "flush video filter");
    while (FramePtr out = graph_->take()) ready_.push_back(std::move(out));
    graph_.reset();
}

void VideoFilter::push(AVFrame* frame) {
    frame->pts = frame->best_effort_timestamp;
    ffmpeg_check(av_buffersrc_add_frame_flags(graph_->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF), "video filter input");
    while (FramePtr out = graph_->take()) ready_.push_back(std::move(out));
}

const AVFrame* VideoFilter::next(Source& src) {
    if (held_) {
        held_ = false;
        return last_;
    }
    last_ = pull(src);
    return last_;
}

std::unique_ptr<VideoFilter::Graph> VideoFilter::build(const AVFrame* frame, const std::string& chain, AVRational time_base) {
    auto g = std::make_unique<Graph>();
    g->graph.reset(avfilter_graph_alloc());
    if (!g->graph) throw std::bad_alloc();
    const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    const std::string args = "video_size=" + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                             ":pix_fmt=" + (format ? format : "none") + ":time_base=" + std::to_string(time_base.num) +
                             "/" + std::to_string(time_base.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
                             std::to_string(sar.den);
    ffmpeg_check(avfilter_graph_create_filter(&g->source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                              g->graph.get()),
                 "video filter source");
    ffmpeg_check(avfilter_graph_create_filter(&g->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                              g->graph.get()),
                 "video filter sink");
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        throw std::bad_alloc();
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = g->source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g->sink;
    const int parsed = avfilter_graph_parse_ptr(g->graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    ffmpeg_check(parsed, "video filter graph");
    ffmpeg_check(avfilter_graph_config(g->graph.get(), nullptr), "video filter graph");
    g->width = frame->width;
    g->height = frame->height;
    g->format = frame->format;
    g->sar = frame->sample_aspect_ratio;
    g->chain = chain;
    g->input_time_base = time_base;
    return g;
}

const AVFrame* VideoFilter::pull(Source& src) {
    for (;;) {
        if (!ready_.empty()) {
            current_ = std::move(ready_.front());
            ready_.pop_front();
            return current_.get();
        }
        if (!receive_frame(src)) {
            if (graph_) {
                drain_graph();
                continue;
            }
            return nullptr;
        }
        AVFrame* frame = src.frame.get();
        // Device surfaces go to the conversion as they are, which downloads them.
        if (is_hw_surface(frame->format) && !graph_ && ready_.empty()) return frame;
        if (frame->interlaced_frame) deinterlace_ = true;
        std::string chain = filter_chain(frame, deinterlace_, !colour_failed_);
        if (graph_ && !graph_->fits(frame, chain)) drain_graph();
        if (chain.empty()) {
            if (ready_.empty()) return frame;
            // Pictures still queued from a graph come first.
            FramePtr copy = new_frame();
            ffmpeg_check(av_frame_ref(copy.get(), frame), "retain source frame");
            ready_.push_back(std::move(copy));
            continue;
        }
        frame_timestamp(frame);  // a frame without a timestamp fails here, before any filter
        try {
            if (!graph_) graph_ = build(frame, chain, src.time_base);
            push(frame);
        } catch (const EngineError&) {
            // A colour description the mapping cannot follow: the picture is shown with its
            // matrix and range only, as before the mapping existed, rather than not at all.
            if (colour_failed_ || chain == filter_chain(frame, deinterlace_, false)) throw;
            colour_failed_ = true;
            graph_.reset();
            chain = filter_chain(frame, deinterlace_, false);
            if (chain.empty()) return frame;
            graph_ = build(frame, chain, src.time_base);
            push(frame);
        }
    }
}

}  // namespace vantrel::media
