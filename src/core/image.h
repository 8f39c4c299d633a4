#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// The engine's 8-bit RGBA raster. Pixel (x, y) starts at byte 4 * (y * width + x).
// Sources carry straight colour; the frame under composition is premultiplied.
struct Image {
    struct Bounds {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = -1;  // right < 0: no rectangle known, the whole raster counts
        std::int32_t bottom = -1;
    };

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
    Bounds bounds;
    bool opaque = false;

    Image() = default;
    // All bytes zero: transparent black, bounds unknown, not opaque. The storage reaches a
    // little past the last row: the media library's vector code may read beyond a row's end.
    Image(std::int32_t w, std::int32_t h) : width(w), height(h) {
        const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        pixels.reserve(size + kTailPadding);
        pixels.resize(size, 0);
    }

    static constexpr std::size_t kTailPadding = 64;

    std::uint8_t* row(std::int32_t y) { return pixels.data() + static_cast<std::size_t>(y) * width * 4; }
    const std::uint8_t* row(std::int32_t y) const { return pixels.data() + static_cast<std::size_t>(y) * width * 4; }
    std::uint8_t* at(std::int32_t x, std::int32_t y) { return row(y) + static_cast<std::size_t>(x) * 4; }
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const { return row(y) + static_cast<std::size_t>(x) * 4; }
    bool has_bounds() const { return bounds.right >= 0; }
};

}  // namespace vantrel
