#include "render/cutout.h"

#include "core/pixel.h"
#include "media/media_pool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

constexpr int kMaskSide = 1024;
constexpr int kPhotoSideLimit = 4096;

// Runs body(begin, end) over [0, count) split into at most 8 contiguous parts, one per
// thread; parts whose thread cannot be started run on the calling thread.
// Each part gets at least `grain` items.
template <typename Body>
void parallel_for(int count, const Body& body, int grain = 32) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const int parts = std::min({static_cast<int>(std::min(hardware, 8u)), std::max(count / grain, 1), count});
    if (parts <= 1) {
        if (count > 0) body(0, count);
        return;
    }
    const int chunk = (count + parts - 1) / parts;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(parts - 1));
    for (int k = 1; k < parts; ++k) {
        const int begin = k * chunk;
        const int end = std::min(count, begin + chunk);
        if (begin >= end) break;
        try {
            threads.emplace_back([&body, begin, end] { body(begin, end); });
        } catch (...) {
            body(begin, count);
            break;
        }
    }
    body(0, std::min(chunk, count));
    for (std::thread& thread : threads) thread.join();
}

// Number member clamped to 0 .. maximum: the fallback when absent, not a number or not
// finite; 0 when negative.
double clamped_member(const nlohmann::json& object, const char* key, double fallback, double maximum) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return fallback;
    if (v < 0) return 0;
    return std::min(v, maximum);
}

// A float plane whose storage is left uninitialized: every element is written before it
// is read, and large planes then fault their pages in on the threads that fill them.
class FloatBuffer {
public:
    FloatBuffer() = default;
    explicit FloatBuffer(std::size_t n) { resize(n); }
    void resize(std::size_t n) {
        if (n != size_) {
            data_.reset(new float[n]);
            size_ = n;
        }
    }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    float& operator[](std::size_t i) { return data_[i]; }
    float operator[](std::size_t i) const { return data_[i]; }
    void swap(FloatBuffer& other) {
        data_.swap(other.data_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
};

// The matte: one float per mask pixel.
struct Matte {
    int width = 0;
    int height = 0;
    FloatBuffer values;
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
            matte.at(x, y) = static_cast<float>(ramp ? std::clamp((raw - lo) / 0.26, 0.0, 1.0) : raw);
        }
    }
    return matte;
}

// One box blur of 2r + 1 taps along rows (horizontal) or columns, edge values repeated,
// each sum divided by 2r + 1, with running sums in double precision. The vertical pass
// walks rows with one running sum per column and writes into scratch, which it then
// swaps with values.
void box_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height, int r, bool horizontal) {
    const double taps = 2.0 * r + 1;
    if (horizontal) {
        // Rows go four at a time, so that four independent running sums overlap.
        constexpr int kGroup = 4;
        const int blocks = (height + kGroup - 1) / kGroup;
        const std::size_t padded = static_cast<std::size_t>(width + 2 * r + 2);
        parallel_for(blocks, [&](int begin, int end) {
            // Each row with r + 1 repeated edge values on each side.
            std::vector<double> lines(padded * kGroup);
            for (int block = begin; block < end; ++block) {
                const int y0 = block * kGroup;
                const int rows = std::min(kGroup, height - y0);
                float* base[kGroup];
                const double* v[kGroup];
                double sum[kGroup];
                for (int g = 0; g < kGroup; ++g) {
                    const int y = y0 + std::min(g, rows - 1);  // a short group repeats its last row
                    base[g] = values.data() + static_cast<std::size_t>(y) * width;
                    double* line = lines.data() + padded * g;
                    for (int i = 0; i < width + 2 * r + 2; ++i) line[i] = base[g][std::clamp(i - r - 1, 0, width - 1)];
                    v[g] = line + r + 1;  // v[g][i] is the value at column i
                    sum[g] = 0;
                    for (int i = -r; i <= r; ++i) sum[g] += v[g][i];
                }
                for (int i = 0; i < width; ++i) {
                    for (int g = 0; g < kGroup; ++g) {
                        base[g][i] = static_cast<float>(sum[g] / taps);
                        sum[g] += v[g][i + r + 1] - v[g][i - r];
                    }
                }
            }
        });
        return;
    }
    scratch.resize(values.size());
    parallel_for(width, [&](int begin, int end) {
        const std::size_t n = static_cast<std::size_t>(end - begin);
        std::vector<double> sums(n, 0.0);
        const auto row = [&](int y) {
            return values.data() + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * width + begin;
        };
        for (int i = -r; i <= r; ++i) {
            const float* in = row(i);
            for (std::size_t x = 0; x < n; ++x) sums[x] += in[x];
        }
        for (int y = 0; y < height; ++y) {
            float* out = scratch.data() + static_cast<std::size_t>(y) * width + begin;
            const float* add = row(y + r + 1);
            const float* sub = row(y - r);
            for (std::size_t x = 0; x < n; ++x) {
                out[x] = static_cast<float>(sums[x] / taps);
                sums[x] += static_cast<double>(add[x]) - static_cast<double>(sub[x]);
            }
        }
    });
    values.swap(scratch);
}

