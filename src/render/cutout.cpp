/*
 * Cuts a clip's picture out of its background with a matte read from a mask video frame. The
 * source time selects a mask frame, its red channel becomes a float matte, and the matte is
 * feathered at mask resolution before it is sampled bilinearly for each picture pixel. A
 * "backgroundRemoval" object in the metadata selects the path with replacement backgrounds;
 * without one, the plain path scales the alpha. The picture is edited in place, but not before
 * metadata has been read and mask and photo fetched, so an error raised by those steps leaves it
 * unchanged.
 */
#include "render/cutout.h"

#include "core/float_plane.h"
#include "core/parallel_rows.h"
#include "core/pixel.h"
#include "media/media_pool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// Requested size of the mask frame. The sampling uses the size of the frame it receives, so
// nothing below depends on this exact value.
constexpr int kMaskSide = 1024;
constexpr int kPhotoSideLimit = 4096;

// Number member clamped to 0 .. maximum: the fallback when absent, not a number or not
// finite; 0 when negative.
double clamped_member(const nlohmann::json& object, const char* key, double fallback, double maximum) {
    // A string, boolean or null yields the fallback here instead of an error, unlike
    // metadata.value(), which raises on a wrong type.
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return fallback;
    if (v < 0) return 0;
    return std::min(v, maximum);
}

// The matte: one float per mask pixel.
struct Matte {
    int width = 0;
    int height = 0;
    FloatBuffer values;
    // Rows are packed without padding, so row y starts at y * width; for_each_sample builds its
    // row pointers on the same rule.
    float& at(int x, int y) { return values[static_cast<std::size_t>(y) * width + x]; }
    float at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// Raw matte from the mask frame's red channel, optionally through the threshold ramp
// that starts at lo and is 0.26 wide.
Matte read_matte(const Image& mask, bool ramp, double lo) {
    Matte matte;
    matte.width = mask.width;
    matte.height = mask.height;
    matte.values.resize(static_cast<std::size_t>(mask.width) * mask.height);
    for (int y = 0; y < mask.height; ++y) {
        const std::uint8_t* row = mask.row(y);
        for (int x = 0; x < mask.width; ++x) {
            const double raw = row[4 * x] / 255.0;
            // With the default threshold of 0.45, lo is 0.37: raw values up to 0.37 become 0, 0.5
            // becomes 0.5, and values from 0.63 up become 1.
            matte.at(x, y) = static_cast<float>(ramp ? std::clamp((raw - lo) / 0.26, 0.0, 1.0) : raw);
        }
    }
    return matte;
}

// Where each picture column (or row) samples the matte: the lower neighbour, the upper
// neighbour and the fraction between them.
struct Taps {
    std::vector<int> lower, upper;
    std::vector<double> fraction;
};

// Both sizes must be positive: a matte_size of 0 would give the clamp an upper bound below its
// lower one. apply_cutout_matte returns early for such sizes.
Taps matte_taps(int picture_size, int matte_size) {
    Taps taps;
    taps.lower.resize(static_cast<std::size_t>(picture_size));
    taps.upper.resize(static_cast<std::size_t>(picture_size));
    taps.fraction.resize(static_cast<std::size_t>(picture_size));
    for (int x = 0; x < picture_size; ++x) {
        // Maps pixel centre to pixel centre. For 1920 picture columns over 1024 matte columns,
        // column 960 gives 511.77, so it mixes 511 and 512 with fraction 0.77. Column 0 gives
        // -0.23 and is clamped to 0, which repeats the edge instead of reading outside the matte.
        const double m = std::clamp((x + 0.5) * matte_size / picture_size - 0.5, 0.0, matte_size - 1.0);
        const int i = static_cast<int>(m);
        taps.lower[static_cast<std::size_t>(x)] = i;
        taps.upper[static_cast<std::size_t>(x)] = std::min(i + 1, matte_size - 1);
        taps.fraction[static_cast<std::size_t>(x)] = m - i;
    }
    return taps;
}

// Runs f(x, y, m, pixel) for every picture pixel with its bilinear matte sample m.
template <typename F>
void for_each_sample(Image& picture, const Matte& matte, const F& f) {
    const Taps xs = matte_taps(picture.width, matte.width);
    const Taps ys = matte_taps(picture.height, matte.height);
    parallel_rows(0, picture.height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* row0 = matte.values.data() + static_cast<std::size_t>(ys.lower[static_cast<std::size_t>(y)]) * matte.width;
            const float* row1 = matte.values.data() + static_cast<std::size_t>(ys.upper[static_cast<std::size_t>(y)]) * matte.width;
            const double fy = ys.fraction[static_cast<std::size_t>(y)];
            std::uint8_t* p = picture.row(y);
            for (int x = 0; x < picture.width; ++x, p += 4) {
                const int i = xs.lower[static_cast<std::size_t>(x)];
                const int i1 = xs.upper[static_cast<std::size_t>(x)];
                const double fx = xs.fraction[static_cast<std::size_t>(x)];
                const double m = (row0[i] * (1 - fx) + row0[i1] * fx) * (1 - fy) + (row1[i] * (1 - fx) + row1[i1] * fx) * fy;
                f(x, y, m, p);
            }
        }
    });
}

