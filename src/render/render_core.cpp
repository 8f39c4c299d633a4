// The frame pipeline: canvas, clips in drawing order, transitions, global look, alpha output.
#include "render/render_core.h"

#include "color/color_look.h"
#include "core/errors.h"
#include "core/json_read.h"
#include "core/parallel_rows.h"
#include "core/pixel.h"
#include "media/stage_times.h"
#include "motion/caption_animation.h"
#include "motion/clip_animations.h"
#include "render/caption_safe_area.h"
#include "render/composite_layer.h"
#include "render/cutout.h"
#include "render/drafts.h"
#include "render/yuv_convert.h"
#include "transitions/blend_transition.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr std::size_t kPoolBytes = 67108864;  // 64 MiB of decoded pictures

bool is_text_kind(const std::string& kind) { return kind == "text" || kind == "title"; }

bool has_text_clips(const Timeline& timeline) {
    for (const TimelineClip& record : timeline.clips) {
        if (is_text_kind(record.clip.value("kind", std::string("video")))) return true;
    }
    return false;
}

bool span_contains(const TransitionSpan& span, std::int64_t f) { return span.start <= f && f < span.end; }

// Mirrors every row; known bounds are mirrored with the pixels.
void flip_horizontally(Image& image) {
    const int w = image.width;
    for (int y = 0; y < image.height; ++y) {
        std::uint32_t* row = reinterpret_cast<std::uint32_t*>(image.row(y));
        std::reverse(row, row + w);
    }
    if (image.has_bounds()) {
        const std::int32_t left = image.bounds.left;
        image.bounds.left = w - image.bounds.right;
        image.bounds.right = w - left;
    }
}

// Colour back to straight form: c * 255 / a, rounded, for partly transparent pixels.
void unpremultiply(Image& image) {
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    parallel_rows(0, image.height, [&](int first, int last) {
        std::uint8_t* p = image.row(first);
        const std::size_t n = row_bytes * static_cast<std::size_t>(last - first);
        for (std::size_t i = 0; i < n; i += 4) {
            const unsigned a = p[i + 3];
            if (a == 255) continue;
            if (a == 0) {
                p[i] = p[i + 1] = p[i + 2] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c) p[i + c] = unpremultiply_channel(p[i + c], a);
        }
    });
}

