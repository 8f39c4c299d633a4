/*
 * Turns FFmpeg's negative return codes into EngineError, so that a call can be wrapped in
 * ffmpeg_check and its non-negative result used directly.
 */
#include "media/ffmpeg_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace vantrel {

std::string ffmpeg_error_text(const std::string& step, int code) {
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof buffer);
    return step + ": " + buffer;
}

int ffmpeg_check(int code, const char* step) {
    if (code < 0) throw EngineError(ffmpeg_error_text(step, code));
    return code;
}

}  // namespace vantrel
