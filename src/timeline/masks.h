#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

// Checks a whole mask stack (a clip's "masks", or a stack arriving in a live-edit draft)
// before anything is drawn with it. Throws the first problem found ("invalid mask stack",
// "invalid mask identity", "invalid mask shape", "invalid mask geometry", "invalid mask
// keyframes", "invalid mask keyframe property", "invalid mask keyframe easing", "invalid
// mask easing range", "invalid mask inversion", "invalid polygon mask", "invalid polygon
// point") or the JSON library's own errors. The messages carry no clip id.
void validate_masks(const nlohmann::json& masks);

}  // namespace vantrel
