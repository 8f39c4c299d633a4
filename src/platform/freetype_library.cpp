/*
 * Owns the one FreeType library and the mutex that guards creating and destroying faces. Both are
 * function-local statics, so the first call creates them, even with several threads. If the
 * library fails to start, the exception leaves it unset and a later call tries again.
 */
#include "platform/freetype_library.h"

#include <stdexcept>

namespace vantrel::platform {

FT_Library freetype_library() {
    // Created once and kept for the life of the process.
    static FT_Library library = [] {
        FT_Library created = nullptr;
        if (FT_Init_FreeType(&created) != 0) throw std::runtime_error("FreeType could not be initialized");
        return created;
    }();
    return library;
}

std::mutex& freetype_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Takes the mutex itself, and it is not recursive, so a FreeTypeFace must not be released by code
// that already holds it.
void FreeTypeFaceDeleter::operator()(FT_Face face) const {
    std::lock_guard<std::mutex> lock(freetype_mutex());
    FT_Done_Face(face);
}

FreeTypeFace open_face(const char* path, long index) {
    FT_Library library = freetype_library();
    std::lock_guard<std::mutex> lock(freetype_mutex());
    FT_Face face = nullptr;
    if (FT_New_Face(library, path, index, &face) != 0) return nullptr;
    return FreeTypeFace(face);
}

FreeTypeFace open_memory_face(const std::uint8_t* data, std::size_t size, long index) {
    FT_Library library = freetype_library();
    std::lock_guard<std::mutex> lock(freetype_mutex());
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, data, static_cast<FT_Long>(size), index, &face) != 0) return nullptr;
    return FreeTypeFace(face);
}

}  // namespace vantrel::platform