// Always applies the threshold ramp, then a box blur in matte pixels, and multiplies the result
// into the existing alpha, so pixels that were already transparent stay so.
void plain_cutout(Image& picture, const Image& mask, const nlohmann::json& metadata) {
    const double threshold = std::clamp(metadata.value("cutoutThreshold", 0.45), 0.05, 0.95);
    Matte matte = read_matte(mask, true, threshold - 0.08);
    const double feather = std::round(metadata.value("cutoutFeather", 2.0));
    // Rounding comes first, so a feather of 0.4 gives radius 0 and skips the blur, while 0.5 gives
    // radius 1.
    const int r = static_cast<int>(std::clamp(feather, 0.0, 8.0));
    if (r > 0) {
        FloatBuffer scratch;
        box_blur_pass(matte.values, scratch, matte.width, matte.height, r, true);
        box_blur_pass(matte.values, scratch, matte.width, matte.height, r, false);
    }
    for_each_sample(picture, matte, [](int, int, double m, std::uint8_t* p) { p[3] = round_to_byte(p[3] * m); });
    // Alpha can now be below 255, so the flag must be cleared or later code could treat the
    // picture as fully opaque.
    picture.opaque = false;
}

// The "blur" background: the picture's own colour under a blur whose radius grows with the
// picture (18 px at 1920).
std::unique_ptr<std::uint8_t[]> blurred_background(const Image& picture) {
    const double k = std::max(picture.width, picture.height) * 18.0 / 1920;
    // r is the positive root of r * (r + 1) = k * k. A 1920 pixel side gives k = 18 and a root of
    // 17.51, rounded to 18; a 40 pixel side gives 0.125, which rounds to 0 and is raised to 1.
    const int r = std::max(1, static_cast<int>(std::round((std::sqrt(4 * k * k + 1) - 1) / 2)));
    return box_blur_rgb(picture, r);
}

// Transparent is also the fallback for an unknown mode name and for a photo that is not available.
// It changes alpha alone; the other modes change colour alone.
enum class Mode { transparent, blur, solid, photo };


