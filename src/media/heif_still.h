#pragma once

#include "media/ffmpeg_ptr.h"

#include <string>

namespace vantrel::media {

// Whether `path` names a regular file that libheif recognises as a HEIF image (HEIC photos),
// which FFmpeg cannot read.
bool is_heif_file(const std::string& path);

// The file's primary image, turned and mirrored as its transformations (irot, imir) say, as an
// RGB24 or RGBA frame, or RGB48 / RGBA64 for more than 8 bits. Throws
// "decode HEIF image: <libheif's message>".
FramePtr decode_heif(const std::string& path);

}  // namespace vantrel::media
