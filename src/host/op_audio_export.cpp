// "audio": one block of mixed samples; "export": the whole timeline into a file.
#include "host/host_state.h"

#include "export/export_file.h"
#include "platform/errors.h"
#include "platform/json_access.h"
#include "render/render_core.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>

namespace vantrel {

using nlohmann::json;

namespace {

// A 32-bit member: the 64-bit reading, then the JSON library's range rule for int.
int required_int32(const json& request, const char* key) {
    const std::int64_t v = required_int64(request, key);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return v < 0 ? -1 : std::numeric_limits<int>::max();  // outside 0..96000 either way
    }
    return static_cast<int>(v);
}

}  // namespace

json op_audio(HostState& state, const json& request, Payload& payload) {
    const std::int64_t sample = required_int64(request, "sample");
    const int count = required_int32(request, "count");
    const std::vector<float> block = state.core->audio(sample, count);
    payload.resize(block.size() * sizeof(float));
    if (!block.empty()) std::memcpy(payload.data(), block.data(), payload.size());  // little-endian host
    return json{{"channels", 2}, {"count", count}, {"rate", 48000}, {"sample", sample}};
}

json op_export(HostState& state, const json& request, const ProgressCallback& progress) {
    const std::string path = request.at("path").get<std::string>();
    const std::string codec = request.value("codec", std::string("mpeg4"));
    const std::int64_t bitrate = member_int64(request, "bitrate", 4000000);
    RenderCore& core = *state.core;
    export_file(core, path, codec, static_cast<long long>(bitrate), progress);
    return json{{"codec", codec},
                {"frames", core.timeline.duration},
                {"path", path},
                {"samples", core.timeline.timebase.sample_boundary(core.timeline.duration)}};
}

}  // namespace vantrel
