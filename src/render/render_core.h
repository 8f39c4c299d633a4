#pragma once

#include "core/image.h"
#include "media/ffmpeg_ptr.h"
#include "media/media_pool.h"
#include "text/text_renderer.h"
#include "timeline/timeline.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// An NV12 picture: width x height luma bytes, then height / 2 rows of width bytes of
// interleaved U, V pairs (one pair per 2 x 2 block). No gaps between rows or planes.
struct Nv12Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// Per-layer values handed to a GPU compositor: the layer geometry of one media clip.
struct GpuDraw {
    double cw = 0, ch = 0;            // cropped source size
    double w = 0, h = 0;              // display size of the picture
    std::int32_t coded_width = 0, coded_height = 0;
    std::int32_t rotation = 0;        // 0, 90, 180 or 270
    double cos = 1, sin = 0;          // of the layer angle
    double ds = 1;                    // source pixels to destination pixels
    double opacity = 1;
    double qx = 0, qy = 0;            // picture anchor
    double ax = 0.5, ay = 0.5;        // anchors
    double anchor_sx = 0, anchor_sy = 0;  // l*w + cw*ax, tp*h + ch*ay
    double crop_x0 = 0, crop_y0 = 0, crop_x1 = 0, crop_y1 = 0;  // crop window in source pixels
    bool box = false;
    bool round = false;
    bool identity_look = true;
    double ox = 0, oy = 0, bw = 0, bh = 0;  // overlay box
    double px = 0, py = 0;            // box pivot
    double s = 1;                     // the scale S
    double brightness = 0, contrast = 1, saturation = 1, exposure_gain = 1, inverse_gamma = 1, gain = 1;
};

// GPU back end for NV12 frames. This platform has none: the constructor always throws
// "GPU compositing is not available on this platform".
class GpuCompositor {
public:
    GpuCompositor(int width, int height);
    ~GpuCompositor();
    GpuCompositor(const GpuCompositor&) = delete;
    GpuCompositor& operator=(const GpuCompositor&) = delete;

    void begin();
    void draw_rgba(const std::uint8_t* pixels, int stride, int width, int height, const GpuDraw& draw,
                   const nlohmann::json& masks, bool premultiplied);
    void draw_nv12(const std::uint8_t* luma, const std::uint8_t* chroma, int luma_stride, int chroma_stride,
                   int width, int height, const GpuDraw& draw, const nlohmann::json& masks);
    std::vector<std::uint8_t> finish_nv12();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True only when a GPU compositor could draw every clip of the timeline: no transitions,
// neutral global look, and only plain media clips with simple grades and masks.
bool gpu_can_compose(const Timeline& timeline);

// The renderer of one loaded timeline: owns the document, the output size, the decoder
// pool and the text rasterizer. Used by one thread at a time.
class RenderCore {
public:
    // Takes the timeline over. Throws "invalid render dimensions", "native decoder session
    // limit must be between 1 and 8", "renderer must be \"cpu\" or \"gpu\"" or the
    // timeline's support failure. `renderer` "gpu" behaves as "cpu" on this platform.
    RenderCore(Timeline timeline, int width, int height, std::size_t sessions, const nlohmann::json& fonts,
               const std::string& renderer);
    ~RenderCore();
    RenderCore(const RenderCore&) = delete;
    RenderCore& operator=(const RenderCore&) = delete;

    // The finished RGBA picture of timeline frame `frame`, with the live-edit `drafts`
    // (a JSON array, at most 16) applied to this call only. Opaque, or straight alpha when
    // `alpha` is set. `storage`, when given, is a buffer to draw in (its bytes do not matter),
    // so that a caller can reuse the buffers of pictures it is done with.
    Image frame(std::int64_t frame, const nlohmann::json& drafts, std::vector<std::uint8_t> storage = {});

    // `count` interleaved stereo samples (2 x count floats) of the mix from sample `start`
    // on the 48000 Hz clock. Implemented with the audio mixer (audio_mix.cpp).
    std::vector<float> audio(std::int64_t start, int count);

    // The frame as NV12 (BT.601, limited range): the scaler's bytes, converted in row bands.
    // `storage` as for frame().
    Nv12Frame frame_nv12(std::int64_t frame, std::vector<std::uint8_t> storage = {});

    Timeline timeline;
    std::int32_t width;
    std::int32_t height;
    MediaPool pool;
    TextRenderer text_renderer;
    std::unique_ptr<GpuCompositor> gpu;
    bool alpha = false;
    ScalerPtr nv12_scaler;

private:
    std::vector<std::uint8_t> nv12_canvas_;  // the RGBA picture of the last NV12 frame, reused

    // Draws clip record `index` at frame `frame` onto `target`. `isolated` widens the source
    // window for the two inputs of a transition.
    void render_clip(int index, Image& target, bool isolated, std::int64_t frame, const nlohmann::json& drafts);
};

}  // namespace vantrel
