/*
 * Gives tests font bytes in the forms they need: read_file loads a file and throws when it is
 * missing, and its result can go on to base64 or, with others, to make_collection. The functions
 * share no state and are inline, so several test sources can include them.
 */
#pragma once

// Font files for tests: installed fonts read from disk, base64 encoding, and a TrueType
// collection assembled from separate font files.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::test {

inline const char* kLiberationRegular = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
inline const char* kLiberationBold = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf";
inline const char* kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string base64(const std::vector<std::uint8_t>& bytes, bool padded = true) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Rounds up to whole groups of four and fills them with '=', so the padding is already in
    // place. Four bytes give 8 characters: six get written and "==" remains, or is cut off when
    // padded is false.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte makes two characters and two make three; the missing low bits count as
    // zero.
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
        if (!padded) out.resize(o);
    }
    return out;
}

// A TrueType collection of whole font files: each file is copied in at a 4-byte aligned
// offset, its table offsets moved by that offset, and listed in the collection header.
inline std::vector<std::uint8_t> make_collection(const std::vector<std::vector<std::uint8_t>>& fonts) {
    const auto be32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
        v[at] = x >> 24, v[at + 1] = (x >> 16) & 0xFF, v[at + 2] = (x >> 8) & 0xFF, v[at + 3] = x & 0xFF;
    };
    const auto rd32 = [](const std::vector<std::uint8_t>& v, std::size_t at) {
        return (std::uint32_t(v[at]) << 24) | (v[at + 1] << 16) | (v[at + 2] << 8) | v[at + 3];
    };
    // The header is 12 bytes plus one 4-byte offset per font. With two fonts it takes 20 bytes, so
    // the first font starts at 20; if that font is 50 bytes long, the second starts at 72 after
    // two bytes of padding.
    std::vector<std::uint8_t> out(12 + 4 * fonts.size(), 0);
    out[0] = 't', out[1] = 't', out[2] = 'c', out[3] = 'f';
    be32(out, 4, 0x00010000);
    be32(out, 8, static_cast<std::uint32_t>(fonts.size()));
    for (std::size_t f = 0; f < fonts.size(); ++f) {
        while (out.size() % 4 != 0) out.push_back(0);
        const std::size_t base = out.size();
        be32(out, 12 + 4 * f, static_cast<std::uint32_t>(base));
        out.insert(out.end(), fonts[f].begin(), fonts[f].end());
        // The table count is a big-endian 16-bit value at byte 4 of the font, so each input must
        // be a single font with its full table directory.
        const unsigned tables = (out[base + 4] << 8) | out[base + 5];
        for (unsigned t = 0; t < tables; ++t) {
            const std::size_t record = base + 12 + 16 * t;
            // Table records are 16 bytes, after a 12-byte font header, with the offset at byte 8.
            // Offsets in a collection count from the start of the whole file, so each one grows by
            // base; the checksums stay as they are because the tables' bytes do not change.
            be32(out, record + 8, rd32(out, record + 8) + static_cast<std::uint32_t>(base));
        }
    }
    return out;
}

}  // namespace vantrel::test
