#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vantrel {

// One planned transition at a cut between an outgoing and an incoming clip, covering the
// timeline frames [start, end). Clip indices refer to the timeline's clip list in drawing
// order; -1 when no clip ends (outgoing) or starts (incoming) at the cut.
struct TransitionSpan {
    std::int32_t outgoing = -1;
    std::int32_t incoming = -1;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t cut = 0;
    std::string kind;
    nlohmann::json params = nlohmann::json::object();

    friend bool operator==(const TransitionSpan&, const TransitionSpan&) = default;
};

}  // namespace vantrel
