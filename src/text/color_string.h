#pragma once

#include <string>

namespace vantrel {

// A colour in 0 to 1 per channel, straight (not premultiplied) alpha.
struct Rgba {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
};

// Parses the colour strings of text clips: the names white, black, red, green, blue,
// yellow and transparent, #rgb, #rgba, #rrggbb, #rrggbbaa (case-insensitive) and
// rgb()/rgba() with decimal channels 0 to 255 and an optional alpha 0 to 1.
// The resulting alpha is multiplied by `alpha_multiplier`.
// Throws EngineError "Native text color is not supported: <text>" for anything else.
Rgba parse_color(const std::string& text, float alpha_multiplier = 1.0f);

}  // namespace vantrel
