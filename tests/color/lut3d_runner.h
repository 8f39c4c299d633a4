#pragma once

// Runs FFmpeg's lut3d filter (trilinear) in process on RGBA pictures: the reference for our .cube
// sampling. Header-only so the colour benchmark can time the same filter.

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "core/image.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantrel::test {

class Lut3dFilter {
public:
    // A graph buffer -> lut3d(file, trilinear) -> buffersink for width x height RGBA, with
    // `threads` slice threads. Throws std::runtime_error when FFmpeg refuses.
    Lut3dFilter(const std::string& cube_path, int width, int height, int threads) : width_(width), height_(height) {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) throw std::runtime_error("avfilter_graph_alloc");
        graph_->nb_threads = threads;
        const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                                 ":pix_fmt=" + std::to_string(AV_PIX_FMT_RGBA) + ":time_base=1/25:pixel_aspect=1/1";
        check(avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                           graph_.get()),
              "buffer");
        check(avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                           graph_.get()),
              "buffersink");
        AVFilterContext* lut = avfilter_graph_alloc_filter(graph_.get(), avfilter_get_by_name("lut3d"), "lut");
        if (!lut) throw std::runtime_error("lut3d alloc");
        check(av_opt_set(lut, "file", cube_path.c_str(), AV_OPT_SEARCH_CHILDREN), "lut3d file");
        check(av_opt_set(lut, "interp", "trilinear", AV_OPT_SEARCH_CHILDREN), "lut3d interp");
        check(avfilter_init_str(lut, nullptr), "lut3d init");
        check(avfilter_link(source_, 0, lut, 0), "link in");
        check(avfilter_link(lut, 0, sink_, 0), "link out");
        check(avfilter_graph_config(graph_.get(), nullptr), "graph config");
        in_.reset(av_frame_alloc());
        out_.reset(av_frame_alloc());
        if (!in_ || !out_) throw std::runtime_error("av_frame_alloc");
    }

    // Filters `image` in place (its size must be the graph's).
    void run(Image& image) {
        load(image);
        process();
        for (int y = 0; y < height_; ++y) {
            std::memcpy(image.row(y), out_->data[0] + static_cast<std::ptrdiff_t>(y) * out_->linesize[0],
                        static_cast<std::size_t>(width_) * 4);
        }
    }

    // Copies `image` into the input frame.
    void load(const Image& image) {
        av_frame_unref(in_.get());
        in_->width = width_;
        in_->height = height_;
        in_->format = AV_PIX_FMT_RGBA;
        check(av_frame_get_buffer(in_.get(), 0), "frame buffer");
        for (int y = 0; y < height_; ++y) {
            std::memcpy(in_->data[0] + static_cast<std::ptrdiff_t>(y) * in_->linesize[0], image.row(y),
                        static_cast<std::size_t>(width_) * 4);
        }
    }

    // Filters the loaded input frame once (it stays loaded); the result is in output().
    void process() {
        in_->pts = pts_++;
        check(av_buffersrc_add_frame_flags(source_, in_.get(), AV_BUFFERSRC_FLAG_KEEP_REF), "push frame");
        av_frame_unref(out_.get());
        check(av_buffersink_get_frame(sink_, out_.get()), "pull frame");
    }

    const AVFrame& output() const { return *out_; }

private:
    static void check(int code, const char* step) {
        if (code < 0) throw std::runtime_error(std::string(step) + " failed: " + std::to_string(code));
    }
    struct GraphFree {
        void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
    };
    struct FrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };

    int width_;
    int height_;
    std::int64_t pts_ = 0;
    std::unique_ptr<AVFilterGraph, GraphFree> graph_;
    AVFilterContext* source_ = nullptr;  // owned by the graph
    AVFilterContext* sink_ = nullptr;
    std::unique_ptr<AVFrame, FrameFree> in_;
    std::unique_ptr<AVFrame, FrameFree> out_;
};

}  // namespace vantrel::test
