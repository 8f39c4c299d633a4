// The frame pipeline: canvas, clips in drawing order, transitions, global look, alpha output.
#include "render/render_core.h"

#include "color/color_look.h"
#include "core/errors.h"
#include "core/json_read.h"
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
    std::uint8_t* p = image.pixels.data();
    const std::size_t n = image.pixels.size();
    for (std::size_t i = 0; i < n; i += 4) {
        const unsigned a = p[i + 3];
        if (a == 255) continue;
        if (a == 0) {
            p[i] = p[i + 1] = p[i + 2] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) p[i + c] = unpremultiply_channel(p[i + c], a);
    }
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

Image RenderCore::frame(std::int64_t f, const json& drafts) {
    if (f < 0 || f >= timeline.duration) throw EngineError(phrase::kFrameOutsideTimeline);
    if (!drafts.is_array() || drafts.size() > 16) throw EngineError("invalid native visual drafts");
    StageTimes& times = stage_times();
    times.frames.fetch_add(1, std::memory_order_relaxed);
    StageTimer timer(times.frame_us);

    validate_drafts(drafts, timeline);

    Image canvas(width, height);
    if (!alpha) {
        // Opaque black, written as whole pixels (one vectorised pass).
        std::uint32_t black;
        const std::uint8_t bytes[4] = {0, 0, 0, 255};
        std::memcpy(&black, bytes, 4);
        const std::size_t n = canvas.pixels.size() / 4;
        std::uint8_t* p = canvas.pixels.data();
        for (std::size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &black, 4);
    }

    std::vector<char> drawn(timeline.spans.size(), 0);
    // Only the clips that can draw on this frame, in drawing order.
    std::vector<std::int32_t> candidates;
    timeline.clips_at(f, candidates);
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
            Image outgoing(width, height);
            Image incoming(width, height);
            render_clip(span.outgoing, outgoing, true, f, drafts);
            render_clip(span.incoming, incoming, true, f, drafts);
            blend_transition(canvas, outgoing, incoming, span, f);
            continue;
        }
        if (record.start <= f && f - record.start < record.duration) render_clip(i, canvas, false, f, drafts);
    }

    if (has_global_drafts(drafts)) {
        grade_image(canvas, global_draft_look(timeline.global_look_json, drafts));
    } else if (!timeline.global_look.is_identity()) {
        grade_image(canvas, timeline.global_look);
    }

    if (alpha) unpremultiply(canvas);
    return canvas;
}

void RenderCore::render_clip(int index, Image& target, bool isolated, std::int64_t f, const json& drafts) {
    if (index < 0 || index >= static_cast<int>(timeline.clips.size())) return;
    const TimelineClip& record = timeline.clips[static_cast<std::size_t>(index)];

    WorkingClip working = merge_drafts(record.clip, drafts, f);
    const json& clip = working.merged ? working.clip : record.clip;
    // A drafted clip's members are typed again from its working copy.
    std::optional<ClipParams> drafted;
    if (working.merged) drafted.emplace(ClipParams::from_json(working.clip, record.track_id));
    const ClipParams& params = drafted ? *drafted : record.params;

    std::optional<ColorLook> draft_look;
    if (working.color) {
        draft_look.emplace(clip.value("color", json::object()), clip.value("filter", json::object()),
                           clip.value("colorBypass", false));
    }
    const ColorLook& look = draft_look ? *draft_look : record.look;

    const std::int64_t start = params.start.get();
    const double t = static_cast<double>(f - start);
    const MotionSample motion =
        working.animation
            ? ClipAnimations(clip.value("animations", json::object()), required_int64(clip, "duration")).sample(t)
            : record.animations.sample(t);

    StageTimes& times = stage_times();
    const std::string& kind = params.kind.get();
    if (is_text_kind(kind)) {
        const CaptionSample caption = record.caption.sample(t);
        MotionSample merged;
        merged.dx = motion.dx + caption.motion.dx;
        merged.dy = motion.dy + caption.motion.dy;
        merged.scale = motion.scale * caption.motion.scale;
        merged.rotation = motion.rotation + caption.motion.rotation;
        merged.opacity = motion.opacity * caption.motion.opacity;

        const TextParams& text = *params.text;
        text.present.get();
        std::optional<TextArea> area;
        if (params.caption.get()) {
            text.editable.get();
            area = caption_safe_area(params.layer.transform, t, merged);
        }
        const std::shared_ptr<const Image> raster =
            text_renderer.render(text, area ? &*area : nullptr, width, height, caption);
        StageTimer composite_timer(times.composite_us);
        composite_layer(t, target, *raster, params.layer, false, look, merged);
        return;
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
    const std::shared_ptr<const Image> decoded = pool.video(media.source_path.get(), u, width, height, key);
    const Image* picture = decoded.get();
    Image changed;
    if (!record.cutout_times.empty()) {
        changed = *decoded;
        picture = &changed;
        apply_cutout(changed, u, record.cutout_times, clip.value("metadata", json::object()), key, pool);
    }
    if (media.flipped.get()) {
        if (picture != &changed) {
            changed = *decoded;
            picture = &changed;
        }
        flip_horizontally(changed);
    }

    StageTimer composite_timer(times.composite_us);
    composite_layer(t, target, *picture, params.layer, record.is_main, look, motion);
}

// ---------------------------------------------------------------------------------------------

Nv12Frame RenderCore::frame_nv12(std::int64_t f) {
    if (f < 0 || f >= timeline.duration) throw EngineError(phrase::kFrameOutsideTimeline);
    if (width % 2 != 0 || height % 2 != 0) throw EngineError("nv12 frames require even dimensions");

    const Image rgba = frame(f, json::array());
    if (rgba.width % 2 != 0 || rgba.height % 2 != 0) throw EngineError("NV12 export dimensions must be even");

    // The scaler's conversion, done in its own integer steps over row bands straight into the
    // result (same bytes, a fraction of the time).
    const int w = rgba.width;
    const int h = rgba.height;
    Nv12Frame out;
    out.width = w;
    out.height = h;
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    out.bytes.resize(luma * 3 / 2);
    Yuv420Planes planes;
    planes.y = out.bytes.data();
    planes.y_stride = w;
    planes.u = out.bytes.data() + luma;
    planes.chroma_stride = w;
    rgba_to_yuv420(rgba.pixels.data(), w, h, YuvMatrix::bt601, planes, conversion_threads());
    return out;
}

}  // namespace vantrel
