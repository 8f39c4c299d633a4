#include "color/color_look.h"

#include "color/grade_math.h"
#include "platform/errors.h"

#include <nlohmann/json.hpp>

#include <cmath>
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
}

std::array<double, 3> ColorGrade::apply_controls(const std::array<double, 3>& rgb) const {
    double r = rgb[0];
    double g = rgb[1];
    double b = rgb[2];

    // Saturation around luma, exposure, contrast around mid-grey, brightness; floored at 0.
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    auto base = [&](double c) {
        const double v = ((y + saturation_ * (c - y)) * exposure_gain_ - 0.5) * contrast_ + 0.5 + brightness_;
        return v > 0.0 ? v : 0.0;
    };
    r = base(r);
    g = base(g);
    b = base(b);

    // Temperature and tint shift the channels without a clamp.
    r += 0.12 * temperature_ + 0.06 * tint_;
    g -= 0.12 * tint_;
    b += 0.06 * tint_ - 0.12 * temperature_;

    if (hue_ != 0.0) {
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
            const double e = detail::fmod6(detail::fmod6(hue_ / 60.0 + h) + 6.0);
            const double x = chroma * (1.0 - std::fabs(detail::fmod2(e) - 1.0));
            double dr, dg, db;
            hue_sector(e, chroma, x, dr, dg, db);
            r = mn + dr;
            g = mn + dg;
            b = mn + db;
        }
    }

    // Tone: highlights and shadows weighted by clamped luma, lift, gamma, gain.
    double yt = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    if (!(yt > 0.0)) yt = 0.0;
    if (yt > 1.0) yt = 1.0;
    const double offset = (highlights_ * yt * yt + shadows_ * (1.0 - yt) * (1.0 - yt)) * 0.35 + lift_ * 0.15;
    auto tone = [&](double c) {
        double v = c + offset;
        v = v > 0.0 ? v : 0.0;
        if (inverse_gamma_ != 1.0) v = std::pow(v, inverse_gamma_);
        return v * gain_;
    };
    return {tone(r), tone(g), tone(b)};
}

std::array<double, 3> ColorGrade::apply(const std::array<double, 3>& rgb) const {
    if (identity_) return rgb;
    if (lut_ && lut_strength_ > 0.0) {
        const std::array<double, 3> base = controls_neutral_ ? rgb : apply_controls(rgb);
        std::array<double, 3> clamped;
        for (int c = 0; c < 3; ++c) clamped[c] = base[c] < 0.0 ? 0.0 : (base[c] > 1.0 ? 1.0 : base[c]);
        const std::array<double, 3> mapped = lut_->sample(clamped);
        return {base[0] + (mapped[0] - base[0]) * lut_strength_, base[1] + (mapped[1] - base[1]) * lut_strength_,
                base[2] + (mapped[2] - base[2]) * lut_strength_};
    }
    return apply_controls(rgb);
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
}

std::array<double, 3> ColorLook::apply(const std::array<double, 3>& rgb) const {
    if (identity_) return rgb;
    const std::array<double, 3> c1 = grade_.apply(rgb);
    if (filter_strength_ != 0.0 && !filter_grade_.is_identity()) {
        const std::array<double, 3> c2 = filter_grade_.apply(c1);
        return {c1[0] + (c2[0] - c1[0]) * filter_strength_, c1[1] + (c2[1] - c1[1]) * filter_strength_,
                c1[2] + (c2[2] - c1[2]) * filter_strength_};
    }
    return c1;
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
