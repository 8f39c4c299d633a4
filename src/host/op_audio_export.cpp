// "audio" and "export". Placeholder until audio mixing and export land.
#include "host/host_state.h"
#include "platform/errors.h"

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

json op_audio(HostState&, const json&, Payload&) {
    throw EngineError("audio rendering is not available in this build yet");
}

json op_export(HostState&, const json&, const ProgressCallback&) {
    throw EngineError("export is not available in this build yet");
}

}  // namespace vantrel
