#pragma once

// Parametric colour grades, visual filters and looks, applied per pixel in double precision.

#include "color/cube_lut.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>

namespace vantrel {

struct Image;

// A parametric colour correction: twelve numeric controls plus an optional LUT (.cube) mixed in at a
// strength. Immutable after construction; copies share the LUT.
class ColorGrade {
public:
    // The identity grade (all controls neutral, no LUT).
    ColorGrade() = default;
    // Validates a grade object ("lut", "lutStrength", "brightness", "contrast", "saturation",
    // "temperature", "tint", "hue", "exposure", "highlights", "shadows", "lift", "gamma", "gain";
    // all optional, other keys ignored) and loads its LUT through load_cube. Throws EngineError
    // ("invalid color correction", "LUT strength without a LUT", "invalid LUT path",
    // "invalid LUT strength", "invalid color <key>"), the LUT reader's errors, or the JSON
    // library's type error for a non-number control.
    explicit ColorGrade(const nlohmann::json& grade);

    // The grade's transform of straight (r, g, b), normally 0 to 1; output is not clamped.
    // Returns the input unchanged when is_identity().
    std::array<double, 3> apply(const std::array<double, 3>& rgb) const;

    bool is_identity() const { return identity_; }
    // True when all twelve numeric controls are neutral (the LUT may still be active).
    bool controls_neutral() const { return controls_neutral_; }

    double brightness() const { return brightness_; }
    double contrast() const { return contrast_; }
    double saturation() const { return saturation_; }
    double temperature() const { return temperature_; }
    double tint() const { return tint_; }
    double hue() const { return hue_; }
    double exposure_gain() const { return exposure_gain_; }  // 2 raised to "exposure"
    double highlights() const { return highlights_; }
    double shadows() const { return shadows_; }
    double lift() const { return lift_; }
    double inverse_gamma() const { return inverse_gamma_; }  // 1 / "gamma"
    double gain() const { return gain_; }
    const std::shared_ptr<const CubeLut>& lut() const { return lut_; }  // may be empty
    double lut_strength() const { return lut_strength_; }

private:
    friend class ColorLook;
    friend struct ColorKernels;

    // Works out once which steps of the per-pixel transform can change a value (see the .cpp).
    void plan_steps();
    // The transform of a grade that is not identity, in place: controls, then the LUT mix.
    void apply_in_place(double& r, double& g, double& b) const;
    // Steps luma through tone with the numeric controls only (never the LUT), in place.
    void apply_controls(double& r, double& g, double& b) const;

    double brightness_ = 0.0;
    double contrast_ = 1.0;
    double saturation_ = 1.0;
    double temperature_ = 0.0;
    double tint_ = 0.0;
    double hue_ = 0.0;
    double exposure_gain_ = 1.0;
    double highlights_ = 0.0;
    double shadows_ = 0.0;
    double lift_ = 0.0;
    double inverse_gamma_ = 1.0;
    double gain_ = 1.0;
    std::shared_ptr<const CubeLut> lut_;
    double lut_strength_ = 1.0;
    bool identity_ = true;
    bool controls_neutral_ = true;

    // Per-grade constants of the transform, computed once from the controls above.
    double shift_r_ = 0.0;      // 0.12 temperature + 0.06 tint, added to red
    double shift_g_ = 0.0;      // 0.12 tint, taken from green
    double shift_b_ = 0.0;      // 0.06 tint - 0.12 temperature, added to blue
    double hue_sixths_ = 0.0;   // hue / 60
    double lift_offset_ = 0.0;  // lift * 0.15
    bool lut_active_ = false;   // a LUT with strength above 0
    bool lut_unit_domain_ = false;  // the LUT's domain is 0 to 1 on every channel
    bool lut_has_1d_ = false;       // the LUT has a 1D table (alone or before its 3D one)
    // Which steps run; a skipped step is one whose operation returns its operand unchanged.
    bool scale_saturation_ = false;
    bool scale_exposure_ = false;
    bool scale_contrast_ = false;
    bool add_brightness_ = false;
    bool shift_ = false;
    bool rotate_hue_ = false;
    bool weigh_tones_ = false;  // highlights or shadows: an offset that depends on luma
    bool add_lift_ = false;     // a constant offset (lift alone)
    bool floor_tone_ = false;
    bool raise_gamma_ = false;
    bool scale_gain_ = false;
    bool wide_ = false;  // the controls run with the three channels in the lanes of one AVX register
};

// A grade followed by an optional visual filter (a second grade mixed in at a strength), with a
// bypass switch. Immutable; apply() may be called from several threads at once.
class ColorLook {
public:
    // The identity look (no grade, no filter).
    ColorLook() = default;
    // Validates and builds a look from a grade object, a filter object ({} = no filter) and the
    // bypass flag. Throws the grade's errors, then "invalid visual filter",
    // "invalid filter color", "incomplete filter color", "invalid visual filter name",
    // "invalid visual filter strength", or the JSON library's errors for "strength".
    ColorLook(const nlohmann::json& color, const nlohmann::json& filter, bool bypass);

    // The look's transform of straight (r, g, b) in 0 to 1; output is not clamped.
    // Callers that process many pixels test is_identity() once and skip the call.
    std::array<double, 3> apply(const std::array<double, 3>& rgb) const;

    // True when the look changes nothing: bypassed, or an identity grade with no effective filter.
    bool is_identity() const { return identity_; }

    const ColorGrade& grade() const { return grade_; }
    const ColorGrade& filter_grade() const { return filter_grade_; }
    double filter_strength() const { return filter_strength_; }
    bool bypass() const { return bypass_; }

private:
    ColorGrade grade_;
    ColorGrade filter_grade_;
    double filter_strength_ = 0.0;
    bool bypass_ = false;
    bool identity_ = true;
    bool filter_active_ = false;  // strength not 0 and a filter grade that is not identity
};

// Grades the R, G, B bytes of every pixel in place (value / 255, look, * 255, round half away
// from zero, clamp 0 to 255); alpha is neither read nor written. An identity look touches nothing.
// Rows may be split over worker threads; results do not depend on the split.
void grade_image(Image& image, const ColorLook& look);

// Number of threads grade_image uses for a picture of `rows` rows (the calling thread included):
// the row runner's band count (core/parallel_rows.h).
int grade_image_thread_count(int rows);

// Merges a flat colour draft ("color<Key>" members, "filterStrength") into a look object
// {"color": ..., "filter": ..., "bypass": ...} in key order, then validates the merged look by
// building a ColorLook. Throws "filter strength draft has no filter", "invalid color draft" or
// any look error; on failure `look` may be partly merged (work on a copy).
void apply_color_draft(nlohmann::json& look, const nlohmann::json& draft);

}  // namespace vantrel