// A w x h canvas of transparent black (every byte 0) or opaque black, drawn in `storage`
// (left as it is without `fill`). Bounds unknown, not marked opaque, as Image(w, h).
Image blank_canvas(int w, int h, bool opaque_black, std::vector<std::uint8_t> storage, bool fill) {
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    storage.reserve(size + Image::kTailPadding);
    storage.resize(size);
    Image canvas;
    canvas.width = w;
    canvas.height = h;
    canvas.pixels = std::move(storage);
    if (!fill) return canvas;
    std::uint32_t value = 0;
    if (opaque_black) {
        const std::uint8_t bytes[4] = {0, 0, 0, 255};
        std::memcpy(&value, bytes, 4);
    }
    const std::size_t row_pixels = static_cast<std::size_t>(w);
    // Whole pixels, one vectorised pass split over the rows.
    parallel_rows(0, h, [&](int first, int last) {
        std::uint8_t* p = canvas.row(first);
        const std::size_t n = row_pixels * static_cast<std::size_t>(last - first);
        for (std::size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &value, 4);
    });
    return canvas;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GPU compositor: not available on this platform.

struct GpuCompositor::Impl {};

GpuCompositor::GpuCompositor(int, int) {
    throw EngineError("GPU compositing is not available on this platform");
}
GpuCompositor::~GpuCompositor() = default;
void GpuCompositor::begin() {}
void GpuCompositor::draw_rgba(const std::uint8_t*, int, int, int, const GpuDraw&, const json&, bool) {}
void GpuCompositor::draw_nv12(const std::uint8_t*, const std::uint8_t*, int, int, int, int, const GpuDraw&,
                              const json&) {}
std::vector<std::uint8_t> GpuCompositor::finish_nv12() { return {}; }

bool gpu_can_compose(const Timeline& timeline) {
    if (!timeline.spans.empty() || !timeline.global_look.is_identity()) return false;
    for (const TimelineClip& record : timeline.clips) {
        if (record.in_span >= 0 || record.out_span >= 0 || !record.cutout_times.empty()) return false;
        const ColorLook& look = record.look;
        const ColorGrade& grade = look.grade();
        if (grade.temperature() != 0 || grade.tint() != 0 || grade.hue() != 0 || grade.highlights() != 0 ||
            grade.shadows() != 0 || grade.lift() != 0) {
            return false;
        }
        if (grade.lut() && grade.lut_strength() > 0) return false;
        if (!look.filter_grade().is_identity() || look.filter_strength() != 0 || look.bypass()) return false;
        const json& clip = record.clip;
        if (is_text_kind(clip.value("kind", std::string("video")))) return false;
        const json metadata = clip.value("metadata", json::object());
        if (metadata.contains("caption") && metadata["caption"] == true) return false;
        if (clip.value("flipped", false)) return false;
        const json masks = clip.value("masks", json::array());
        if (masks.size() > 8) return false;
        for (const json& mask : masks) {
            if (!mask.is_object()) return false;
            const std::string shape = mask.value("shape", std::string("rectangle"));
            if ((shape != "rectangle" && shape != "ellipse") || mask.contains("keyframes")) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

RenderCore::RenderCore(Timeline loaded, int width_, int height_, std::size_t sessions, const json& fonts,
                       const std::string& renderer)
    : timeline(std::move(loaded)),
      width(width_),
      height(height_),
      pool(sessions, kPoolBytes),
      text_renderer(fonts, has_text_clips(timeline)) {
    if (width < 2 || width > 8192 || height < 2 || height > 8192 ||
        static_cast<std::int64_t>(width) * height > 33554432) {
        throw EngineError("invalid render dimensions");
    }
    if (sessions < 1 || sessions > 8) throw EngineError("native decoder session limit must be between 1 and 8");
    if (renderer != "cpu" && renderer != "gpu") throw EngineError("renderer must be \"cpu\" or \"gpu\"");
    timeline.require_supported();
    pool.share_idle_decoders(true);  // a document loaded again finds its decoders open
    if (renderer == "gpu" && gpu_can_compose(timeline)) {
        try {
            gpu = std::make_unique<GpuCompositor>(width, height);
        } catch (const std::exception&) {
            gpu.reset();
        }
    }
}

RenderCore::~RenderCore() = default;

namespace {

// The row bands a conversion reported of the pictures it made, from the band threads.
struct ReportedBands {
    std::mutex mutex;
    const Image* picture = nullptr;
    bool usable = true;  // one picture, made band by band
    int rows = 0;
    std::vector<int> edges;  // inner band edges

    // Notes a band (or a whole picture, y0 < 0) of `picture`; `used` tells whether the band
    // was taken.
    void note(const Image& picture_made, int y0, int y1, int height, bool used) {
        std::lock_guard lock(mutex);
        if (!used || (picture && picture != &picture_made)) usable = false;
        picture = &picture_made;
        if (used) {
            rows += y1 - y0;
            if (y1 < height) edges.push_back(y1);
        }
    }
    // Whether `made` is the one picture reported and every one of its rows was.
    bool whole(const Image* made, int height) const { return usable && made && picture == made && rows == height; }
    // Whether the first step of `inputs` is a layer (no transition) whose picture was reported whole.
    bool whole_first(const FrameInputs& inputs, int height) const {
        return !inputs.steps.empty() && inputs.steps.front().span < 0 &&
               whole(inputs.steps.front().layer.picture.get(), height);
    }
};

// Copies rows [y0, y1) of a picture of the canvas's size into the canvas.
void copy_rows(Image& canvas, const Image& picture, int y0, int y1) {
    const std::size_t row_bytes = static_cast<std::size_t>(canvas.width) * 4;
    std::memcpy(canvas.pixels.data() + row_bytes * y0, picture.pixels.data() + row_bytes * y0, row_bytes * (y1 - y0));
}

}  // namespace

Image RenderCore::frame(std::int64_t f, const json& drafts, std::vector<std::uint8_t> storage) {
    // The first clip's picture, when converted in row bands, is copied into the canvas band by
    // band while each band is fresh in its thread's cache: if it turns out to be a whole copy
    // under the frame's other layers, drawing it again is left out.
    Image canvas = blank_canvas(width, height, false, std::move(storage), false);
    ReportedBands bands;
    const PictureRows rows_done = [&](const Image& picture, int y0, int y1) {
        const bool used = y0 >= 0 && picture.width == width && picture.height == height;
        if (used) copy_rows(canvas, picture, y0, y1);
        bands.note(picture, y0, y1, height, used);
    };
    FrameInputs inputs = fetch(f, drafts, &rows_done);
    inputs.first_drawn = bands.whole_first(inputs, height) && covers_canvas(inputs.steps.front().layer);
    compose(inputs, canvas);
    return canvas;
}

FrameInputs RenderCore::fetch(std::int64_t f, const json& drafts) { return fetch(f, drafts, nullptr); }

FrameInputs RenderCore::fetch(std::int64_t f, const json& drafts, const PictureRows* rows_done) {
    return fetch(f, drafts, rows_done, false);
}

FrameInputs RenderCore::fetch(std::int64_t f, const json& drafts, const PictureRows* rows_done, bool unmade) {
    if (f < 0 || f >= timeline.duration) throw EngineError(phrase::kFrameOutsideTimeline);
    if (!drafts.is_array() || drafts.size() > 16) throw EngineError("invalid native visual drafts");
    StageTimes& times = stage_times();
    times.frames.fetch_add(1, std::memory_order_relaxed);
    StageTimer timer(times.frame_us);

    validate_drafts(drafts, timeline);

    FrameInputs inputs;
    inputs.frame = f;
    inputs.alpha = alpha;
    std::vector<char> drawn(timeline.spans.size(), 0);
    // Only the clips that can draw on this frame, in drawing order.
    std::vector<std::int32_t> candidates;
    timeline.clips_at(f, candidates);
    // Only a lone clip under no look can be the whole frame as it is.
    unmade = unmade && candidates.size() == 1 && timeline.global_look.is_identity() && !has_global_drafts(drafts);
    for (const std::int32_t i : candidates) {
        const TimelineClip& record = timeline.clips[static_cast<std::size_t>(i)];
        int span_index = -1;
        if (record.in_span >= 0 && span_contains(timeline.spans[static_cast<std::size_t>(record.in_span)], f)) {
            span_index = record.in_span;
        } else if (record.out_span >= 0 &&
                   span_contains(timeline.spans[static_cast<std::size_t>(record.out_span)], f)) {
            span_index = record.out_span;
        }
        if (span_index >= 0) {
            if (drawn[static_cast<std::size_t>(span_index)]) continue;
            drawn[static_cast<std::size_t>(span_index)] = 1;
            const TransitionSpan& span = timeline.spans[static_cast<std::size_t>(span_index)];
            FrameStep& step = inputs.steps.emplace_back();
            step.span = span_index;
            step.layer = fetch_clip(span.outgoing, true, f, drafts);
            if (step.layer.error) return inputs;
            step.incoming = fetch_clip(span.incoming, true, f, drafts);
            if (step.incoming.error) return inputs;
            continue;
        }
        if (record.start <= f && f - record.start < record.duration) {
            FrameStep& step = inputs.steps.emplace_back();
            step.layer = fetch_clip(i, false, f, drafts, i == candidates.front() ? rows_done : nullptr, unmade);
            if (step.layer.error) return inputs;
        }
    }

    try {
        if (has_global_drafts(drafts)) inputs.global_look.emplace(global_draft_look(timeline.global_look_json, drafts));
    } catch (...) {
        inputs.error = std::current_exception();
    }
    return inputs;
}

void RenderCore::compose(const FrameInputs& inputs, Image& canvas) const {
    Scratch scratch;
    compose(inputs, canvas, scratch);
}

std::shared_ptr<const Image> RenderCore::passthrough(const FrameInputs& inputs) const {
    if (inputs.steps.size() != 1 || inputs.error || inputs.global_look || !timeline.global_look.is_identity()) return nullptr;
    const FrameStep& step = inputs.steps.front();
    if (step.span >= 0 || !covers_canvas(step.layer)) return nullptr;
    // The copy writes the picture's pixels with alpha 255, which every one of them has already;
    // straight alpha leaves opaque pixels as they are.
    return step.layer.picture;
}

const DecodedPicture* RenderCore::passthrough_decoded(const FrameInputs& inputs) const {
    return passthrough(inputs) ? inputs.steps.front().layer.decoded.get() : nullptr;
}

void RenderCore::compose(const FrameInputs& inputs, Image& canvas, Scratch& scratch) const {
    StageTimer timer(stage_times().frame_us);
    // Drawn in the canvas's own buffer, whatever its size was. A first layer copied over every
    // pixel leaves nothing of the blank canvas to see.
    const bool covered = !inputs.steps.empty() && inputs.steps.front().span < 0 && covers_canvas(inputs.steps.front().layer);
    canvas = blank_canvas(width, height, !inputs.alpha, std::move(canvas.pixels), !covered);

    for (const FrameStep& step : inputs.steps) {
        if (step.span < 0) {
            if (inputs.first_drawn && &step == &inputs.steps.front()) continue;
            draw_layer(step.layer, canvas);
            continue;
        }
        const TransitionSpan& span = timeline.spans[static_cast<std::size_t>(step.span)];
        // Each input on a transparent canvas of its own, drawn in the scratch buffers.
        Image& outgoing = scratch.outgoing;
        Image& incoming = scratch.incoming;
        outgoing = blank_canvas(width, height, false, std::move(outgoing.pixels), !covers_canvas(step.layer));
        draw_layer(step.layer, outgoing);
        incoming = blank_canvas(width, height, false, std::move(incoming.pixels), !covers_canvas(step.incoming));
        draw_layer(step.incoming, incoming);
        blend_transition(canvas, outgoing, incoming, span, inputs.frame);
    }
    if (inputs.error) std::rethrow_exception(inputs.error);

    if (inputs.global_look) {
        grade_image(canvas, *inputs.global_look);
    } else if (!timeline.global_look.is_identity()) {
        grade_image(canvas, timeline.global_look);
    }

    if (inputs.alpha) unpremultiply(canvas);
}

void RenderCore::draw_layer(const FetchedLayer& layer, Image& target) const {
    if (layer.error) std::rethrow_exception(layer.error);
    if (!layer.drawn) return;
    const TimelineClip& record = timeline.clips[static_cast<std::size_t>(layer.clip)];
    const ClipParams& params = layer.drafted ? *layer.drafted : record.params;
    const ColorLook& look = layer.drafted_look ? *layer.drafted_look : record.look;
    StageTimer composite_timer(stage_times().composite_us);
    if (layer.decoded) {
        // Pixels the pool left unmade: made here as it would have made them.
        Image made;
        decoded_to_rgba(*layer.decoded, made);
        composite_layer(layer.t, target, made, params.layer, layer.main_track, look, layer.motion);
        return;
    }
    composite_layer(layer.t, target, *layer.picture, params.layer, layer.main_track, look, layer.motion);
}

bool RenderCore::covers_canvas(const FetchedLayer& layer) const {
    if (layer.error || !layer.drawn || !layer.picture) return false;
    const TimelineClip& record = timeline.clips[static_cast<std::size_t>(layer.clip)];
    const ClipParams& params = layer.drafted ? *layer.drafted : record.params;
    const ColorLook& look = layer.drafted_look ? *layer.drafted_look : record.look;
    return layer_is_whole_copy(layer.t, width, height, *layer.picture, params.layer, layer.main_track, look,
                               layer.motion);
}

FetchedLayer RenderCore::fetch_clip(int index, bool isolated, std::int64_t f, const json& drafts,
                                    const PictureRows* rows_done, bool unmade) {
    FetchedLayer layer;
    if (index < 0 || index >= static_cast<int>(timeline.clips.size())) return layer;
    try {
        const TimelineClip& record = timeline.clips[static_cast<std::size_t>(index)];
        layer.clip = index;

        WorkingClip working = merge_drafts(record.clip, drafts, f);
        const json& clip = working.merged ? working.clip : record.clip;
        // A drafted clip's members are typed again from its working copy.
        if (working.merged) layer.drafted.emplace(ClipParams::from_json(working.clip, record.track_id));
        const ClipParams& params = layer.drafted ? *layer.drafted : record.params;

        if (working.color) {
            layer.drafted_look.emplace(clip.value("color", json::object()), clip.value("filter", json::object()),
                                       clip.value("colorBypass", false));
        }

        const std::int64_t start = params.start.get();
        const double t = static_cast<double>(f - start);
        layer.t = t;
        const MotionSample motion =
            working.animation
                ? ClipAnimations(clip.value("animations", json::object()), required_int64(clip, "duration")).sample(t)
                : record.animations.sample(t);

        const std::string& kind = params.kind.get();
        if (is_text_kind(kind)) {
            const CaptionSample caption = record.caption.sample(t);
            MotionSample merged;
            merged.dx = motion.dx + caption.motion.dx;
            merged.dy = motion.dy + caption.motion.dy;
            merged.scale = motion.scale * caption.motion.scale;
            merged.rotation = motion.rotation + caption.motion.rotation;
            merged.opacity = motion.opacity * caption.motion.opacity;

            // A clip without "text" fails first, then a caption area set on a value that
            // takes no members; the renderer raises the object's other failures.
            const TextParams& text = *params.text;
            text.present.get();
            std::optional<TextArea> area;
            if (params.caption.get()) {
                text.editable.get();
                area = caption_safe_area(params.layer.transform, t, merged);
            }
            layer.picture = text_renderer.render(text, area ? &*area : nullptr, width, height, caption);
            layer.motion = merged;
            layer.main_track = false;
            layer.drawn = true;
            return layer;
        }

        // Media: timeline frame to source time.
        const MediaParams& media = params.media;
        const std::int64_t e = f - start;
        const double speed = media.speed.get();
        const double source_in = media.source_in.get();
        const double source_out = media.source_out.get();
        double u;
        if (media.freeze.get() || kind == "image") {
            u = source_in;
        } else if (media.reversed.get()) {
            u = source_out - speed * timeline.timebase.seconds(e + 1);
        } else {
            u = source_in + speed * timeline.timebase.seconds(e);
        }
        double lo = source_in;
        double hi = source_out;
        if (isolated) {
            lo = 0.0;
            hi = std::max(media.source_duration.get(), source_out);
        }
        u = u < lo ? lo : std::min(u, std::max(lo, hi - 0.000001));

        const std::string& key = record.in_span < 0 && record.out_span < 0 ? record.track_id : media.id.get();
        // The pool's picture is shared with its session: changed only in a copy of its own.
        std::shared_ptr<const Image> decoded;
        if (unmade && record.cutout_times.empty() && !media.flipped.get()) {
            // Left unmade only if drawing it would copy it whole, as it is.
            const ColorLook& look = layer.drafted_look ? *layer.drafted_look : record.look;
            UnmadePicture request;
            request.accept = [&](const Image& picture) {
                return layer_is_whole_copy(t, width, height, picture, params.layer, record.is_main, look, motion);
            };
            decoded = pool.video(media.source_path.get(), u, width, height, key, request, rows_done);
            layer.decoded = std::move(request.decoded);
        } else {
            decoded = rows_done ? pool.video(media.source_path.get(), u, width, height, key, *rows_done)
                                : pool.video(media.source_path.get(), u, width, height, key);
        }
        if (!record.cutout_times.empty() || media.flipped.get()) {
            auto changed = std::make_shared<Image>(*decoded);
            if (!record.cutout_times.empty()) {
                apply_cutout(*changed, u, record.cutout_times, clip.value("metadata", json::object()), key, pool);
            }
            if (media.flipped.get()) flip_horizontally(*changed);
            decoded = std::move(changed);
        }
        layer.picture = std::move(decoded);
        layer.motion = motion;
        layer.main_track = record.is_main;
        layer.drawn = true;
    } catch (...) {
        layer.error = std::current_exception();
    }
    return layer;
}

// ---------------------------------------------------------------------------------------------

Nv12Frame RenderCore::frame_nv12(std::int64_t f, std::vector<std::uint8_t> storage) {
    if (f < 0 || f >= timeline.duration) throw EngineError(phrase::kFrameOutsideTimeline);
    if (width % 2 != 0 || height % 2 != 0) throw EngineError("nv12 frames require even dimensions");

    Nv12Frame out;
    out.width = width;
    out.height = height;
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    out.bytes = std::move(storage);
    out.bytes.resize(luma * 3 / 2);
    Yuv420Planes planes;
    planes.y = out.bytes.data();
    planes.y_stride = width;
    planes.u = out.bytes.data() + luma;
    planes.chroma_stride = width;

    // A picture of the canvas's size converted band by band for a lone clip is converted on to
    // NV12 band by band, while each band is fresh in its thread's cache; the chroma rows beside
    // the band edges follow once the picture is whole. Used only if that picture turns out to
    // be the frame itself, made in one conversion. Under other layers, the first clip's bands
    // go into the RGBA canvas as they are made, as for an RGBA frame.
    std::vector<std::int32_t> candidates;
    timeline.clips_at(f, candidates);
    const bool lone = candidates.size() == 1;
    Image rgba;
    if (!lone) rgba = blank_canvas(width, height, false, std::move(nv12_canvas_), false);
    ReportedBands bands;
    const PictureRows rows_done = [&](const Image& picture, int y0, int y1) {
        const bool used = y0 >= 0 && picture.width == width && picture.height == height && (!lone || height >= 8);
        if (used && lone) rgba_band_to_yuv420(picture.pixels.data(), width, height, YuvMatrix::bt601, planes, y0, y1);
        if (used && !lone) copy_rows(rgba, picture, y0, y1);
        bands.note(picture, y0, y1, height, used);
    };
    FrameInputs inputs = fetch(f, json::array(), &rows_done, lone);
    // A lone picture the pool left unmade converts from its decoded frame.
    if (const DecodedPicture* decoded = passthrough_decoded(inputs)) {
        decoded_to_yuv420(*decoded, YuvMatrix::bt601, planes, conversion_threads());
        return out;
    }
    // A frame that is one picture copied whole (nothing else drawn, no look over it) converts
    // from that picture: the copy would change only its alpha, which the conversion ignores.
    const Image* whole = nullptr;
    if (inputs.steps.size() == 1 && inputs.steps.front().span < 0 && !inputs.error && !inputs.global_look &&
        timeline.global_look.is_identity() && covers_canvas(inputs.steps.front().layer)) {
        whole = inputs.steps.front().layer.picture.get();
    }
    if (lone && whole && bands.whole(whole, height)) {
        for (const int y : bands.edges) rgba_edge_to_yuv420(whole->pixels.data(), width, height, YuvMatrix::bt601, planes, y);
        return out;
    }
    if (!whole) {
        if (lone) rgba.pixels = std::move(nv12_canvas_);
        if (!lone) inputs.first_drawn = bands.whole_first(inputs, height) && covers_canvas(inputs.steps.front().layer);
        compose(inputs, rgba);
        whole = &rgba;
    }
    if (whole->width % 2 != 0 || whole->height % 2 != 0) throw EngineError("NV12 export dimensions must be even");

    // The scaler's conversion, done in its own integer steps over row bands straight into the
    // result (same bytes, a fraction of the time).
    const int w = whole->width;
    const int h = whole->height;
    out.width = w;
    out.height = h;
    out.bytes.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    planes.y = out.bytes.data();
    planes.y_stride = w;
    planes.u = out.bytes.data() + static_cast<std::size_t>(w) * h;
    planes.chroma_stride = w;
    rgba_to_yuv420(whole->pixels.data(), w, h, YuvMatrix::bt601, planes, conversion_threads());
    if (!rgba.pixels.empty()) nv12_canvas_ = std::move(rgba.pixels);
    return out;
}

}  // namespace vantrel
