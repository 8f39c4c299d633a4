// "audio": one block of mixed samples; "export": the whole timeline into a file.
#include "host/host_state.h"

#include "core/errors.h"
#include "core/json_read.h"
#include "export/export_file.h"
#include "host/interruption.h"
#include "render/render_core.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>

namespace vantrel {

using nlohmann::json;

namespace {

// "count" is a 32-bit member read like every integer member; a value beyond the 32-bit
// range is a count outside 0 to 96000 as well, so it becomes one the mixer refuses.
int required_count(const json& request, const char* key) {
    const std::int64_t v = required_int64(request, key);
    if (v < 0) return -1;
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

}  // namespace

json op_audio(HostState& state, const json& request, Payload& payload) {
    const std::int64_t sample = required_int64(request, "sample");
    const int count = required_count(request, "count");
    const std::vector<float> block = state.core->audio(sample, count);
    payload.resize(block.size() * sizeof(float));
    if (!block.empty()) std::memcpy(payload.data(), block.data(), payload.size());  // little-endian host
    return json{{"channels", 2}, {"count", count}, {"rate", 48000}, {"sample", sample}};
}

json op_export(HostState& state, const json& request, const ProgressCallback& progress) {
    const std::string path = request.at("path").get<std::string>();
    const std::string codec = request.value("codec", std::string("mpeg4"));
    const std::int64_t bitrate = member_int64(request, "bitrate", 4000000);
    // Optional encoder choices; a request without them exports as before.
    ExportOptions options;
    if (request.contains("audioCodec")) options.audio_codec = request.at("audioCodec").get<std::string>();
    if (request.contains("audioBitrate")) {
        options.audio_bitrate = member_int64(request, "audioBitrate", 0);
        if (options.audio_bitrate < 8000 || options.audio_bitrate > 2000000) {
            throw EngineError("export audio bitrate outside 8-2000 kbps");
        }
    }
    if (request.contains("crf")) {
        const double crf = request.at("crf").get<double>();
        if (!(crf >= 0 && crf <= 63)) throw EngineError("export crf outside 0-63");
        options.crf = crf;
    }
    if (request.contains("preset")) options.preset = request.at("preset").get<std::string>();
    if (request.contains("pixFmt")) options.pixel_format = request.at("pixFmt").get<std::string>();
    RenderCore& core = *state.core;
    export_file(core, path, codec, static_cast<long long>(bitrate), progress, options, &stop_flag());
    return json{{"codec", codec},
                {"frames", core.timeline.duration},
                {"path", path},
                {"samples", core.timeline.timebase.sample_boundary(core.timeline.duration)}};
}

}  // namespace vantrel
