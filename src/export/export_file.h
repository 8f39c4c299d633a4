#pragma once

#include <functional>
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

}  // namespace vantrel
