#pragma once

#include "text/font_choice.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Standard base64 (A-Z, a-z, 0-9, +, /). "=" is skipped, leftover bits are dropped and
// the length need not be a multiple of 4; any other character, or a character after
// an "=", throws EngineError "Invalid custom font base64".
std::vector<std::uint8_t> decode_base64(std::string_view text);

// Registers the load request's custom fonts (an array of at most 32 {"family", "data"}
// objects, "data" a base64 font file) into `families`, keyed by "family". The fonts stay
// private to the caller: nothing is installed on the machine. Throws EngineError with
// the message of the first failing limit, or the JSON library's error for a missing or
// mistyped member.
void register_custom_fonts(const nlohmann::json& fonts, std::map<std::string, FontFaces>& families);

}  // namespace vantrel
