#include "color/color_look.h"

#include "color/lut_interp.h"
#include "render/image.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

// Channel value in 0 to 1 back to a byte: * 255, round half away from zero, clamp to 0 to 255.
inline std::uint8_t to_byte(double value) {
    const double v = value * 255.0;
    if (!(v > 0.0)) return 0;  // every negative value rounds to 0 or below; NaN also lands here
    if (v >= 254.5) return 255;
    const int whole = static_cast<int>(v);  // truncation; v - whole is exact
    return static_cast<std::uint8_t>(v - whole >= 0.5 ? whole + 1 : whole);
}

// Per-call constants shared read-only by every worker.
struct GradeKernel {
    const ColorLook* look = nullptr;
    bool filter_active = false;
    double unit[256];  // byte / 255.0
    // LUT-only grades (neutral controls, LUT strength above 0): the LUT cell of each byte value per
    // channel, exactly what CubeLut::sample computes for that input.
    const CubeLut* lut = nullptr;
    double lut_strength = 0.0;
    detail::LutAxis axes[3][256];

    explicit GradeKernel(const ColorLook& l) : look(&l) {
        const ColorGrade& grade = l.grade();
        const ColorGrade& filter = l.filter_grade();
        filter_active = l.filter_strength() != 0.0 && !filter.is_identity();
        for (int v = 0; v < 256; ++v) unit[v] = v / 255.0;
        if (!grade.is_identity() && grade.controls_neutral() && grade.lut() && grade.lut_strength() > 0.0) {
            lut = grade.lut().get();
            lut_strength = grade.lut_strength();
            for (int c = 0; c < 3; ++c) {
                for (int v = 0; v < 256; ++v) {
                    axes[c][v] = detail::lut_axis(unit[v], lut->domain_min[c], lut->domain_max[c], lut->size);
                }
            }
        }
    }

    template <bool kLutOnly>
    void run_rows(Image& image, int y0, int y1) const {
        const ColorGrade& grade = look->grade();
        const ColorGrade& filter = look->filter_grade();
        const double filter_strength = look->filter_strength();
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* p = image.row(y);
            std::uint8_t* const end = p + static_cast<std::size_t>(image.width) * 4;
            for (; p != end; p += 4) {
                std::array<double, 3> c;
                if constexpr (kLutOnly) {
                    const std::array<double, 3> base{unit[p[0]], unit[p[1]], unit[p[2]]};
                    const std::array<double, 3> mapped =
                        detail::lut_interpolate(*lut, axes[0][p[0]], axes[1][p[1]], axes[2][p[2]]);
                    for (int k = 0; k < 3; ++k) c[k] = base[k] + (mapped[k] - base[k]) * lut_strength;
                } else {
                    c = grade.apply({unit[p[0]], unit[p[1]], unit[p[2]]});
                }
                if (filter_active) {
                    const std::array<double, 3> c2 = filter.apply(c);
                    for (int k = 0; k < 3; ++k) c[k] = c[k] + (c2[k] - c[k]) * filter_strength;
                }
                p[0] = to_byte(c[0]);
                p[1] = to_byte(c[1]);
                p[2] = to_byte(c[2]);
            }
        }
    }

    void run(Image& image, int y0, int y1) const {
        if (lut) {
            run_rows<true>(image, y0, y1);
        } else {
            run_rows<false>(image, y0, y1);
        }
    }
};

}  // namespace

int grade_image_thread_count(int rows) {
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return std::min({hardware, std::max(rows / 48, 1), 8});
}

void grade_image(Image& image, const ColorLook& look) {
    if (look.is_identity() || image.width <= 0 || image.height <= 0) return;
    const GradeKernel kernel(look);

    // Rows are split into bands; each pixel is computed the same way whatever the split.
    const int rows = image.height;
    const int n = grade_image_thread_count(rows);
    const int chunk = (rows + n - 1) / n;
    std::vector<std::thread> workers;
    int handed_out = chunk;  // rows from here on belong to a worker thread
    if (n > 1) {
        workers.reserve(static_cast<std::size_t>(n - 1));
        try {
            for (; handed_out < rows; handed_out += chunk) {
                const int y0 = handed_out;
                const int y1 = std::min(y0 + chunk, rows);
                workers.emplace_back([&kernel, &image, y0, y1] { kernel.run(image, y0, y1); });
            }
        } catch (const std::system_error&) {
            // No more threads available: the calling thread takes the remaining bands.
        }
    }
    kernel.run(image, 0, std::min(chunk, rows));
    if (handed_out < rows) kernel.run(image, handed_out, rows);
    for (std::thread& t : workers) t.join();
}

}  // namespace vantrel
