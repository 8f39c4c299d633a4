#include "host/engine_info.h"

#include "host/host_state.h"
#include "timeline/timebase.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace vantrel {

using nlohmann::json;

// Additions to the report: the version of the request protocol (raised only when a front end
// written for an earlier one could break), the operations the request loop answers and the
// clip kinds a document may use.
constexpr int kProtocolVersion = 1;
constexpr const char* kOperations[] = {"info",  "load",  "frame",          "audio",          "export",
                                       "play",  "pause", "playback_state", "playback_frame", "close"};
constexpr const char* kClipKinds[] = {"video", "image", "gif", "text", "title", "audio"};

json engine_info() {
    json decoders = json::array();
    json encoders = json::array();
    // Encoder name to its media type ("video", "audio", "subtitle", ...), so a front end can
    // offer only video encoders for "export".
    json encoder_types = json::object();
    json demuxers = json::array();
    json muxers = json::array();
    void* cursor = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&cursor)) {
        if (av_codec_is_decoder(codec)) decoders.push_back(codec->name);
        if (av_codec_is_encoder(codec)) {
            encoders.push_back(codec->name);
            const char* type = av_get_media_type_string(codec->type);
            encoder_types[codec->name] = type ? type : "unknown";
        }
    }
    cursor = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&cursor)) demuxers.push_back(format->name);
    cursor = nullptr;
    while (const AVOutputFormat* format = av_muxer_iterate(&cursor)) muxers.push_back(format->name);

    json info;
    info["audioRate"] = kSampleRate;
    info["clipKinds"] = kClipKinds;
    info["clock"] = "integer-timeline-frames/48000Hz";
    info["configuration"] = avcodec_configuration();
    info["decoders"] = std::move(decoders);
    info["demuxers"] = std::move(demuxers);
    info["encoderTypes"] = std::move(encoder_types);
    info["encoders"] = std::move(encoders);
    info["engine"] = "vantrel-cpp";
    info["ffmpeg"] = av_version_info();
    info["license"] = avcodec_license();
    info["muxers"] = std::move(muxers);
    info["operations"] = kOperations;
    info["protocol"] = kProtocolVersion;
    info["version"] = "0.1.0";
    return info;
}

json op_info() { return engine_info(); }

}  // namespace vantrel
