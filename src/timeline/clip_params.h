#pragma once

// The typed clip model: every member the renderer reads from a clip, read once when the
// document is loaded (and again from a clip's working copy when drafts change it). Reading a
// malformed member does not fail the load: the failure belongs to the frames that use the
// member (see Field).

#include "core/easing.h"
#include "timeline/field.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

struct TextParams;

// One keyframe of an animatable value, as sample_animatable reads it.
struct Keyframe {
    double frame = 0;
    double value = 0;
    Easing easing = Easing::linear;  // unknown names are linear
    double range_start = 0;          // "easingRange"
    double range_end = 1;
};

// An animatable value ({"static": n, "keyframes": [...]}) parsed once. sample() gives
// exactly what sample_animatable gives for the JSON value; a value outside the plain form
// (members of other types, which sampling may or may not reach) is kept and sampled as JSON.
class Animatable {
public:
    Animatable() = default;
    static Animatable from_json(const nlohmann::json& value);
    double sample(double t, double fallback) const;

private:
    friend struct MaskSpec;
    static Animatable from_parts(const nlohmann::json* st, const nlohmann::json* kf);
    enum class Form { fallback, constant, keyed, raw };
    Form form_ = Form::fallback;
    double constant_ = 0;
    std::vector<Keyframe> keys_;
    std::shared_ptr<const nlohmann::json> raw_;
};

// The keyframed members of "transform", with the defaults that validation and sampling share.
struct TransformProperty {
    const char* name;
    double fallback;
};
inline constexpr TransformProperty kTransformProperties[] = {
    {"x", 0.0}, {"y", 0.0}, {"scale", 1.0}, {"rotation", 0.0}, {"opacity", 1.0}};
enum TransformIndex { kTransformX, kTransformY, kTransformScale, kTransformRotation, kTransformOpacity };

// Defaults and accepted ranges of a mask's geometry members, in reading order; shared by the
// loader's checks and the rasterizer. "rounded" is not animatable.
struct MaskRange {
    const char* name;
    double fallback;
    double low;
    double high;
};
inline constexpr MaskRange kMaskGeometry[] = {
    {"x", 0.5, -2.0, 3.0},          {"y", 0.5, -2.0, 3.0},      {"width", 1.0, 0.001, 4.0},
    {"height", 1.0, 0.001, 4.0},    {"rotation", 0.0, -36000.0, 36000.0},
    {"feather", 0.0, 0.0, 1.0},     {"rounded", 0.0, 0.0, 1.0},
};
enum MaskGeometryIndex { kMaskX, kMaskY, kMaskWidth, kMaskHeight, kMaskRotation, kMaskFeather, kMaskRounded };

enum class MaskKind { rectangle, ellipse, linear, radial, polygon };

// The kind of a "shape" name; anything unknown draws as a rectangle.
MaskKind mask_kind(const std::string& shape);

// One element of "masks".
struct MaskSpec {
    Field<MaskKind> kind;                    // "shape" ["rectangle"]
    Field<Animatable> geometry[6];           // x, y, width, height, rotation, feather
    Field<double> rounded;                   // ["rounded"] [0]
    Field<bool> inverted;                    // ["inverted"] [false]
    Field<std::vector<std::pair<double, double>>> points;  // polygon "points", as fractions

    static MaskSpec from_json(const nlohmann::json& mask);
};

// Crop fractions, each clamped to 0 to 0.999.
inline constexpr double kCropLimit = 0.999;

// Overlay ("picture-in-picture") members of "metadata".
inline constexpr const char* kOverlayKeys[] = {"ovScale", "ovX", "ovY", "ovZoomStart", "ovZoomEnd", "ovRound"};
inline constexpr double kBoxScaleDefault = 0.45;   // "ovScale" of a box
inline constexpr double kMainScaleDefault = 1.0;   // "ovScale" of a main-track clip

// Everything the compositor reads from a clip: crop, overlay box, duration, transform, masks.
struct LayerParams {
    Field<double> crop_left, crop_right, crop_top, crop_bottom;
    bool has_overlay = false;  // "metadata" has an overlay member
    Field<bool> ov_round;
    Field<double> ov_scale_box, ov_scale_main, ov_x, ov_y, ov_zoom_start, ov_zoom_end;
    Field<std::int64_t> duration;
    Animatable transform[5];  // kTransformProperties
    Field<double> anchor_x, anchor_y;  // "anchorX", "anchorY" [0.5]
    bool masks_absent = true;          // "masks" absent, null, or an empty array or object
    std::vector<MaskSpec> masks;       // when "masks" is an array

    static LayerParams from_json(const nlohmann::json& clip);
};

// What the media path reads: timing, source and mirroring.
struct MediaParams {
    Field<double> speed;            // ["speed"] [1]
    Field<double> source_in;        // ["sourceIn"] [0]
    Field<double> source_out;       // ["sourceOut"] [= sourceIn]
    Field<double> source_duration;  // ["sourceDuration"] [= sourceOut]
    Field<bool> freeze, reversed, flipped;
    Field<std::string> id;          // ["id"] [the track id]
    Field<std::string> source_path; // "sourcePath", required

    static MediaParams from_json(const nlohmann::json& clip, const std::string& track_id);
};

struct ClipParams {
    Field<std::int64_t> start;  // "start", required
    Field<std::string> kind;    // ["kind"] ["video"]
    Field<bool> caption;        // "metadata" ["caption"] [false]: a text clip kept inside the safe area
    LayerParams layer;
    MediaParams media;                       // media clips
    std::shared_ptr<const TextParams> text;  // text and title clips: the "text" object

    static ClipParams from_json(const nlohmann::json& clip, const std::string& track_id);
};

}  // namespace vantrel
