#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

// Every failure the front end sees: the message is the answer's "error" text.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<message>: <clip id>", the form of every failure about one clip.
inline EngineError clip_error(const std::string& message, const std::string& clip_id) {
    return EngineError(message + ": " + clip_id);
}

// Messages raised from more than one place. The front end matches on these texts, so each
// is written once here.
namespace phrase {
inline constexpr const char* kSampleClockRange = "timeline frame exceeds the sample clock range";
inline constexpr const char* kThreadStart = "thread constructor failed";
inline constexpr const char* kFrameOutsideTimeline = "frame outside timeline";
}  // namespace phrase

}  // namespace vantrel