// Separable convolution with normalized float weights (2R + 1 taps), single precision,
// edge values repeated. The vertical pass writes into scratch and swaps it with values.
void weighted_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height,
                   const std::vector<float>& weights, bool horizontal) {
    const int R = static_cast<int>(weights.size() / 2);
    if (horizontal) {
        parallel_for(height, [&](int begin, int end) {
            std::vector<float> line(static_cast<std::size_t>(width));
            for (int y = begin; y < end; ++y) {
                float* base = values.data() + static_cast<std::size_t>(y) * width;
                std::copy(base, base + width, line.begin());
                for (int i = 0; i < width; ++i) {
                    float acc = 0;
                    for (int k = -R; k <= R; ++k) {
                        acc += weights[static_cast<std::size_t>(k + R)] *
                               line[static_cast<std::size_t>(std::clamp(i + k, 0, width - 1))];
                    }
                    base[i] = acc;
                }
            }
        });
        return;
    }
    scratch.resize(values.size());
    parallel_for(height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* out = scratch.data() + static_cast<std::size_t>(y) * width;
            std::fill(out, out + width, 0.0f);
            for (int k = -R; k <= R; ++k) {
                const float weight = weights[static_cast<std::size_t>(k + R)];
                const float* in = values.data() + static_cast<std::size_t>(std::clamp(y + k, 0, height - 1)) * width;
                for (int x = 0; x < width; ++x) out[x] += weight * in[x];
            }
        }
    });
    values.swap(scratch);
}

// Where each picture column (or row) samples the matte: the lower neighbour, the upper
// neighbour and the fraction between them.
struct Taps {
    std::vector<int> lower, upper;
    std::vector<double> fraction;
};

