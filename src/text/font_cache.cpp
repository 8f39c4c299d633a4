/*
 * Looks up fonts through layers of caches: family name to faces, face descriptor to opened file,
 * and file plus size to scaled font. Fallbacks adds a layer that maps a character or cluster to a
 * file, filled by find_fallback and find_cluster_fallback and then scaled to its own size. The raw
 * pointers handed out belong to the maps here; those to scaled fonts last until trim_sizes empties
 * its map.
 */
#include "text/font_cache.h"

#include "core/errors.h"
#include "core/utf.h"
#include "platform/font_catalog.h"

#include <algorithm>

namespace vantrel {

namespace {

constexpr std::size_t kScaledFontLimit = 64;

// The conversion is run just for its exception; errors other than EngineError pass through.
bool valid_utf8(const std::string& s) {
    try {
        (void)utf8_to_utf16(s);
        return true;
    } catch (const EngineError&) {
        return false;
    }
}

}  // namespace

// A std::map keeps its elements in place, so the returned reference survives later insertions.
const FontFaces& FontCache::family_faces(const std::string& name) {
    auto found = families_.find(name);
    if (found != families_.end()) return found->second;
    if (!valid_utf8(name)) throw EngineError("Native text contains invalid UTF-8");
    FontFaces resolved;
    resolved.family = name;
    resolved.faces = resolve_installed_family(name);
    return families_.emplace(name, std::move(resolved)).first->second;
}

platform::FontFile* FontCache::file_for(const platform::FaceDescriptor& face) {
    const std::string key = face.key();
    auto found = files_.find(key);
    if (found != files_.end()) return found->second.get();
    auto opened = platform::FontFile::open(face);
    return files_.emplace(key, std::move(opened)).first->second.get();
}

// `file` must not be null, since it is dereferenced on a miss. Sizes match as exact doubles, so
// 12.0 and 12.01 are separate entries.
platform::ScaledFont* FontCache::scaled_font(platform::FontFile* file, double size) {
    auto& slot = scaled_[{file, size}];
    if (!slot) slot = std::make_unique<platform::ScaledFont>(*file, size);
    return slot.get();
}

// This invalidates each pointer scaled_font has returned, so it must not run while a layout still
// uses them. A map of 64 is kept and one of 65 is emptied whole; the opened files stay, so
// rebuilding needs no reopening.
void FontCache::trim_sizes() {
    if (scaled_.size() > kScaledFontLimit) scaled_.clear();
}

void FontCache::remember_fallback(platform::FontFile* file) {
    if (std::find(fallback_files_.begin(), fallback_files_.end(), file) == fallback_files_.end()) {
        fallback_files_.push_back(file);
    }
}

platform::FontFile* FontCache::find_fallback(char32_t cp, bool prefer_color, const std::string& family) {
    // Faces already used as fallbacks first (one fontconfig query per script, not per character).
    for (platform::FontFile* file : fallback_files_) {
        if (file->color() == prefer_color && file->has_char(cp)) return file;
    }
    auto face = platform::fallback_face(cp, family, prefer_color);
    if (!face) return nullptr;
    platform::FontFile* file = file_for(*face);
    // The proposed face is checked against the opened file, so a face that lacks the character is
    // neither returned nor remembered.
    if (file == nullptr || !file->has_char(cp)) return nullptr;
    remember_fallback(file);
    return file;
}

// A face for a base character and its marks together: faces already in use first.
platform::FontFile* FontCache::find_cluster_fallback(std::u32string_view cluster, const std::string& family) {
    // Colour faces are passed over in this scan, and a face must cover the whole cluster, not just
    // its base character.
    for (platform::FontFile* file : fallback_files_) {
        if (!file->color() && platform::covers_cluster(*file, cluster)) return file;
    }
    auto face = platform::fallback_face(cluster, family);
    if (!face) return nullptr;
    platform::FontFile* file = file_for(*face);
    if (file == nullptr || !platform::covers_cluster(*file, cluster)) return nullptr;
    remember_fallback(file);
    return file;
}

platform::ScaledFont* FontCache::Fallbacks::fallback(char32_t cp, bool prefer_color) {
    // The size is not part of the key because the cached value is a file: one search serves all
    // sizes. A null result is stored too, so a character without a fallback is not searched for
    // again.
    const auto key = std::make_pair(cp, prefer_color);
    auto found = cache_.fallback_for_.find(key);
    platform::FontFile* file = nullptr;
    if (found != cache_.fallback_for_.end()) {
        file = found->second;
    } else {
        file = cache_.find_fallback(cp, prefer_color, family_);
        cache_.fallback_for_.emplace(key, file);
    }
    return file == nullptr ? nullptr : cache_.scaled_font(file, size_);
}

platform::ScaledFont* FontCache::Fallbacks::fallback_cluster(std::u32string_view cluster) {
    // The map needs a key that owns its characters, as the view may not outlive the call.
    std::u32string key(cluster);
    auto found = cache_.cluster_fallback_for_.find(key);
    platform::FontFile* file = nullptr;
    if (found != cache_.cluster_fallback_for_.end()) {
        file = found->second;
    } else {
        file = cache_.find_cluster_fallback(cluster, family_);
        cache_.cluster_fallback_for_.emplace(std::move(key), file);
    }
    return file == nullptr ? nullptr : cache_.scaled_font(file, size_);
}

}  // namespace vantrel
