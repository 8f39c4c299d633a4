#pragma once

// Float-plane filters: separable box blurs and convolutions on one float per pixel (or three
// interleaved), with running sums in double precision. The results never depend on how the
// rows are split over threads.

#include "core/image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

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


// One box blur of 2r + 1 taps along rows (horizontal) or columns of a width x height plane,
// edge values repeated, each sum divided by 2r + 1, with running sums in double precision.
// The vertical pass writes into scratch, which it then swaps with values.
void box_blur_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height, int r, bool horizontal);

// Separable convolution with normalized float weights (2R + 1 taps), single precision, edge
// values repeated. The vertical pass writes into scratch and swaps it with values.
void convolve_pass(FloatBuffer& values, FloatBuffer& scratch, int width, int height,
                   const std::vector<float>& weights, bool horizontal);

// The picture's colour blurred by three rounds of a horizontal then a vertical box blur of
// 2r + 1 taps (edge values repeated, sums divided by 2r + 1), three bytes per pixel (RGB)
// rounded half away from zero. Each vertical pass runs over fixed blocks of rows (its
// running sums start afresh at each block), so the bytes do not depend on the thread count.
std::unique_ptr<std::uint8_t[]> box_blur_rgb(const Image& picture, int r);

}  // namespace vantrel
