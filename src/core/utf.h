#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Strict UTF-8 to UTF-16. Throws EngineError "invalid UTF-8" for a bad lead or continuation
// byte, a truncated sequence, an overlong form, a surrogate code point or one above U+10FFFF.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8. Throws EngineError "invalid UTF-16" for a lone surrogate.
std::string utf16_to_utf8(std::u16string_view text);

// True for the second unit of a surrogate pair (0xDC00 to 0xDFFF).
constexpr bool is_low_surrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace vantrel
