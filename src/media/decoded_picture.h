#pragma once

#include "core/image.h"
#include "media/ffmpeg_ptr.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantrel {

// The integer steps of the scaler's direct conversion of 8-bit 4:2:0 pictures to RGBA at the
// same size: every 16-bit product is the high half of (8 x value - offset) times a coefficient,
// one chroma pair serves each 2 x 2 block, and each channel is the luma term plus its chroma
// terms, clamped to 0..255.
struct YuvToRgbSteps {
    std::int16_t y_coeff = 0;
    std::int16_t y_offset = 0;
    std::int16_t v_to_r = 0;
    std::int16_t u_to_g = 0;
    std::int16_t v_to_g = 0;
    std::int16_t u_to_b = 0;
};

inline int yuv_product(int value, int offset, int coeff) { return ((8 * value - offset) * coeff) >> 16; }

// One pixel by those steps (the reference for the vector kernels and the checks).
inline void yuv_to_rgb(const YuvToRgbSteps& k, int y, int u, int v, std::uint8_t* rgb) {
    const int luma = yuv_product(y, k.y_offset, k.y_coeff);
    rgb[0] = static_cast<std::uint8_t>(std::clamp(luma + yuv_product(v, 1024, k.v_to_r), 0, 255));
    rgb[1] = static_cast<std::uint8_t>(
        std::clamp(luma + yuv_product(u, 1024, k.u_to_g) + yuv_product(v, 1024, k.v_to_g), 0, 255));
    rgb[2] = static_cast<std::uint8_t>(std::clamp(luma + yuv_product(u, 1024, k.u_to_b), 0, 255));
}

// A picture the pool left unmade because its caller takes it straight from the decoded frame
// (8-bit 4:2:0, upright, the size of the picture), with the steps that make its RGBA pixels.
struct DecodedPicture {
    FramePtr frame;
    YuvToRgbSteps steps;
};

// Asked of MediaPool::video by a caller that would use the answer whole as it is: when `accept`
// takes the picture (told its size and opacity; its pixels are not made yet) and the decoded
// frame converts by the steps above, the pool leaves the pixels unmade and sets `decoded`.
// The picture returned then has the right size and flags but pixels of no meaning.
struct UnmadePicture {
    std::function<bool(const Image&)> accept;
    std::shared_ptr<const DecodedPicture> decoded;
};

}  // namespace vantrel
