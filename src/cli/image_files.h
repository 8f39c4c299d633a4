#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::cli {

// Writes an RGBA picture as a PNG file with FFmpeg's PNG encoder; `keep_alpha` false
// writes RGB. Throws on failure.
void write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgba, bool keep_alpha);

// Writes interleaved stereo 32-bit float samples at 48000 Hz as a WAV file (IEEE float).
void write_wav(const std::string& path, const std::vector<float>& samples);

}  // namespace vantrel::cli
