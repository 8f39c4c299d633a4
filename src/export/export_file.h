#pragma once

#include <atomic>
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
// the failing step's message; the core stays usable.
// The file is written beside `path` and renamed over it once complete: a failed or stopped
// export leaves whatever was at `path` untouched. Muxers that write files of their own (image
// sequences) write them directly. A destination that the timeline reads, or that is not a
// regular file or a new name, is refused before anything is opened ("open export: ...").
// When `stop` is given and becomes true, the export ends before the next frame with
// "export stopped".
void export_file(RenderCore& core, const std::string& path, const std::string& codec, long long bitrate,
                 const std::function<void(int)>& progress, const std::atomic<bool>* stop = nullptr);

// Sets the allocator up for frame-sized buffers (kept in the heap, trimmed only above 48 MiB
// of free space). Called by every export; processes that render call it at start.
void keep_frame_buffers_in_heap();

// The threads that draw and convert frames while others are fetched and encoded (benchmarks
// and tests use it): 0 makes each export take one frame at a time on the calling thread, a
// negative number restores the automatic choice (one, or two with four processors or more).
// The files written are the same whatever the choice.
void set_export_workers(int workers);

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
                 const std::function<void(int)>& progress, const ExportOptions& options,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace vantrel
