#pragma once

#include "core/image.h"
#include "core/parallel_rows.h"
#include "timeline/clip_params.h"

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

class ColorLook;
struct MotionSample;

// The derived placement values of one layer: a source picture of w x h drawn onto a
// destination of W x H with the clip's transform, crop and overlay box at local time t.
struct LayerGeometry {
    double W = 0, H = 0;          // destination size
    double w = 0, h = 0;          // source size
    double l = 0, r = 0, tp = 0, b = 0;  // crop fractions, each clamped to 0..0.999
    double cw = 0, ch = 0;        // cropped source size
    bool empty = false;           // the crop leaves nothing (l + r >= 1 or tp + b >= 1)
    bool box = false;             // picture-in-picture box mode
    bool round = false;           // box mode with an elliptical edge ("ovRound")
    double bw = 0, bh = 0;        // box size (the frame outside box mode)
    double ox = 0, oy = 0;        // box top-left corner
    double fit = 1;
    double zoom = 1;
    double k = 1;
    double S = 1;                 // layer scale, at least 0.00001
    double ds = 1;                // source pixels to destination pixels: fit * k * S
    double angle = 0;             // radians
    double c = 1, s = 0;          // cosine and sine of the angle
    double opacity = 1;
    double ax = 0.5, ay = 0.5;    // anchors
    double cx = 0, cy = 0;        // layer centre, after the box and main-track corrections
    double Px = 0, Py = 0;        // box pivot
    double Qx = 0, Qy = 0;        // picture anchor

    // Destination position of source position (u, v).
    void forward(double u, double v, double& x, double& y) const;
};

// Placement of a w x h source on a W x H destination for the working clip at local time t.
// `main_track` is the clip record's main-track flag (false for text layers). Reads the clip's
// "transform", "crop", "metadata" overlay members and "duration"; raises the JSON library's
// errors for malformed members.
LayerGeometry layer_geometry(double t, int W, int H, int w, int h, const nlohmann::json& clip, bool main_track,
                             const MotionSample& motion);

// The same from the clip's typed members; their failures surface in the order above.
LayerGeometry layer_geometry(double t, int W, int H, int w, int h, const LayerParams& params, bool main_track,
                             const MotionSample& motion);

// Draws one layer: `source` (straight colour) over `destination` (premultiplied), placed by
// the clip's transform, crop and overlay box, limited by its masks, graded per pixel with
// `look` and weighted by the opacity. An untransformed opaque full-frame layer is copied (one
// bilinear scale at most); every other layer is sampled bilinearly over its bounded
// rectangle, with the rows split over at most 8 threads. Throws "composition scaler
// unavailable", "composition frame allocation failed", "thread constructor failed", and the
// errors of malformed members and masks.
void composite_layer(double t, Image& destination, const Image& source, const nlohmann::json& clip,
                     bool main_track, const ColorLook& look, const MotionSample& motion);

// The same from the clip's typed members (read once at load); the render core's form.
void composite_layer(double t, Image& destination, const Image& source, const LayerParams& params,
                     bool main_track, const ColorLook& look, const MotionSample& motion);

// Whether composite_layer would draw `source` onto a `width` x `height` destination as a plain
// copy of every pixel (same size, untransformed, opaque, no mask or look): the destination then
// holds the source's pixels with alpha 255, whatever it held before. False whenever the layer's
// members would raise an error.
bool layer_is_whole_copy(double t, int width, int height, const Image& source, const LayerParams& params,
                         bool main_track, const ColorLook& look, const MotionSample& motion);

// The sampled path alone, as composite_layer runs it whenever the copy path does not apply.
// Lets checks compare the copy path with the sampled result it stands for.
void composite_layer_sampled(double t, Image& destination, const Image& source, const nlohmann::json& clip,
                             bool main_track, const ColorLook& look, const MotionSample& motion);

}  // namespace vantrel
