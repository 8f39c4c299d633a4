#pragma once

// The process-wide FreeType library. Creating and destroying faces touches the library's
// own lists, so those calls go through freetype_mutex(); everything else about one face
// is done by the single thread that uses it.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>

namespace vantrel::platform {

FT_Library freetype_library();
std::mutex& freetype_mutex();

}  // namespace vantrel::platform
