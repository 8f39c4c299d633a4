#include "color/color_look.h"

#include "color/grade_math.h"
#include "color/lut_interp.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstddef>
#include <string>

namespace vantrel {

using nlohmann::json;

namespace {

struct Control {
    const char* key;
    double low;
    double high;
    double neutral;
};

// The twelve numeric controls in the order they are read and validated.
constexpr Control kControls[12] = {
    {"brightness", -1.0, 1.0, 0.0}, {"contrast", 0.0, 4.0, 1.0},    {"saturation", 0.0, 4.0, 1.0},
    {"temperature", -1.0, 1.0, 0.0}, {"tint", -1.0, 1.0, 0.0},      {"hue", -180.0, 180.0, 0.0},
    {"exposure", -8.0, 8.0, 0.0},    {"highlights", -1.0, 1.0, 0.0}, {"shadows", -1.0, 1.0, 0.0},
    {"lift", -1.0, 1.0, 0.0},        {"gamma", 0.1, 4.0, 1.0},      {"gain", 0.0, 4.0, 1.0},
};

bool in_range(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// Offsets of (red, green, blue) above the minimum channel for each 60-degree hue sector.
inline void hue_sector(double e, double c, double x, double& r, double& g, double& b) {
    switch (static_cast<int>(e)) {
        case 0: r = c, g = x, b = 0.0; break;
        case 1: r = x, g = c, b = 0.0; break;
        case 2: r = 0.0, g = c, b = x; break;
        case 3: r = 0.0, g = x, b = c; break;
        case 4: r = x, g = 0.0, b = c; break;
        default: r = c, g = 0.0, b = x; break;
    }
}

// Hue rotation of a pixel by hue_sixths (hue / 60) sectors.
inline void hue_rotation(double hue_sixths, double& r, double& g, double& b) {
    const double mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const double mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const double chroma = mx - mn;
    if (chroma > 1e-12) {
        double h;
        if (mx == r) {
            h = (g - b) / chroma;
        } else if (mx == g) {
            h = (b - r) / chroma + 2.0;
        } else {
            h = (r - g) / chroma + 4.0;
        }
        // fmod keeps the sign of the dividend, so the second pass lands in [0, 6).
        const double e = detail::fmod6(detail::fmod6(hue_sixths + h) + 6.0);
        const double x = chroma * (1.0 - std::fabs(detail::fmod2(e) - 1.0));
        double dr, dg, db;
        hue_sector(e, chroma, x, dr, dg, db);
        r = mn + dr;
        g = mn + dg;
        b = mn + db;
    }
}

}  // namespace

ColorGrade::ColorGrade(const json& grade) {
    if (!grade.is_object()) throw EngineError("invalid color correction");
    const auto lut_it = grade.find("lut");
    const auto strength_it = grade.find("lutStrength");
    if (lut_it == grade.end() && strength_it != grade.end()) throw EngineError("LUT strength without a LUT");
    if (lut_it != grade.end()) {
        if (!lut_it->is_string()) throw EngineError("invalid LUT path");
        const std::string& path = lut_it->get_ref<const std::string&>();
        if (path.empty() || path.size() > 1024) throw EngineError("invalid LUT path");
        lut_ = load_cube(path);
        if (strength_it != grade.end()) {
            if (!strength_it->is_number()) throw EngineError("invalid LUT strength");
            const double strength = strength_it->get<double>();
            if (!in_range(strength, 0.0, 1.0)) throw EngineError("invalid LUT strength");
            lut_strength_ = strength;
        }
    }

    double values[12];
    for (int i = 0; i < 12; ++i) {
        const Control& control = kControls[i];
        const auto it = grade.find(control.key);
        if (it == grade.end()) {
            values[i] = control.neutral;
            continue;
        }
        const double v = it->get<double>();  // the library's type error for non-numbers
        if (!in_range(v, control.low, control.high)) throw EngineError(std::string("invalid color ") + control.key);
        values[i] = v;
    }
    brightness_ = values[0];
    contrast_ = values[1];
    saturation_ = values[2];
    temperature_ = values[3];
    tint_ = values[4];
    hue_ = values[5];
    exposure_gain_ = std::pow(2.0, values[6]);
    highlights_ = values[7];
    shadows_ = values[8];
    lift_ = values[9];
    inverse_gamma_ = 1.0 / values[10];
    gain_ = values[11];

    controls_neutral_ = brightness_ == 0.0 && contrast_ == 1.0 && saturation_ == 1.0 && temperature_ == 0.0 &&
                        tint_ == 0.0 && hue_ == 0.0 && exposure_gain_ == 1.0 && highlights_ == 0.0 &&
                        shadows_ == 0.0 && lift_ == 0.0 && inverse_gamma_ == 1.0 && gain_ == 1.0;
    identity_ = controls_neutral_ && (!lut_ || !(lut_strength_ > 0.0));
    plan_steps();
}

// Which steps can be left out without changing a bit of any result:
// - x * 1 returns x for every double (signed zeros, infinities and NaNs included), so a
//   saturation, exposure gain, contrast or gain of exactly 1 skips its multiplication.
// - x + 0 returns x except that -0 + +0 is +0; the base step floors at 0 right after adding
//   the brightness (v > 0 ? v : 0 turns either zero into +0), so a zero brightness skips its
//   addition.
// - The base step leaves every channel at +0 or above (never -0, never NaN). With zero
//   temperature and tint offsets, adding them returns the channel unchanged.
// - With highlights and shadows both zero, their terms are zeros for every luma (luma is
//   clamped to 0 to 1 first) and the tone offset is exactly lift * 0.15; when that is zero too,
//   adding it changes nothing the floor that follows would not undo.
// - The tone floor returns its operand when every channel is already +0 or above: true when no
//   temperature or tint offset, no hue rotation and no tone offset ran after the base floor.
//   (Hue rotation of an infinite channel can give NaN, which the floor turns into 0.)
// - Hue rotation and gamma are skipped exactly as the transform defines (hue 0, inverse gamma 1).
// The constants below are the same expressions the transform evaluates per pixel, computed once.
void ColorGrade::plan_steps() {
    shift_r_ = 0.12 * temperature_ + 0.06 * tint_;
    shift_g_ = 0.12 * tint_;
    shift_b_ = 0.06 * tint_ - 0.12 * temperature_;
    hue_sixths_ = hue_ / 60.0;
    lift_offset_ = lift_ * 0.15;
    lut_active_ = lut_ && lut_strength_ > 0.0;
    lut_has_1d_ = lut_ && lut_->size_1d > 0;
    lut_unit_domain_ = lut_ && lut_->domain_min == std::array<double, 3>{0.0, 0.0, 0.0} &&
                       lut_->domain_max == std::array<double, 3>{1.0, 1.0, 1.0};
    scale_saturation_ = saturation_ != 1.0;
    scale_exposure_ = exposure_gain_ != 1.0;
    scale_contrast_ = contrast_ != 1.0;
    add_brightness_ = brightness_ != 0.0;
    shift_ = shift_r_ != 0.0 || shift_g_ != 0.0 || shift_b_ != 0.0;
    rotate_hue_ = hue_ != 0.0;
    weigh_tones_ = highlights_ != 0.0 || shadows_ != 0.0;
    add_lift_ = !weigh_tones_ && lift_offset_ != 0.0;
    floor_tone_ = shift_ || rotate_hue_ || weigh_tones_ || add_lift_;
    raise_gamma_ = inverse_gamma_ != 1.0;
    scale_gain_ = gain_ != 1.0;
    // Hue rotation and gamma work channel by channel (and pow dominates): those grades stay with
    // the portable code, where moving the channels in and out of the register would cost more.
    wide_ = !rotate_hue_ && !raise_gamma_ && detail::wide_kernels_allowed();
}

#if defined(__x86_64__)
// The controls with red, green and blue in lanes 0 to 2 of one AVX register: each lane performs
// the same IEEE double operations as the portable code, in the same order (no fused
// multiply-add), so the results are identical; max(v, 0) is v > 0 ? v : 0 (NaN and -0 give +0).
// Only for grades without hue rotation and gamma; luma works on the separate channels.
struct ColorKernels {
    __attribute__((target("avx2"))) static void controls(const ColorGrade& k, double& r, double& g, double& b) {
        const __m256d zero = _mm256_setzero_pd();
        const __m256d half = _mm256_set1_pd(0.5);
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const __m256d luma = _mm256_set1_pd(y);
        __m256d v = _mm256_sub_pd(_mm256_set_pd(0.0, b, g, r), luma);
        if (k.scale_saturation_) v = _mm256_mul_pd(_mm256_set1_pd(k.saturation_), v);
        v = _mm256_add_pd(luma, v);
        if (k.scale_exposure_) v = _mm256_mul_pd(v, _mm256_set1_pd(k.exposure_gain_));
        v = _mm256_sub_pd(v, half);
        if (k.scale_contrast_) v = _mm256_mul_pd(v, _mm256_set1_pd(k.contrast_));
        v = _mm256_add_pd(v, half);
        if (k.add_brightness_) v = _mm256_add_pd(v, _mm256_set1_pd(k.brightness_));
        v = _mm256_max_pd(v, zero);
        // g - s is g + (-s) bit for bit.
        if (k.shift_) v = _mm256_add_pd(v, _mm256_set_pd(0.0, k.shift_b_, -k.shift_g_, k.shift_r_));

        double offset = k.lift_offset_;
        if (k.weigh_tones_) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, v);
            double yt = 0.2126 * lanes[0] + 0.7152 * lanes[1] + 0.0722 * lanes[2];
            if (!(yt > 0.0)) yt = 0.0;
            if (yt > 1.0) yt = 1.0;
            offset = (k.highlights_ * yt * yt + k.shadows_ * (1.0 - yt) * (1.0 - yt)) * 0.35 + k.lift_offset_;
        }
        if (k.weigh_tones_ || k.add_lift_) v = _mm256_add_pd(v, _mm256_set1_pd(offset));
        if (k.floor_tone_) v = _mm256_max_pd(v, zero);
        if (k.scale_gain_) v = _mm256_mul_pd(v, _mm256_set1_pd(k.gain_));
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, v);
        r = lanes[0];
        g = lanes[1];
        b = lanes[2];
    }
};
#endif


