#pragma once

// The installed fonts of the machine (fontconfig) and the faces of font files held in
// memory. A FaceDescriptor names one face of one font file together with the traits
// that font choice needs; opening it is FontFile's job (font_file.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

struct FaceDescriptor {
    std::string path;                                     // installed file; empty for memory fonts
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // memory font file (kept alive by every face)
    int index = 0;                                        // face index in the file (collections)
    std::string family;                                   // family name the face declares
    double weight = 400;                                  // OpenType weight class (100 to 1000)
    bool italic = false;                                  // slanted (italic or oblique)
    int width = 100;                                      // width class, 100 = normal

    // Identifies the face for caches: the file (path or memory address) and the index.
    std::string key() const;
};

// The installed faces whose family name equals `family` ignoring case (blanks count),
// scalable TrueType/OpenType only, in a fixed order: normal width first, then by file
// and index, so that equal-scoring faces always resolve the same way.
std::vector<FaceDescriptor> installed_family_faces(const std::string& family);

// The family that fontconfig's own substitution and matching give for `family` (its
// aliases, such as Arial to Liberation Sans, then its defaults). Empty when no font is
// installed at all, and for a name with a NUL in it.
std::string substitute_family(const std::string& family);

// An installed face that has a glyph for `cp`, as fontconfig offers it for a text in
// `family`; with `prefer_color`, a colour (emoji) font is tried first.
std::optional<FaceDescriptor> fallback_face(char32_t cp, const std::string& family, bool prefer_color);

// An installed face that has every character of `cluster` (a base character and its marks),
// as fontconfig offers it for a text in `family`, else the first in fontconfig's order of
// preference that has them all.
std::optional<FaceDescriptor> fallback_face(std::u32string_view cluster, const std::string& family);

// Every face of a font file in memory (TrueType, OpenType, collections: the sfnt formats
// FreeType reads).
// Empty when FreeType cannot read the data as such a font.
std::vector<FaceDescriptor> faces_from_memory(std::shared_ptr<const std::vector<std::uint8_t>> data);

}  // namespace vantrel::platform
