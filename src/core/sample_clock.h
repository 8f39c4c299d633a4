#pragma once

#include <cstdint>

namespace vantrel {

// Every sound position is an integer sample on this clock; frames map onto it through the
// timebase.
inline constexpr std::int64_t kSampleRate = 48000;

}  // namespace vantrel
