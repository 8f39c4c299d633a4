#pragma once

// The faces a text renderer has opened: families by requested name, opened font files, faces
// at pixel sizes, and the fallback faces found for characters and clusters the chosen face
// lacks. Not thread-safe: the renderer uses it under its own lock.

#include "platform/font_file.h"
#include "platform/text_shaper.h"
#include "text/font_choice.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

class FontCache {
public:
    // The custom families go here before the first lookup.
    std::map<std::string, FontFaces>& families() { return families_; }

    // The faces for a requested family: a custom family by its exact name, else the installed
    // family resolved for it (cached per name, also when none is found). Throws EngineError
    // "Native text contains invalid UTF-8" for a name that is not UTF-8.
    const FontFaces& family_faces(const std::string& name);

    // The opened face (nullptr when it cannot be opened; remembered either way).
    platform::FontFile* file_for(const platform::FaceDescriptor& face);
    // The face at a pixel size.
    platform::ScaledFont* scaled_font(platform::FontFile* file, double size);
    // Drops the faces at sizes once more than a few dozen are held (before a new layout).
    void trim_sizes();

    // Where characters that the chosen face lacks come from, at one size.
    class Fallbacks : public platform::FallbackFonts {
    public:
        Fallbacks(FontCache& cache, double size, std::string family)
            : cache_(cache), size_(size), family_(std::move(family)) {}
        platform::ScaledFont* fallback(char32_t cp, bool prefer_color) override;
        platform::ScaledFont* fallback_cluster(std::u32string_view cluster) override;

    private:
        FontCache& cache_;
        double size_;
        std::string family_;
    };

private:
    platform::FontFile* find_fallback(char32_t cp, bool prefer_color, const std::string& family);
    platform::FontFile* find_cluster_fallback(std::u32string_view cluster, const std::string& family);
    void remember_fallback(platform::FontFile* file);

    std::map<std::string, FontFaces> families_;
    // Opened faces by descriptor key, then faces at sizes (which must go first).
    std::map<std::string, std::unique_ptr<platform::FontFile>> files_;
    std::map<std::pair<platform::FontFile*, double>, std::unique_ptr<platform::ScaledFont>> scaled_;
    std::map<std::pair<char32_t, bool>, platform::FontFile*> fallback_for_;
    std::map<std::u32string, platform::FontFile*> cluster_fallback_for_;
    std::vector<platform::FontFile*> fallback_files_;
};

}  // namespace vantrel