// Differs from the plain path in that the ramp applies just when "cutoutThreshold" is a number,
// and the feather is a Gaussian scaled to the picture size. The mode is settled in steps, since a
// photo can still fall back to transparent after the matte is built.
void background_removal(Image& picture, const Image& mask, const nlohmann::json& metadata,
                        const nlohmann::json& settings, const CutoutPhotoFetch& fetch_photo) {
    const int w = picture.width;
    const int h = picture.height;

    Mode mode = Mode::transparent;
    auto mode_it = settings.find("mode");
    if (mode_it != settings.end() && mode_it->is_string()) {
        const std::string& name = mode_it->get_ref<const std::string&>();
        if (name == "blur") mode = Mode::blur;
        if (name == "solidColor") mode = Mode::solid;
        if (name == "photo") mode = Mode::photo;
    }
    const double red = clamped_member(settings, "red", 0.08, 1);
    const double green = clamped_member(settings, "green", 0.12, 1);
    const double blue = clamped_member(settings, "blue", 0.22, 1);
    const double feather = clamped_member(settings, "feather", 0.08, 0.25);
    bool ramp = false;
    double threshold = 0;
    auto threshold_it = metadata.find("cutoutThreshold");
    if (threshold_it != metadata.end() && threshold_it->is_number()) {
        ramp = true;
        threshold = std::clamp(threshold_it->get<double>(), 0.05, 0.95);
    }
    std::string photo_path;
    if (mode == Mode::photo) {
        photo_path = metadata.value("cutoutPhotoPath", std::string());
        // Without a path the fetch is never called.
        if (photo_path.empty()) mode = Mode::transparent;
    }

    Matte matte = read_matte(mask, ramp, threshold - 0.08);
    // feather * 8 is the sigma in picture pixels, converted here to matte pixels. The default 0.08
    // on a 1920 wide picture with a 1024 wide matte gives 0.64 * 1024 / 1920 = 0.34, hence R = 2
    // and five weights. The widths alone set it, and both axes use it.
    const double sigma = feather * 8 * matte.width / std::max(w, 1);
    if (sigma >= 0.05) {
        const int R = std::max(static_cast<int>(std::ceil(3 * sigma)), 1);
        std::vector<float> weights(static_cast<std::size_t>(2 * R + 1));
        double sum = 0;
        for (int i = -R; i <= R; ++i) {
            const float weight = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
            weights[static_cast<std::size_t>(i + R)] = weight;
            sum += weight;
        }
        // Weights that sum to 1 keep flat areas of the matte at their level; otherwise the feather
        // would lighten or darken the whole matte.
        for (float& weight : weights) weight = static_cast<float>(weight / sum);
        FloatBuffer scratch;
        convolve_pass(matte.values, scratch, matte.width, matte.height, weights, true);
        convolve_pass(matte.values, scratch, matte.width, matte.height, weights, false);
    }

    Image photo;
    if (mode == Mode::photo) {
        // Asks for up to twice the picture's longer side: 3840 for a 1920 wide picture, and 4096
        // for anything above 2048.
        photo = fetch_photo(photo_path, std::min(2 * std::max(w, h), kPhotoSideLimit));
        if (photo.width <= 0 || photo.height <= 0 || photo.pixels.empty()) mode = Mode::transparent;
    }

    switch (mode) {
    case Mode::transparent:
        for_each_sample(picture, matte, [](int, int, double m, std::uint8_t* p) {
            // Float rounding in the weights can push m slightly past 1, so each mode clamps it
            // before use.
            p[3] = round_to_byte(p[3] * std::clamp(m, 0.0, 1.0));
        });
        picture.opaque = false;
        break;
    case Mode::solid: {
        // The colour is rounded to bytes before mixing, so a pixel with m = 0 gets the same value
        // everywhere. The defaults are 20.4, 30.6 and 56.1 before rounding.
        const double bg[3] = {static_cast<double>(round_to_byte(255 * red)), static_cast<double>(round_to_byte(255 * green)),
                              static_cast<double>(round_to_byte(255 * blue))};
        for_each_sample(picture, matte, [&bg](int, int, double m, std::uint8_t* p) {
            m = std::clamp(m, 0.0, 1.0);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * bg[c]);
        });
        break;
    }
    case Mode::blur: {
        // Must be complete before the sampling starts, because that overwrites the picture the
        // blur is made from.
        const std::unique_ptr<std::uint8_t[]> bg = blurred_background(picture);
        for_each_sample(picture, matte, [&bg, w](int x, int y, double m, std::uint8_t* p) {
            m = std::clamp(m, 0.0, 1.0);
            // The background holds three bytes per pixel in packed rows, while the picture holds
            // four.
            const std::uint8_t* b = bg.get() + 3 * (static_cast<std::size_t>(y) * w + x);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * b[c]);
        });
        break;
    }
    case Mode::photo: {
        const double pw = photo.width;
        const double ph = photo.height;
        // The larger ratio makes the photo cover the picture, and the overhang is cropped equally
        // on both sides. A 1000 x 1000 photo behind 1920 x 1080 gets scale 1.92, ox = 0 and oy =
        // 420, so picture row 0 reads photo row 219 and row 1079 reads row 780.
        const double scale = std::max(w / pw, h / ph);
        const double ox = (pw * scale - w) / 2;
        const double oy = (ph * scale - h) / 2;
        std::vector<int> columns(static_cast<std::size_t>(w));
        for (int x = 0; x < w; ++x) {
            const double px = std::trunc((x + 0.5 + ox) / scale);
            columns[static_cast<std::size_t>(x)] = static_cast<int>(std::clamp(px, 0.0, pw - 1));
        }
        std::vector<int> rows(static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) {
            const double py = std::trunc((y + 0.5 + oy) / scale);
            rows[static_cast<std::size_t>(y)] = static_cast<int>(std::clamp(py, 0.0, ph - 1));
        }
        for_each_sample(picture, matte, [&](int x, int y, double m, std::uint8_t* p) {
            m = std::clamp(m, 0.0, 1.0);
            // Takes the nearest photo pixel without interpolation; the photo's own alpha is
            // ignored.
            const std::uint8_t* b = photo.at(columns[static_cast<std::size_t>(x)], rows[static_cast<std::size_t>(y)]);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * b[c]);
        });
        break;
    }
    }
}

}  // namespace

