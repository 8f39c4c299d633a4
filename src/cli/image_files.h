#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::cli {

enum class ImageFormat { png, jpeg, webp };

// The image format that a file name's extension names; throws for any other extension.
ImageFormat image_format_for(const std::string& path);

// Encodes an RGBA picture as PNG, JPEG or WebP with FFmpeg's encoders. Without
// `keep_alpha` the picture is written opaque (RGB). Throws on failure.
std::vector<std::uint8_t> encode_image(ImageFormat format, int width, int height, const std::vector<std::uint8_t>& rgba,
                                       bool keep_alpha);

// Writes an RGBA picture as a PNG file; `keep_alpha` false writes RGB.
void write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgba, bool keep_alpha);

}  // namespace vantrel::cli
