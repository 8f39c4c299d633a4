/*
 * Turns a colour string into four floats. parse_color lower-cases a copy of the text, swaps a
 * known name for its hex form, then tries the hex forms before the functional one.
 * match_functional just splits the text into captures; leading_number gives each capture its
 * value, which parse_color scales and clamps. Text that fits no form ends in `unsupported`, which
 * throws with the text as the caller wrote it.
 */
#include "text/color_string.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace vantrel {
namespace {

[[noreturn]] void unsupported(const std::string& text) {
    throw EngineError("Native text color is not supported: " + text);
}

// Upper-case digits give -1 too, so the text must be lower-cased first, as parse_color does.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The longest leading decimal number of a capture of digits and dots ("1.5.2" is 1.5).
// Numbers beyond the range of floats read as infinity when their whole part is not zero
// and as 0 otherwise; the callers' clamping takes them to 1 and 0.
float leading_number(std::string_view digits, const std::string& original) {
    float value = 0;  // read as a float directly (through a double it could round twice)
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    // A capture without a leading number, such as "." or "..", consumes nothing and is rejected
    // here.
    if (result.ptr == digits.data()) unsupported(original);
    // from_chars reports overflow and underflow with the same code and leaves `value` untouched,
    // so the digits before the dot tell them apart: a 1 followed by fifty zeros gives infinity,
    // "0." with sixty zeros and a 1 gives 0.
    if (result.ec == std::errc::result_out_of_range) {
        const std::string_view number(digits.data(), static_cast<std::size_t>(result.ptr - digits.data()));
        const std::string_view whole = number.substr(0, number.find('.'));
        return whole.find_first_not_of('0') == std::string_view::npos ? 0.0f : std::numeric_limits<float>::infinity();
    }
    if (result.ec != std::errc()) unsupported(original);
    return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Matches the whole (lower-cased) string against
//   ^rgba?\(\s*([0-9.]+)\s*,\s*([0-9.]+)\s*,\s*([0-9.]+)\s*(?:,\s*([0-9.]+)\s*)?\)$
// in one pass (its parts never overlap, so no backtracking is needed), giving the
// captures; `numbers[3]` stays empty without the fourth number.
bool match_functional(std::string_view s, std::string_view numbers[4]) {
    std::size_t i = 0;
    const auto literal = [&](std::string_view text) {
        if (s.substr(i, text.size()) != text) return false;
        i += text.size();
        return true;
    };
    const auto spaces = [&] {
        while (i < s.size() && is_space(s[i])) ++i;
    };
    const auto number = [&](std::string_view& out) {
        const std::size_t begin = i;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
        out = s.substr(begin, i - begin);
        return i > begin;
    };
    if (!literal("rgb")) return false;
    // The result is ignored because the "a" is optional and does not fix the count of numbers:
    // rgb() may carry an alpha and rgba() may omit it.
    literal("a");
    if (!literal("(")) return false;
    for (int n = 0; n < 3; ++n) {
        if (n > 0 && !literal(",")) return false;
        spaces();
        if (!number(numbers[n])) return false;
        spaces();
    }
    numbers[3] = {};
    if (literal(",")) {
        spaces();
        if (!number(numbers[3])) return false;
        spaces();
    }
    // The bracket must be the last character, so even a trailing space fails the match.
    return literal(")") && i == s.size();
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
    // A name is rewritten as hex text and goes on through the branch below, so the multiplier
    // applies to it as well; "transparent" brings its zero alpha as a fourth byte.
    for (const auto& [name, hex] : names) {
        if (s == name) {
            s = hex;
            break;
        }
    }
    if (!s.empty() && s[0] == '#') {
        std::string digits = s.substr(1);
        if (digits.size() == 3 || digits.size() == 4) {
            // "#f80" becomes "ff8800", which reads as 255, 136, 0.
            std::string doubled;
            for (char c : digits) doubled += std::string(2, c);
            digits = doubled;
        }
        const bool all_hex = std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
        // A wrong length or a non-hex digit falls through to match_functional, which refuses text
        // starting with "#", so it ends in the same error.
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
    // These are views into `s`, which must stay alive and unchanged until the last one is read.
    std::string_view numbers[4];
    if (!match_functional(s, numbers)) unsupported(text);
    const auto channel = [&](int i) { return std::clamp(leading_number(numbers[i], text) / 255.0f, 0.0f, 1.0f); };
    Rgba color;
    color.r = channel(0);
    color.g = channel(1);
    color.b = channel(2);
    // A matched number has at least one character, so an empty fourth capture means no alpha was
    // given. Clamping comes before the multiplication: "5" counts as 1.
    color.a = !numbers[3].empty() ? alpha_multiplier * std::clamp(leading_number(numbers[3], text), 0.0f, 1.0f)
                                  : alpha_multiplier;
    return color;
}

}  // namespace vantrel
