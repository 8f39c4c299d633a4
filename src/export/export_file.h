#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vantrel {

class RenderCore;

// Encodes the whole timeline of `core` into `path` (container chosen from the file name),
// one video and one audio stream: `codec` names the video encoder ("ffv1": BGRA with
// 32-bit float PCM; any other: YUV 4:2:0 with AAC), `bitrate` is in bits per second.
// `progress` (may be empty) gets 0 before the first frame, then trunc(99 * i / frames)
// after encoded frame i whenever the value changes; never 100. Throws EngineError with
// the failing step's message; the file keeps what was written and the core stays usable.
void export_file(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
                 const std::function<void(int)>& progress);

// Encoder choices beyond the video codec and bit rate; each unset member keeps the usual choice.
struct ExportOptions {
    std::string audio_codec;       // audio encoder name; empty: PCM float with "ffv1", AAC otherwise
    long long audio_bitrate = 0;   // bits per second; 0: 192000
    std::optional<double> crf;     // constant quality (the encoder's "crf"); the bit rate is then not set
    std::string preset;            // the encoder's "preset"
    std::string pixel_format;      // the video encoder's pixel format; empty: BGRA with "ffv1", YUV 4:2:0 otherwise
};

// As above, with the choices of `options`. Further failures: "requested audio encoder is not
// in this FFmpeg build", "requested pixel format is not supported by the encoder", "requested
// encoder has no crf option", "requested encoder has no preset option".
void export_file(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
                 const std::function<void(int)>& progress, const ExportOptions& options);

}  // namespace vantrel