__attribute__((always_inline)) inline void ColorGrade::apply_controls(double& r, double& g, double& b) const {
#if defined(__x86_64__)
    if (wide_) {
        ColorKernels::controls(*this, r, g, b);
        return;
    }
#endif
    // Saturation around luma, exposure, contrast around mid-grey, brightness; floored at 0.
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const auto base = [&](double c) {
        double v = c - y;
        if (scale_saturation_) v = saturation_ * v;
        v = y + v;
        if (scale_exposure_) v = v * exposure_gain_;
        v = v - 0.5;
        if (scale_contrast_) v = v * contrast_;
        v = v + 0.5;
        if (add_brightness_) v = v + brightness_;
        return v > 0.0 ? v : 0.0;
    };
    r = base(r);
    g = base(g);
    b = base(b);

    // Temperature and tint shift the channels without a clamp.
    if (shift_) {
        r += shift_r_;
        g -= shift_g_;
        b += shift_b_;
    }

    if (rotate_hue_) hue_rotation(hue_sixths_, r, g, b);

    // Tone: highlights and shadows weighted by clamped luma, lift, gamma, gain.
    double offset = lift_offset_;
    if (weigh_tones_) {
        double yt = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        if (!(yt > 0.0)) yt = 0.0;
        if (yt > 1.0) yt = 1.0;
        offset = (highlights_ * yt * yt + shadows_ * (1.0 - yt) * (1.0 - yt)) * 0.35 + lift_offset_;
    }
    const bool add_offset = weigh_tones_ || add_lift_;
    const auto tone = [&](double v) {
        if (add_offset) v = v + offset;
        if (floor_tone_) v = v > 0.0 ? v : 0.0;
        if (raise_gamma_) v = std::pow(v, inverse_gamma_);
        if (scale_gain_) v = v * gain_;
        return v;
    };
    r = tone(r);
    g = tone(g);
    b = tone(b);
}