// The table must be sorted in ascending order for the binary search. With entries 0, 0.5 and 1.0,
// a time of 0.4999999 and tolerance 0.000001 selects index 1, so a tiny rounding error does not
// show the previous mask. Among equal entries the last one wins.
std::size_t cutout_mask_index(const std::vector<double>& cutout_times, double source_time, double tolerance) {
    const double limit = source_time + tolerance;
    const auto after = std::upper_bound(cutout_times.begin(), cutout_times.end(), limit);
    const auto index = static_cast<std::size_t>(after - cutout_times.begin());
    // The index is unsigned, so subtracting from 0 would wrap to a huge value; an empty table also
    // ends here.
    return index == 0 ? 0 : index - 1;
}

void apply_cutout_matte(Image& picture, const Image& mask_frame, const nlohmann::json& metadata,
                        const CutoutPhotoFetch& fetch_photo) {
    if (picture.width <= 0 || picture.height <= 0) return;
    // Without a usable mask the picture is left exactly as it was, not made transparent.
    if (mask_frame.width <= 0 || mask_frame.height <= 0 || mask_frame.pixels.empty()) return;
    auto settings = metadata.find("backgroundRemoval");
    if (settings != metadata.end() && settings->is_object()) {
        background_removal(picture, mask_frame, metadata, *settings, fetch_photo);
    } else {
        plain_cutout(picture, mask_frame, metadata);
    }
}

void apply_cutout(Image& picture, double source_time, const std::vector<double>& cutout_times,
                  const nlohmann::json& metadata, const std::string& session_key, MediaPool& pool) {
    const std::string mask_path = metadata.at("cutoutMaskPath").get<std::string>();
    const double tolerance = metadata.value("cutoutMaskTolerance", 0.000001);
    const std::size_t k = cutout_mask_index(cutout_times, source_time, tolerance);
    // Table entry k belongs to mask frame k at 30 frames per second, so index 45 is fetched at 1.5
    // s. The table holds source times and is not used as the position in the mask video.
    const std::shared_ptr<const Image> mask =
        pool.video(mask_path, static_cast<double>(k) / 30.0, kMaskSide, kMaskSide, session_key + ":cutout");
    apply_cutout_matte(picture, *mask, metadata, [&](const std::string& path, int side) {
        // The photo goes through the video pool as the frame at time 0, and the pooled image is
        // copied because the callback returns by value.
        return *pool.video(path, 0.0, side, side, session_key + ":cutout-photo");
    });
}

}  // namespace vantrel
