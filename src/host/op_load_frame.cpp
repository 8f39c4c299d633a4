// "load" and "frame". Placeholder until the render core lands.
#include "host/host_state.h"
#include "platform/errors.h"

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

json op_load(HostState&, const json& request) {
    (void)request.at("document");
    throw EngineError("timeline loading is not available in this build yet");
}

json op_frame(HostState&, const json&, Payload&) {
    throw EngineError("frame rendering is not available in this build yet");
}

}  // namespace vantrel