// Channels travel as separate doubles rather than arrays: no array copies between the steps.
__attribute__((always_inline)) inline void ColorGrade::apply_in_place(double& r, double& g, double& b) const {
    if (!controls_neutral_) apply_controls(r, g, b);
    if (!lut_active_) return;
    // Sampled with the base clamped to 0 to 1, mixed with the unclamped base.
    const auto clamp = [](double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); };
    const CubeLut& lut = *lut_;
    const std::array<double, 3> mapped =
        lut_has_1d_ ? lut.sample({clamp(r), clamp(g), clamp(b)})
        : lut_unit_domain_
            ? detail::lut_interpolate(lut, detail::lut_axis_unit(clamp(r), lut.size),
                                      detail::lut_axis_unit(clamp(g), lut.size), detail::lut_axis_unit(clamp(b), lut.size))
            : detail::lut_interpolate(lut, detail::lut_axis(clamp(r), lut.domain_min[0], lut.domain_max[0], lut.size),
                                      detail::lut_axis(clamp(g), lut.domain_min[1], lut.domain_max[1], lut.size),
                                      detail::lut_axis(clamp(b), lut.domain_min[2], lut.domain_max[2], lut.size));
    r = r + (mapped[0] - r) * lut_strength_;
    g = g + (mapped[1] - g) * lut_strength_;
    b = b + (mapped[2] - b) * lut_strength_;
}

