#pragma once

#include "color/color_look.h"
#include "core/image.h"
#include "media/ffmpeg_ptr.h"
#include "media/media_pool.h"
#include "motion/clip_animations.h"
#include "text/text_renderer.h"
#include "timeline/clip_params.h"
#include "timeline/timeline.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// One layer of a frame as fetched for drawing: its picture and what the drafts made of its clip.
struct FetchedLayer {
    bool drawn = false;                       // false: nothing to draw (a clip index out of range)
    std::int32_t clip = -1;                   // clip record index
    double t = 0;                             // clip-local time
    std::shared_ptr<const Image> picture;     // pool picture, text raster, or a changed copy
    // Set when the pool left the picture's pixels unmade (it is then the whole frame as it is):
    // the decoded frame they come from. `picture` has the size and flags only.
    std::shared_ptr<const DecodedPicture> decoded;
    std::optional<ClipParams> drafted;        // the drafted clip's members; empty: the record's
    std::optional<ColorLook> drafted_look;    // the drafted look; empty: the record's
    MotionSample motion;
    bool main_track = false;
    std::exception_ptr error;                 // fetching this layer failed; nothing after it was fetched
};

// One drawing step: a layer onto the canvas, or a transition span mixing two layers.
struct FrameStep {
    std::int32_t span = -1;  // >= 0: the transition span; `layer` is its outgoing, `incoming` its incoming clip
    FetchedLayer layer;
    FetchedLayer incoming;
};

// Everything frame `frame` needs besides the immutable document, fetched in drawing order: the
// pool's pictures (with cutout and flip applied) and the text rasters. Composing it reads nothing
// else that can change, so several frames' inputs may be composed on several threads at once.
struct FrameInputs {
    std::int64_t frame = 0;
    bool alpha = false;                     // the render core's alpha flag at fetch time
    std::vector<FrameStep> steps;
    std::optional<ColorLook> global_look;   // the global look with drafts; empty: the timeline's
    std::exception_ptr error;               // failed after the steps (or while fetching the last one)
    bool first_drawn = false;               // the first step is a whole copy already in the canvas
};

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
// pool and the text rasterizer. Used by one thread at a time, except compose(), which only reads
// the document and may run on other threads beside that one.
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
    // `alpha` is set. fetch() then compose(). `storage`, when given, is a buffer to draw in (its
    // bytes do not matter), so that a caller can reuse the buffers of pictures it is done with.
    Image frame(std::int64_t frame, const nlohmann::json& drafts, std::vector<std::uint8_t> storage = {});

    // The ordered part of frame(): checks the request, then fetches every picture and text raster
    // the frame draws, in drawing order. Throws what frame() throws before drawing; failures while
    // fetching a layer are kept in the result and raised by compose() where frame() raises them.
    FrameInputs fetch(std::int64_t frame, const nlohmann::json& drafts);
    // The same, telling `rows_done` about the row bands of the picture converted for the first
    // clip the frame may draw (see MediaPool::video).
    FrameInputs fetch(std::int64_t frame, const nlohmann::json& drafts, const PictureRows* rows_done);
    // The same, where `unmade` lets the pool leave the pixels of a lone clip's picture unmade
    // when the frame would be that picture copied whole (its layer's `decoded` is then set: see
    // passthrough_decoded). Drawing such inputs still gives the frame's bytes.
    FrameInputs fetch(std::int64_t frame, const nlohmann::json& drafts, const PictureRows* rows_done, bool unmade);

    // The drawing part of frame(): canvas, layers, transitions, global look and alpha output,
    // into `canvas` (reused when it has the output size). Reads only the document and `inputs`.
    void compose(const FrameInputs& inputs, Image& canvas) const;

    // The same, keeping the two inputs of a transition in `scratch` for the next call (a thread
    // that composes many frames then allocates no frame-sized picture).
    struct Scratch {
        Image outgoing;
        Image incoming;
    };
    void compose(const FrameInputs& inputs, Image& canvas, Scratch& scratch) const;

    // The fetched picture itself when composing `inputs` would give exactly its bytes (one opaque
    // layer copied over the whole frame, no global look), else null: the copy can be skipped.
    std::shared_ptr<const Image> passthrough(const FrameInputs& inputs) const;
    // The decoded frame of that picture when its pixels were left unmade, else null.
    const DecodedPicture* passthrough_decoded(const FrameInputs& inputs) const;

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

    // Fetches clip record `index` at frame `frame`. `isolated` widens the source window for the
    // two inputs of a transition.
    FetchedLayer fetch_clip(int index, bool isolated, std::int64_t frame, const nlohmann::json& drafts,
                            const PictureRows* rows_done = nullptr, bool unmade = false);
    // Draws a fetched layer onto `target`; raises the failure kept in it.
    void draw_layer(const FetchedLayer& layer, Image& target) const;
    // Whether drawing the layer copies its picture over every pixel of the canvas.
    bool covers_canvas(const FetchedLayer& layer) const;
};

}  // namespace vantrel
