/*
 * Blurs single float planes and RGB pictures with sliding averages or weighted sums, splitting the
 * work through parallel_rows. The two plane functions do one direction per call, so a
 * two-dimensional blur takes two calls. Their horizontal pass works in place through a copied
 * line, while the vertical pass fills scratch and swaps, so pointers taken from data() beforehand
 * then belong to the other buffer. The RGB blur owns its two planes and alternates between them
 * for three rounds. Bands share the source for reading but write only their own rows or columns,
 * and no running sum starts at a position that depends on the band split.
 */
#include "core/float_plane.h"

#include "core/parallel_rows.h"
#include "core/pixel.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

// The vertical pass walks rows with one running sum per column.
void box_blur_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height, int r, bool horizontal) {
    const double taps = 2.0 * r + 1;
    if (horizontal) {
        // Rows go four at a time, so that four independent running sums overlap.
        constexpr int kGroup = 4;
        const int blocks = (height + kGroup - 1) / kGroup;
        // The window centred on column i is updated with column i + r + 1, so the line must reach
        // index width + r, counted from column 0.
        const std::size_t padded = static_cast<std::size_t>(width + 2 * r + 2);
        parallel_rows(0, blocks, [&](int begin, int end) {
            // Each row with r + 1 repeated edge values on each side.
            std::vector<double> lines(padded * kGroup);
            for (int block = begin; block < end; ++block) {
                const int y0 = block * kGroup;
                const int rows = std::min(kGroup, height - y0);
                float* base[kGroup];
                const double* v[kGroup];
                double sum[kGroup];
                for (int g = 0; g < kGroup; ++g) {
                    // Repeated entries share one base pointer and write identical values. With
                    // height 6, the second group handles rows 4, 5, 5, 5.
                    const int y = y0 + std::min(g, rows - 1);  // a short group repeats its last row
                    base[g] = values.data() + static_cast<std::size_t>(y) * width;
                    double* line = lines.data() + padded * g;
                    // All four lines are copied before the first write below, so a repeated row
                    // still reads its original values.
                    for (int i = 0; i < width + 2 * r + 2; ++i) line[i] = base[g][std::clamp(i - r - 1, 0, width - 1)];
                    v[g] = line + r + 1;  // v[g][i] is the value at column i
                    sum[g] = 0;
                    for (int i = -r; i <= r; ++i) sum[g] += v[g][i];
                }
                for (int i = 0; i < width; ++i) {
                    for (int g = 0; g < kGroup; ++g) {
                        base[g][i] = static_cast<float>(sum[g] / taps);
                        // Moves the window on to column i + 1. With r = 1 and the row 1, 2, 6, the
                        // sums are 4, 9 and 14, each divided by 3.
                        sum[g] += v[g][i + r + 1] - v[g][i - r];
                    }
                }
            }
        }, RowPolicy{kRowGrain / kGroup});
        // The range counts groups of four rows, so the grain is divided by four to keep the same
        // number of rows per band.
        return;
    }
    scratch.resize(values.size());
    // Bands are ranges of columns here, so each column's running sum starts at row 0 whatever the
    // number of bands.
    parallel_rows(0, width, [&](int begin, int end) {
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
    // Reached only when every band succeeded: an exception from a band leaves parallel_rows first,
    // and values then keeps its old contents.
    values.swap(scratch);
}

void convolve_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height,
                   const std::vector<float>& weights, bool horizontal) {
    // The weight count must be odd, because the loops read indices 0 to 2R. Five weights give R =
    // 2 and offsets -2 to 2. Nothing divides by their sum, so the weights themselves set the
    // brightness.
    const int R = static_cast<int>(weights.size() / 2);
    if (horizontal) {
        parallel_rows(0, height, [&](int begin, int end) {
            std::vector<float> line(static_cast<std::size_t>(width));
            for (int y = begin; y < end; ++y) {
                float* base = values.data() + static_cast<std::size_t>(y) * width;
                // Later columns still need the unblurred values to their left, which writing into
                // base destroys.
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
    parallel_rows(0, height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* out = scratch.data() + static_cast<std::size_t>(y) * width;
            // The taps are accumulated with +=, and scratch may hold uninitialized or old values.
            std::fill(out, out + width, 0.0f);
            // Taking one tap across the whole row at a time reads memory in order, and adds the
            // taps of each pixel in the same order as the horizontal pass.
            for (int k = -R; k <= R; ++k) {
                const float weight = weights[static_cast<std::size_t>(k + R)];
                const float* in = values.data() + static_cast<std::size_t>(std::clamp(y + k, 0, height - 1)) * width;
                for (int x = 0; x < width; ++x) out[x] += weight * in[x];
            }
        }
    });
    values.swap(scratch);
}

// Three interleaved colour channels are kept in the float planes. Each vertical pass hands
// every row it finishes straight to the next horizontal pass, or to the conversion to bytes.
std::unique_ptr<std::uint8_t[]> box_blur_rgb(const Image& picture, int r) {
    const int w = picture.width;
    const int h = picture.height;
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
    // Three doubles for each padded column, matching the indices that the horizontal lambda fills.
    const auto line_size = static_cast<std::size_t>(w + 2 * r + 2) * 3;

    // Round one's horizontal pass, straight from the picture's bytes.
    parallel_rows(0, h, [&](int begin, int end) {
        std::vector<double> line(line_size);
        for (int y = begin; y < end; ++y) {
            const std::uint8_t* in = picture.row(y);
            float* row = first.data() + row_floats * y;
            for (int x = 0; x < w; ++x) {
                // The fourth byte, alpha, is skipped: colours are averaged as stored, without
                // weighting by opacity.
                for (int c = 0; c < 3; ++c) row[3 * x + c] = in[4 * x + c];
            }
            horizontal(row, line);
        }
    });

    // Vertical pass from `source` into `target` (then the next horizontal pass), or into
    // the bytes of `out` on the last round.
    constexpr int kBlock = 48;
    // Rounded up so that the last block may be short: 100 rows give blocks 0 to 47, 48 to 95 and
    // 96 to 99.
    const int blocks = (h + kBlock - 1) / kBlock;
    const auto vertical = [&](const FloatBuffer& source, FloatBuffer* target) {
        parallel_rows(
            0, blocks,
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
                    // A band may hold several blocks and reuses the vector, so the previous
                    // block's sums must be cleared.
                    std::fill(sums.begin(), sums.end(), 0.0);
                    for (int i = -r; i <= r; ++i) {
                        // These rows may lie in a neighbouring block, so source and target must be
                        // different planes.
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
                            // The row can be overwritten at once, since the vertical pass reads
                            // only from source.
                            horizontal(row, line);
                        } else {
                            std::uint8_t* bytes = out.get() + row_floats * y;
                            for (std::size_t x = 0; x < row_floats; ++x) bytes[x] = round_to_byte(row[x]);
                        }
                    }
                }
            },
            RowPolicy{1});  // a block already holds kBlock rows
    };
    vertical(first, &second);   // round 1 vertical, round 2 horizontal
    // Round one's values in first are no longer needed and are overwritten.
    vertical(second, &first);   // round 2 vertical, round 3 horizontal
    vertical(first, nullptr);   // round 3 vertical, to bytes
    return out;
}

}  // namespace vantrel