std::array<double, 3> ColorGrade::apply(const std::array<double, 3>& rgb) const {
    double r = rgb[0];
    double g = rgb[1];
    double b = rgb[2];
    if (!identity_) apply_in_place(r, g, b);
    return {r, g, b};
}

ColorLook::ColorLook(const json& color, const json& filter, bool bypass) : grade_(color), bypass_(bypass) {
    if (!filter.is_object()) throw EngineError("invalid visual filter");
    if (!filter.empty()) {
        const auto color_it = filter.find("color");
        if (color_it == filter.end() || !color_it->is_object()) throw EngineError("invalid filter color");
        filter_grade_ = ColorGrade(*color_it);
        for (const Control& control : kControls) {
            if (!color_it->contains(control.key)) throw EngineError("incomplete filter color");
        }
        const auto id_it = filter.find("id");
        const auto name_it = filter.find("name");
        auto valid_text = [&](json::const_iterator it, std::size_t max_bytes) {
            if (it == filter.end() || !it->is_string()) return false;
            const std::size_t n = it->get_ref<const std::string&>().size();
            return n >= 1 && n <= max_bytes;
        };
        if (!valid_text(id_it, 100) || !valid_text(name_it, 320)) throw EngineError("invalid visual filter name");
        const double strength = filter.at("strength").get<double>();
        if (!in_range(strength, 0.0, 1.0)) throw EngineError("invalid visual filter strength");
        filter_strength_ = strength;
    }
    identity_ = bypass_ || (grade_.is_identity() && (filter_strength_ == 0.0 || filter_grade_.is_identity()));
    filter_active_ = filter_strength_ != 0.0 && !filter_grade_.is_identity();
}

std::array<double, 3> ColorLook::apply(const std::array<double, 3>& rgb) const {
    double r = rgb[0];
    double g = rgb[1];
    double b = rgb[2];
    if (identity_) return {r, g, b};
    if (!grade_.identity_) grade_.apply_in_place(r, g, b);
    if (filter_active_) {
        double r2 = r;
        double g2 = g;
        double b2 = b;
        filter_grade_.apply_in_place(r2, g2, b2);
        r = r + (r2 - r) * filter_strength_;
        g = g + (g2 - g) * filter_strength_;
        b = b + (b2 - b) * filter_strength_;
    }
    return {r, g, b};
}

void apply_color_draft(json& look, const json& draft) {
    if (draft.is_object()) {
        for (const auto& [key, value] : draft.items()) {
            if (key == "filterStrength") {
                const auto filter_it = look.find("filter");
                if (filter_it == look.end() || filter_it->empty()) {
                    throw EngineError("filter strength draft has no filter");
                }
                if (!filter_it->is_object()) throw EngineError("invalid visual filter");
                (*filter_it)["strength"] = value;
            } else if (key.compare(0, 5, "color") == 0) {
                std::string name = key.substr(5);
                if (name.empty()) throw EngineError("invalid color draft");
                if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
                auto color_it = look.find("color");
                if (color_it == look.end()) color_it = look.emplace("color", json::object()).first;
                if (!color_it->is_object()) throw EngineError("invalid color correction");
                (*color_it)[name] = value;
            }
        }
    }
    const json empty = json::object();
    const auto color_it = look.find("color");
    const auto filter_it = look.find("filter");
    ColorLook(color_it == look.end() ? empty : *color_it, filter_it == look.end() ? empty : *filter_it,
              look.value("bypass", false));
}

}  // namespace vantrel