Taps matte_taps(int picture_size, int matte_size) {
    Taps taps;
    taps.lower.resize(static_cast<std::size_t>(picture_size));
    taps.upper.resize(static_cast<std::size_t>(picture_size));
    taps.fraction.resize(static_cast<std::size_t>(picture_size));
    for (int x = 0; x < picture_size; ++x) {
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
    parallel_for(picture.height, [&](int begin, int end) {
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

void plain_cutout(Image& picture, const Image& mask, const nlohmann::json& metadata) {
    const double threshold = std::clamp(metadata.value("cutoutThreshold", 0.45), 0.05, 0.95);
    Matte matte = read_matte(mask, true, threshold - 0.08);
    const double feather = std::round(metadata.value("cutoutFeather", 2.0));
    const int r = static_cast<int>(std::clamp(feather, 0.0, 8.0));
    if (r > 0) {
        FloatBuffer scratch;
        box_pass(matte.values, scratch, matte.width, matte.height, r, true);
        box_pass(matte.values, scratch, matte.width, matte.height, r, false);
    }
    for_each_sample(picture, matte, [](int, int, double m, std::uint8_t* p) { p[3] = round_to_byte(p[3] * m); });
    picture.opaque = false;
}

enum class Mode { transparent, blur, solid, photo };

// The clip's own picture blurred by three rounds of a horizontal then a vertical box blur
// of 2r + 1 taps (edge values repeated, sums divided by 2r + 1): the "blur" background,
// three bytes per pixel. The colour channels are kept interleaved in float planes. Each
// vertical pass runs over fixed blocks of rows (its running sums start afresh at each
// block, so the result does not depend on the thread count) and hands every row it
// finishes straight to the next horizontal pass, or to the conversion back to bytes.
std::unique_ptr<std::uint8_t[]> blurred_background(const Image& picture) {
    const int w = picture.width;
    const int h = picture.height;
    const double k = std::max(w, h) * 18.0 / 1920;
    const int r = std::max(1, static_cast<int>(std::round((std::sqrt(4 * k * k + 1) - 1) / 2)));
    const double taps = 2.0 * r + 1;
    const std::size_t row_floats = static_cast<std::size_t>(w) * 3;
    FloatBuffer first(row_floats * h);
    FloatBuffer second(row_floats * h);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[row_floats * h]);

    // Horizontal pass of one interleaved row; `row` may be read and written in place.
    const auto horizontal = [&](float* row, std::vector<double>& line) {
        const int padded = w + 2 * r + 2;
        for (int i = 0; i < padded; ++i) {
            const float* from = row + 3 * static_cast<std::size_t>(std::clamp(i - r - 1, 0, w - 1));
            for (int c = 0; c < 3; ++c) line[3 * static_cast<std::size_t>(i) + c] = from[c];
        }
        const double* v = line.data() + 3 * static_cast<std::size_t>(r + 1);  // v[3 i + c]: column i
        double sum[3] = {0, 0, 0};
        for (int i = -r; i <= r; ++i) {
            for (int c = 0; c < 3; ++c) sum[c] += v[3 * i + c];
        }
        for (int i = 0; i < w; ++i) {
            for (int c = 0; c < 3; ++c) {
                row[3 * i + c] = static_cast<float>(sum[c] / taps);
                sum[c] += v[3 * (i + r + 1) + c] - v[3 * (i - r) + c];
            }
        }
    };
    const auto line_size = static_cast<std::size_t>(w + 2 * r + 2) * 3;

    // Round one's horizontal pass, straight from the picture's bytes.
    parallel_for(h, [&](int begin, int end) {
        std::vector<double> line(line_size);
        for (int y = begin; y < end; ++y) {
            const std::uint8_t* in = picture.row(y);
            float* row = first.data() + row_floats * y;
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) row[3 * x + c] = in[4 * x + c];
            }
            horizontal(row, line);
        }
    });

    // Vertical pass from `source` into `target` (then the next horizontal pass), or into
    // the bytes of `out` on the last round.
    constexpr int kBlock = 48;
    const int blocks = (h + kBlock - 1) / kBlock;
    const auto vertical = [&](const FloatBuffer& source, FloatBuffer* target) {
        parallel_for(
            blocks,
            [&](int begin, int end) {
                std::vector<double> sums(row_floats);
                std::vector<double> line(line_size);
                std::vector<float> finished(row_floats);
                const auto source_row = [&](int y) {
                    return source.data() + row_floats * static_cast<std::size_t>(std::clamp(y, 0, h - 1));
                };
                for (int block = begin; block < end; ++block) {
                    const int y0 = block * kBlock;
                    const int y1 = std::min(h, y0 + kBlock);
                    std::fill(sums.begin(), sums.end(), 0.0);
                    for (int i = -r; i <= r; ++i) {
                        const float* in = source_row(y0 + i);
                        for (std::size_t x = 0; x < row_floats; ++x) sums[x] += in[x];
                    }
                    for (int y = y0; y < y1; ++y) {
                        const float* add = source_row(y + r + 1);
                        const float* sub = source_row(y - r);
                        float* row = target ? target->data() + row_floats * y : finished.data();
                        for (std::size_t x = 0; x < row_floats; ++x) {
                            row[x] = static_cast<float>(sums[x] / taps);
                            sums[x] += static_cast<double>(add[x]) - static_cast<double>(sub[x]);
                        }
                        if (target) {
                            horizontal(row, line);
                        } else {
                            std::uint8_t* bytes = out.get() + row_floats * y;
                            for (std::size_t x = 0; x < row_floats; ++x) bytes[x] = round_to_byte(row[x]);
                        }
                    }
                }
            },
            1);
    };
    vertical(first, &second);   // round 1 vertical, round 2 horizontal
    vertical(second, &first);   // round 2 vertical, round 3 horizontal
    vertical(first, nullptr);   // round 3 vertical, to bytes
    return out;
}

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
        if (photo_path.empty()) mode = Mode::transparent;
    }

    Matte matte = read_matte(mask, ramp, threshold - 0.08);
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
        for (float& weight : weights) weight = static_cast<float>(weight / sum);
        FloatBuffer scratch;
        weighted_pass(matte.values, scratch, matte.width, matte.height, weights, true);
        weighted_pass(matte.values, scratch, matte.width, matte.height, weights, false);
    }

    Image photo;
    if (mode == Mode::photo) {
        photo = fetch_photo(photo_path, std::min(2 * std::max(w, h), kPhotoSideLimit));
        if (photo.width <= 0 || photo.height <= 0 || photo.pixels.empty()) mode = Mode::transparent;
    }

    switch (mode) {
    case Mode::transparent:
        for_each_sample(picture, matte, [](int, int, double m, std::uint8_t* p) {
            p[3] = round_to_byte(p[3] * std::clamp(m, 0.0, 1.0));
        });
        picture.opaque = false;
        break;
    case Mode::solid: {
        const double bg[3] = {static_cast<double>(round_to_byte(255 * red)), static_cast<double>(round_to_byte(255 * green)),
                              static_cast<double>(round_to_byte(255 * blue))};
        for_each_sample(picture, matte, [&bg](int, int, double m, std::uint8_t* p) {
            m = std::clamp(m, 0.0, 1.0);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * bg[c]);
        });
        break;
    }
    case Mode::blur: {
        const std::unique_ptr<std::uint8_t[]> bg = blurred_background(picture);
        for_each_sample(picture, matte, [&bg, w](int x, int y, double m, std::uint8_t* p) {
            m = std::clamp(m, 0.0, 1.0);
            const std::uint8_t* b = bg.get() + 3 * (static_cast<std::size_t>(y) * w + x);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * b[c]);
        });
        break;
    }
    case Mode::photo: {
        const double pw = photo.width;
        const double ph = photo.height;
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
            const std::uint8_t* b = photo.at(columns[static_cast<std::size_t>(x)], rows[static_cast<std::size_t>(y)]);
            for (int c = 0; c < 3; ++c) p[c] = round_to_byte(m * p[c] + (1 - m) * b[c]);
        });
        break;
    }
    }
}

}  // namespace

std::size_t cutout_mask_index(const std::vector<double>& cutout_times, double source_time, double tolerance) {
    const double limit = source_time + tolerance;
    const auto after = std::upper_bound(cutout_times.begin(), cutout_times.end(), limit);
    const auto index = static_cast<std::size_t>(after - cutout_times.begin());
    return index == 0 ? 0 : index - 1;
}

void apply_cutout_matte(Image& picture, const Image& mask_frame, const nlohmann::json& metadata,
                        const CutoutPhotoFetch& fetch_photo) {
    if (picture.width <= 0 || picture.height <= 0) return;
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
    const std::shared_ptr<const Image> mask =
        pool.video(mask_path, static_cast<double>(k) / 30.0, kMaskSide, kMaskSide, session_key + ":cutout");
    apply_cutout_matte(picture, *mask, metadata, [&](const std::string& path, int side) {
        return *pool.video(path, 0.0, side, side, session_key + ":cutout-photo");
    });
}

}  // namespace vantrel
