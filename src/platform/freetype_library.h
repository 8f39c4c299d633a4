#pragma once

// The process-wide FreeType library. Creating and destroying faces touches the library's
// own lists, so those calls are serialized here; everything else about one face is done
// by the single thread that uses it.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vantrel::platform {

FT_Library freetype_library();
std::mutex& freetype_mutex();

struct FreeTypeFaceDeleter {
    void operator()(FT_Face face) const;
};
using FreeTypeFace = std::unique_ptr<FT_FaceRec, FreeTypeFaceDeleter>;

// nullptr when FreeType cannot open the face. Memory faces read `data` for their whole
// life: it must outlive them.
FreeTypeFace open_face(const char* path, long index);
FreeTypeFace open_memory_face(const std::uint8_t* data, std::size_t size, long index);

}  // namespace vantrel::platform
