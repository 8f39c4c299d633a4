#include "text/color_string.h"

#include "platform/errors.h"

#include <algorithm>
#include <charconv>
#include <regex>

namespace vantrel {
namespace {

[[noreturn]] void unsupported(const std::string& text) {
    throw EngineError("Native text color is not supported: " + text);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The longest leading decimal number of a capture of digits and dots ("1.5.2" is 1.5).
float leading_number(const std::string& digits, const std::string& original) {
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr == digits.data()) unsupported(original);
    return static_cast<float>(value);
}

}  // namespace

Rgba parse_color(const std::string& text, float alpha_multiplier) {
    std::string s = text;
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::pair<const char*, const char*> names[] = {
        {"white", "#ffffff"}, {"black", "#000000"}, {"red", "#ff0000"},          {"green", "#008000"},
        {"blue", "#0000ff"},  {"yellow", "#ffff00"}, {"transparent", "#00000000"},
    };
    for (const auto& [name, hex] : names) {
        if (s == name) {
            s = hex;
            break;
        }
    }
    if (!s.empty() && s[0] == '#') {
        std::string digits = s.substr(1);
        if (digits.size() == 3 || digits.size() == 4) {
            std::string doubled;
            for (char c : digits) doubled += std::string(2, c);
            digits = doubled;
        }
        const bool all_hex = std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
        if ((digits.size() == 6 || digits.size() == 8) && all_hex) {
            const auto byte = [&](std::size_t i) { return hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]); };
            Rgba color;
            color.r = static_cast<float>(byte(0)) / 255.0f;
            color.g = static_cast<float>(byte(1)) / 255.0f;
            color.b = static_cast<float>(byte(2)) / 255.0f;
            color.a = digits.size() == 8 ? alpha_multiplier * (static_cast<float>(byte(3)) / 255.0f) : alpha_multiplier;
            return color;
        }
    }
    static const std::regex functional(
        R"(^rgba?\(\s*([0-9.]+)\s*,\s*([0-9.]+)\s*,\s*([0-9.]+)\s*(?:,\s*([0-9.]+)\s*)?\)$)", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(s, match, functional)) unsupported(text);
    const auto channel = [&](int i) { return std::clamp(leading_number(match[i].str(), text) / 255.0f, 0.0f, 1.0f); };
    Rgba color;
    color.r = channel(1);
    color.g = channel(2);
    color.b = channel(3);
    color.a = match[4].matched ? alpha_multiplier * std::clamp(leading_number(match[4].str(), text), 0.0f, 1.0f)
                               : alpha_multiplier;
    return color;
}

}  // namespace vantrel
