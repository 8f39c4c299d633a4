#include "platform/freetype_library.h"

#include <stdexcept>

namespace vantrel::platform {

FT_Library freetype_library() {
    // Created once and kept for the life of the process: faces may be released late.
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

}  // namespace vantrel::platform
