#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

namespace vantrel {

struct Image;
struct CaptionSample;
struct TextArea;
struct TextParams;

// Lays out and rasterizes the typed text object of text and title clips.
//
// Rasters are straight-alpha RGBA `Image`s at least as large as the output frame, with
// the text block centred and tight content bounds. Up to 32 rasters (32 MiB of pixels)
// are cached, keyed by the output size, the drawn text, its style and area and the caption
// state, so an unchanged clip costs one lookup. Thread-safe: one raster is made at a time.
class TextRenderer {
public:
    // `fonts` is the "fonts" value of the load request (an array of {"family", "data"}
    // objects with base64 font files). When `enabled` is false nothing is validated and
    // every render fails; when true the custom fonts are registered, and their failures
    // propagate as EngineError.
    TextRenderer(const nlohmann::json& fonts, bool enabled);
    ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    // The raster of a clip's typed "text" object for a `width` x `height` output, drawn
    // with the caption state `sample`; a caption clip's `area` (when not null) takes the
    // place of the object's own. Returns a shared immutable image; a repeat of the same
    // text, style, area, size and caption state returns the same object while it stays
    // cached. Throws EngineError with the message the front end sees, or the failure of a
    // member the drawing reads (TextParams).
    std::shared_ptr<const Image> render(const TextParams& text, const TextArea* area, int width, int height,
                                        const CaptionSample& sample);

    // The same for a "text" object given as JSON, typed first (tests and tools).
    std::shared_ptr<const Image> render(const nlohmann::json& text, int width, int height,
                                        const CaptionSample& sample);

    // Pixel bytes held by the raster cache (0 when disabled).
    std::uint64_t bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
