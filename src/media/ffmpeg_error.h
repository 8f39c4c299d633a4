#pragma once

#include "core/errors.h"

#include <string>

namespace vantrel {

// "<step>: <av_strerror text>", the form of every FFmpeg failure.
std::string ffmpeg_error_text(const std::string& step, int code);

// Throws EngineError(ffmpeg_error_text(step, code)) when code is negative; returns code.
int ffmpeg_check(int code, const char* step);

}  // namespace vantrel
