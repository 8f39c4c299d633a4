/*
 * Decodes base64 font files from a JSON array and adds their faces to the caller's family map.
 * Each font passes its checks in turn, cheapest first where possible: text length, decoding,
 * decoded size, family name, running total, and last the parsing of the faces. The first failure
 * throws, and fonts registered before it stay in the map.
 */
#include "text/custom_fonts.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace vantrel {
namespace {

constexpr std::size_t kMaxFonts = 32;
constexpr std::size_t kMaxBase64Length = 22369625;  // 4 x ceil(16 MiB / 3) plus one
constexpr std::size_t kMaxFontBytes = 16777216;
constexpr std::size_t kMaxTotalBytes = 67108864;
constexpr std::size_t kMaxFamilyBytes = 256;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    // An upper bound that `resize` trims at the end: 7 characters reserve 6 bytes and fill 5.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    std::uint32_t bits = 0;
    int count = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padding) throw EngineError("Invalid custom font base64");
        // Between characters `count` is 0, 2, 4 or 6 pending bits; older bits just shift out of
        // the top. For "TQ==" the values 19 and 16 make 1232 with 12 bits, 1232 >> 4 gives the
        // byte 77, and the 4 bits left are dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[size++] = static_cast<std::uint8_t>((bits >> count) & 0xFF);
        }
    }
    out.resize(size);
    return out;
}

void register_custom_fonts(const nlohmann::json& fonts, std::map<std::string, FontFaces>& families) {
    if (!fonts.is_array() || fonts.size() > kMaxFonts) throw EngineError("Native text accepts at most 32 custom fonts");
    std::size_t total = 0;
    for (const nlohmann::json& font : fonts) {
        const nlohmann::json& data_value = font.at("data");
        if (!data_value.is_string()) (void)data_value.get<std::string>();  // the library's type error
        const std::string& data_text = data_value.get_ref<const std::string&>();
        // Checked on the text so that an oversized font is refused before memory is reserved for
        // it.
        if (data_text.size() > kMaxBase64Length) throw EngineError("Custom font exceeds 16 MiB");
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(decode_base64(data_text));
        if (bytes->empty() || bytes->size() > kMaxFontBytes) throw EngineError("Invalid custom font size");
        const std::string family = font.at("family").get<std::string>();
        // The lookup in `families` catches repeats within this array as well as names registered
        // earlier.
        if (family.empty() || family.size() > kMaxFamilyBytes || families.count(family) != 0) {
            throw EngineError("Invalid or duplicate custom font family");
        }
        // Must come before `bytes` is moved away below. Four fonts of exactly 16 MiB still fit.
        total += bytes->size();
        if (total > kMaxTotalBytes) throw EngineError("Custom fonts exceed the 64 MiB session budget");
        FontFaces entry;
        entry.faces = platform::faces_from_memory(std::move(bytes));
        if (entry.faces.empty()) throw EngineError("Custom font has no font family (unsupported font format)");
        // The map key is the requested name, while `entry.family` takes the first non-empty name
        // found in the font itself, or keeps its default when no face has one.
        for (const auto& face : entry.faces) {
            if (!face.family.empty()) {
                entry.family = face.family;
                break;
            }
        }
        families.emplace(family, std::move(entry));
    }
}

}  // namespace vantrel
