#include "media/video_session.h"

#include "core/parallel_rows.h"
#include "core/pixel.h"
#include "media/ffmpeg_error.h"
#include "media/frame_colour.h"
#include "media/heif_still.h"
#include "media/stage_times.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vantrel::media {

namespace {

int rotation_of(const AVStream* stream) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
    const AVPacketSideData* sd = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                         stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (sd) {
        data = sd->data;
        size = sd->size;
    }
#else
    data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    if (!data || size < 36) return 0;
    std::int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    const double r = av_display_rotation_get(matrix);
    if (!std::isfinite(r)) return 0;
    int rotation = static_cast<int>(std::trunc(r / 90.0)) * 90 % 360;
    if (rotation < 0) rotation += 360;
    return rotation;
}

std::uint64_t raw_frame_bytes(const AVFrame* f) {
    if (!f || !f->buf[0]) return 0;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t image_bytes(const std::shared_ptr<Image>& image) { return image ? image->pixels.size() : 0; }

void empty_image(std::shared_ptr<Image>& image) { image.reset(); }

// The picture of a slot, ready to be overwritten: its own storage when no caller holds it any
// more, else the session's spare or a new picture. A picture handed out this way becomes the
// session's spare when its last holder lets go (while the session lives).
Image& writable_image(std::shared_ptr<Image>& slot, const std::shared_ptr<PictureSpares>& spares) {
    if (slot && slot.use_count() == 1) {
        // Pairs with the release of the last other owner, whose reads of the pixels come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        return *slot;
    }
    std::unique_ptr<Image> image;
    {
        std::lock_guard lock(spares->mutex);
        image = std::move(spares->spare);
    }
    if (!image) image = std::make_unique<Image>();
    const std::weak_ptr<PictureSpares> home = spares;
    slot = std::shared_ptr<Image>(image.release(), [home](Image* released) {
        std::unique_ptr<Image> owned(released);
        if (const std::shared_ptr<PictureSpares> spares = home.lock()) {
            std::lock_guard lock(spares->mutex);
            if (!spares->spare) spares->spare = std::move(owned);
        }
    });
    return *slot;
}

bool rgba_target(int format) {
    switch (format) {
        case AV_PIX_FMT_RGB24:
        case AV_PIX_FMT_BGR24:
        case AV_PIX_FMT_PAL8:
        case AV_PIX_FMT_ARGB:
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_ABGR:
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_RGB48BE:
        case AV_PIX_FMT_RGB48LE:
        case AV_PIX_FMT_RGBA64BE:
        case AV_PIX_FMT_RGBA64LE:
            return true;
        default:
            return false;
    }
}

// The sample aspect ratio of a picture (the container's, else the frame's); 1:1 when unknown or
// beyond 1:10 and 10:1, which no real footage uses.
AVRational sample_aspect(const VideoSession& s, const AVFrame* frame) {
    AVRational sar = frame->sample_aspect_ratio;
    if (s.src.format && s.src.stream_index >= 0)
        sar = av_guess_sample_aspect_ratio(s.src.format.get(), s.src.format->streams[s.src.stream_index],
                                           const_cast<AVFrame*>(frame));
    if (sar.num <= 0 || sar.den <= 0) return AVRational{1, 1};
    const double r = av_q2d(sar);
    if (r < 0.1 || r > 10.0) return AVRational{1, 1};
    return sar;
}

int square_pixel_width(int width, AVRational sar) {
    if (sar.num == sar.den) return width;
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(width) * sar.num / sar.den)));
}

// Tells the scaler the picture's matrix and range; the output is full-range RGB.
void apply_colour_details(SwsContext* scaler, int matrix, bool full_range) {
    int* inv_table = nullptr;
    int* table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    sws_setColorspaceDetails(scaler, sws_getCoefficients(matrix), full_range ? 1 : 0, table, dst_range, brightness,
                             contrast, saturation);
}

// The scaler a decoded frame takes to become a picture fitted inside width x height:
// non-square pixels are resampled to square ones (the width follows the pixels' shape), and
// the picture is never enlarged.
ScalerSetup plan_scaler(const VideoSession& s, const AVFrame* frame, int width, int height) {
    const int square_w = square_pixel_width(frame->width, sample_aspect(s, frame));
    const bool quarter_turn = s.rotation == 90 || s.rotation == 270;
    const int display_w = quarter_turn ? frame->height : square_w;
    const int display_h = quarter_turn ? square_w : frame->height;
    const double scale =
        std::min({1.0, static_cast<double>(width) / display_w, static_cast<double>(height) / display_h});
    ScalerSetup setup;
    setup.src_w = frame->width;
    setup.src_h = frame->height;
    setup.src_format = frame->format;
    setup.dst_w = std::max(1, static_cast<int>(std::trunc(square_w * scale)));
    setup.dst_h = std::max(1, static_cast<int>(std::trunc(frame->height * scale)));
    setup.flags = scale < 0.4 ? SWS_FAST_BILINEAR : SWS_BILINEAR;
    if (has_colour_matrix(frame)) {
        const FrameColour colour = resolve_colour(frame);
        if (!scaler_default_fits(frame, colour)) {
            setup.details = true;
            setup.matrix = colour.matrix;
            setup.full_range = colour.full_range;
        }
    }
    return setup;
}

std::int16_t rounded_coefficient(std::int64_t c) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>((c * (1 << 13) + (1 << 15)) >> 16, -32768, 32767));
}

// The steps of the scaler's direct 4:2:0 conversion for its colour details, found from the
// details as the scaler derives its coefficients, then checked against the scaler itself on a
// picture of every luma and chroma value: false (no steps) unless every byte agrees.
bool find_direct_steps(const ScalerSetup& setup, YuvToRgbSteps& out) {
    const int w = setup.dst_w;
    constexpr int h = 64;
    ScalerPtr scaler(sws_getContext(w, h, static_cast<AVPixelFormat>(setup.src_format), w, h, AV_PIX_FMT_RGBA,
                                    setup.flags, nullptr, nullptr, nullptr));
    if (!scaler) return false;
    if (setup.details) apply_colour_details(scaler.get(), setup.matrix, setup.full_range);
    int* inv_table = nullptr;
    int* table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler.get(), &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0 || !inv_table)
        return false;
    std::int64_t crv = inv_table[0], cbu = inv_table[1], cgu = -inv_table[2], cgv = -inv_table[3];
    std::int64_t cy = 1 << 16, oy = 0;
    if (!src_range) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    const std::int64_t cs = static_cast<std::int64_t>(contrast) * saturation;
    cy = (cy * contrast) >> 16;
    crv = (crv * cs) >> 32;
    cbu = (cbu * cs) >> 32;
    cgu = (cgu * cs) >> 32;
    cgv = (cgv * cs) >> 32;
    oy -= 256LL * brightness;
    YuvToRgbSteps k;
    k.y_coeff = rounded_coefficient(cy);
    k.y_offset = static_cast<std::int16_t>(std::clamp<std::int64_t>((oy * 8 + (1 << 15)) >> 16, -32768, 32767));
    k.v_to_r = rounded_coefficient(crv);
    k.u_to_b = rounded_coefficient(cbu);
    k.u_to_g = rounded_coefficient(cgu);
    k.v_to_g = rounded_coefficient(cgv);

    // Every luma value in every row, every chroma value in each of the two planes, in changing
    // combinations.
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h), cu(static_cast<std::size_t>(w / 2) * (h / 2)),
        cv(cu.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) luma[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(x + 3 * y);
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            cu[static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<std::uint8_t>(5 * x + 17 * y);
            cv[static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<std::uint8_t>(3 * x + 29 * y + 128);
        }
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4 + 64);
    const std::uint8_t* planes[4] = {luma.data(), cu.data(), cv.data(), nullptr};
    const int strides[4] = {w, w / 2, w / 2, 0};
    std::uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int dst_strides[4] = {w * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), planes, strides, 0, h, dst, dst_strides) != h) return false;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t c = static_cast<std::size_t>(y / 2) * (w / 2) + x / 2;
            std::uint8_t want[3];
            yuv_to_rgb(k, luma[static_cast<std::size_t>(y) * w + x], cu[c], cv[c], want);
            const std::uint8_t* got = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255) return false;
        }
    }
    out = k;
    return true;
}

}  // namespace

bool direct_steps(const ScalerSetup& setup, YuvToRgbSteps& out) {
    struct Found {
        ScalerSetup setup;
        bool ok;
        YuvToRgbSteps steps;
    };
    static std::mutex mutex;
    static std::vector<Found> found;
    std::lock_guard lock(mutex);
    for (const Found& f : found) {
        if (f.setup == setup) {
            out = f.steps;
            return f.ok;
        }
    }
    YuvToRgbSteps steps;
    const bool ok = __builtin_cpu_supports("avx2") && find_direct_steps(setup, steps);
    if (found.size() >= 16) found.erase(found.begin());
    found.push_back({setup, ok, steps});
    out = steps;
    return ok;
}

namespace {

// A conversion that keeps the size of 8-bit 4:2:0 or 4:2:2 pictures with an even height runs
// the scaler's direct converter, which makes each pair of rows from that pair alone: it is split
// into bands of whole row pairs, one scaler each, run over the row threads. The bytes are those
// of one call over the whole picture. False when the picture is not of that kind (or too small
// to be worth splitting), and for sessions of sequential work, whose caller keeps the row
// threads busy drawing other frames meanwhile.
bool convert_in_bands(VideoSession& s, const AVFrame* frame, const ScalerSetup& setup, const Image& image,
                      std::uint8_t* dst) {
    if (s.opened_sequential) return false;
    const bool direct_format = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P ||
                               frame->format == AV_PIX_FMT_YUV422P || frame->format == AV_PIX_FMT_YUVJ422P;
    if (!direct_format || setup.src_w != setup.dst_w || setup.src_h != setup.dst_h || setup.dst_h % 2 != 0)
        return false;
    const int pairs = setup.dst_h / 2;
    const int bands = row_band_count(pairs, kRowGrain / 2);
    if (bands < 2) return false;
    const int rows = (pairs + bands - 1) / bands * 2;  // each band's rows, the last one's at most
    const int count = (setup.dst_h + rows - 1) / rows;
    if (!(setup == s.band_setup) || rows != s.band_rows || static_cast<int>(s.band_scalers.size()) != count) {
        s.band_scalers.clear();
        s.band_setup = ScalerSetup{};
        for (int k = 0; k < count; ++k) {
            const int h = std::min(rows, setup.dst_h - k * rows);
            ScalerPtr scaler(sws_getContext(setup.src_w, h, static_cast<AVPixelFormat>(setup.src_format), setup.dst_w,
                                            h, AV_PIX_FMT_RGBA, setup.flags, nullptr, nullptr, nullptr));
            if (!scaler) throw EngineError("video scaler unavailable");
            if (setup.details) apply_colour_details(scaler.get(), setup.matrix, setup.full_range);
            s.band_scalers.push_back(std::move(scaler));
        }
        s.band_setup = setup;
        s.band_rows = rows;
    }
    const int chroma_shift = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P ? 1 : 0;
    const std::ptrdiff_t dst_stride = static_cast<std::ptrdiff_t>(setup.dst_w) * 4;
    parallel_rows(
        0, count,
        [&](int first, int last) {
            for (int k = first; k < last; ++k) {
                const int y = k * rows;
                const int h = std::min(rows, setup.dst_h - y);
                const int cy = y >> chroma_shift;
                const std::uint8_t* planes[4] = {frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                                                 frame->data[1] + static_cast<std::ptrdiff_t>(cy) * frame->linesize[1],
                                                 frame->data[2] + static_cast<std::ptrdiff_t>(cy) * frame->linesize[2],
                                                 nullptr};
                const int strides[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
                std::uint8_t* out[4] = {dst + y * dst_stride, nullptr, nullptr, nullptr};
                const int out_strides[4] = {static_cast<int>(dst_stride), 0, 0, 0};
                ffmpeg_check(sws_scale(s.band_scalers[k].get(), planes, strides, 0, h, out, out_strides),
                             "scale video frame");
                if (s.rows_done) (*s.rows_done)(image, y, y + h);
            }
        },
        RowPolicy{1});
    return true;
}

void convert_to_image(VideoSession& s, const AVFrame* frame, std::shared_ptr<Image>& slot, int width, int height) {
    StageTimes& times = stage_times();
    FramePtr downloaded;
    if (is_hw_surface(frame->format)) {
        times.hw_frames.fetch_add(1, std::memory_order_relaxed);
        downloaded = new_frame();
        const auto start = std::chrono::steady_clock::now();
        const int r = av_hwframe_transfer_data(downloaded.get(), frame, 0);
        const std::uint64_t us = elapsed_us(start);
        times.download_us.fetch_add(us, std::memory_order_relaxed);
        ffmpeg_check(r, "download decoded frame");
        s.downloads.record(us);
        frame = downloaded.get();
    }

    StageTimer timer(times.convert_us);
    const ScalerSetup setup = plan_scaler(s, frame, width, height);
    const int out_w = setup.dst_w;
    const int out_h = setup.dst_h;
    const bool quarter_turn = s.rotation == 90 || s.rotation == 270;
    // The scaler is made again only when its parameters change. (The library's own cache would
    // make a new context for every frame of a "j" format, losing the colour details given to it.)
    if (!s.rgba_scaler || !(setup == s.rgba_setup)) {
        s.rgba_scaler.reset();
        s.rgba_setup = ScalerSetup{};
        s.rgba_scaler.reset(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), out_w,
                                           out_h, AV_PIX_FMT_RGBA, setup.flags, nullptr, nullptr, nullptr));
        if (!s.rgba_scaler) throw EngineError("video scaler unavailable");
        if (setup.details) apply_colour_details(s.rgba_scaler.get(), setup.matrix, setup.full_range);
        s.rgba_setup = setup;
    }
    SwsContext* scaler = s.rgba_scaler.get();

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    Image& out = writable_image(slot, s.spares);
    out.width = quarter_turn ? out_h : out_w;
    out.height = quarter_turn ? out_w : out_h;
    out.bounds = Image::Bounds{};
    out.opaque = desc && !(desc->flags & AV_PIX_FMT_FLAG_ALPHA);
    const std::size_t bytes = static_cast<std::size_t>(out_w) * out_h * 4;
    if (out.pixels.size() != bytes) {
        std::vector<std::uint8_t>().swap(out.pixels);
        out.pixels.resize(bytes);
    }
    std::uint8_t* dst = out.pixels.data();

    // Upright pictures whose rows are whole multiples of 64 bytes are scaled straight into the
    // packed image: the scaler's vector stores then stay inside each row, and the bytes are the
    // ones the scratch frame would have received.
    // The picture made whole at once, for whoever follows its bands.
    struct WholeNotice {
        const VideoSession& s;
        const Image& image;
        bool banded = false;
        ~WholeNotice() {
            if (s.rows_done && !banded) (*s.rows_done)(image, -1, -1);
        }
    } notice{s, out};
    if (s.rotation == 0 && out_w % 16 == 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
        notice.banded = convert_in_bands(s, frame, setup, out, dst);
        if (notice.banded) return;
        std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
        int strides[4] = {out_w * 4, 0, 0, 0};
        ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides),
                     "scale video frame");
        return;
    }

    AVFrame* scratch = s.scratch.get();
    if (scratch->width != out_w || scratch->height != out_h || !scratch->buf[0]) {
        av_frame_unref(scratch);
        scratch->format = AV_PIX_FMT_RGBA;
        scratch->width = out_w;
        scratch->height = out_h;
        if (av_frame_get_buffer(scratch, 64) < 0) throw EngineError("video frame allocation failed");
    }
    ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, scratch->data, scratch->linesize),
                 "scale video frame");

    const std::uint8_t* base = scratch->data[0];
    const std::ptrdiff_t stride = scratch->linesize[0];
    const int w = out_w;
    const int h = out_h;
    rotate_quarter(base, stride, w, h, s.rotation, dst);
}

// A decoded frame becomes the lead: left unmade for a request that may take it so (8-bit 4:2:0
// kept at its size and upright, with the scaler's steps known), else converted.
void convert_lead(VideoSession& s, const AVFrame* frame, int width, int height) {
    s.lead_decoded.reset();
    if (s.unmade && s.rotation == 0 && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P)) {
        const ScalerSetup setup = plan_scaler(s, frame, width, height);
        YuvToRgbSteps steps;
        if (setup.dst_w == frame->width && setup.dst_h == frame->height && setup.dst_w % 16 == 0 &&
            setup.dst_h % 2 == 0 && setup.dst_h >= 8 && direct_steps(setup, steps)) {
            auto decoded = std::make_shared<DecodedPicture>();
            decoded->frame = new_frame();
            ffmpeg_check(av_frame_ref(decoded->frame.get(), frame), "retain decoded picture");
            decoded->steps = steps;
            // A picture of no pixels: the one let go gives its storage to the spare, if it can.
            s.lead.reset();
            auto picture = std::make_shared<Image>();
            picture->width = setup.dst_w;
            picture->height = setup.dst_h;
            picture->opaque = true;
            s.lead = std::move(picture);
            s.lead_decoded = std::move(decoded);
            return;
        }
    }
    convert_to_image(s, frame, s.lead, width, height);
}

void convert_to_raw(VideoSession& s, const AVFrame* frame, FramePtr& out) {
    FramePtr downloaded;
    if (is_hw_surface(frame->format)) {
        downloaded = new_frame();
        ffmpeg_check(av_hwframe_transfer_data(downloaded.get(), frame, 0), "download decoded frame");
        frame = downloaded.get();
    }
    if (!out) out = new_frame();
    const AVPixelFormat target = rgba_target(frame->format) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NV12;
    if (frame->format == target) {
        av_frame_unref(out.get());
        ffmpeg_check(av_frame_ref(out.get(), frame), "retain raw frame");
        return;
    }
    AVFrame* dst = out.get();
    if (dst->format != target || dst->width != frame->width || dst->height != frame->height || !dst->buf[0] ||
        !av_frame_is_writable(dst)) {
        av_frame_unref(dst);
        dst->format = target;
        dst->width = frame->width;
        dst->height = frame->height;
        ffmpeg_check(av_frame_get_buffer(dst, 32), "allocate raw frame");
    }
    SwsContext* scaler = sws_getCachedContext(s.raw_scaler.release(), frame->width, frame->height,
                                              static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                              target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    s.raw_scaler.reset(scaler);
    if (!scaler) throw EngineError("raw scaler unavailable");
    ffmpeg_check(sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize),
                 "scale raw frame");
}

}  // namespace

std::unique_ptr<VideoSession> open_video_session(const std::string& path, const DeviceProvider* provider,
                                                 bool small_pictures_in_software, bool sequential) {
    auto session = std::make_unique<VideoSession>();
    if (is_heif_file(path)) {
        session->src.path = path;
        session->src.single_picture = true;
        session->heif = decode_heif(path);
        session->selected = new_frame();
        session->scratch = new_frame();
        session->next_frame = new_frame();
        return session;
    }
    open_source(session->src, path, AVMEDIA_TYPE_VIDEO, provider, small_pictures_in_software, sequential);
    session->selected = new_frame();
    session->scratch = new_frame();
    session->next_frame = new_frame();
    session->rotation = rotation_of(session->src.format->streams[session->src.stream_index]);
    session->opened_with_provider = provider != nullptr;
    session->opened_small_in_software = small_pictures_in_software;
    session->opened_sequential = sequential;
    return session;
}

std::uint64_t shown_bytes(const VideoSession& s) {
    std::uint64_t total = 0;
    for (const VideoSession::Shown& p : s.shown) total += image_bytes(p.image);
    return total;
}

bool trim_shown(VideoSession& s) {
    if (s.shown.empty()) return false;
    s.shown.pop_front();
    return true;
}

std::uint64_t recent_bytes(const VideoSession& s) {
    return s.recent_capacity ? (s.recent_capacity + kRecentSlack) * s.frame_bytes : 0;
}

void forget_recent(VideoSession& s) {
    s.recent.clear();
    s.recent_last.reset();
    s.recent_last_time = -1.0;
}

void trim_recent(VideoSession& s) {
    if (s.recent_capacity == 0) {
        forget_recent(s);
        return;
    }
    const double limit = s.recent_anchor + s.src.eps;
    std::size_t before = 0;
    for (const VideoSession::Decoded& d : s.recent) before += d.time <= limit ? 1 : 0;
    for (; before > s.recent_capacity; --before) s.recent.pop_front();
    // Frames after the anchor are those a step back left (and one a guess decoded): the
    // farthest go first.
    while (s.recent.size() > s.recent_capacity + kRecentSlack) s.recent.pop_back();
}

std::shared_ptr<Image> recent_picture(VideoSession& s, double t, int width, int height) {
    const double eps = s.src.eps;
    for (auto it = s.recent.rbegin(); it != s.recent.rend(); ++it) {
        if (!(t >= it->time - eps && t < it->end - eps)) continue;
        std::shared_ptr<Image> image;
        convert_to_image(s, it->frame.get(), image, width, height);
        return image;
    }
    return nullptr;
}

void make_lead(VideoSession& s) {
    if (!s.lead_decoded) return;
    const std::shared_ptr<const DecodedPicture> decoded = std::move(s.lead_decoded);
    s.lead_decoded.reset();
    convert_to_image(s, decoded->frame.get(), s.lead, s.lead_width, s.lead_height);
}

std::uint64_t held_picture_bytes(const VideoSession& s) {
    // A lead left unmade counts as the picture it stands for.
    const std::uint64_t lead = s.lead_decoded && s.lead ? static_cast<std::uint64_t>(s.lead->width) * s.lead->height * 4
                                                        : image_bytes(s.lead);
    return lead + raw_frame_bytes(s.next_frame.get()) + raw_frame_bytes(s.raw_lead.get()) +
           raw_frame_bytes(s.raw_next.get()) + raw_frame_bytes(s.heif.get()) + shown_bytes(s) + recent_bytes(s);
}

// Frames decoded ahead count at the bytes set aside for them, so that the figure is the same
// however far the decoder thread has got.
std::uint64_t video_session_bytes(const VideoSession& s) { return held_picture_bytes(s) + s.ahead.reserved(); }

std::size_t sequential_ahead_frames() { return processor_count() <= 2 ? 1 : 2; }

void decode_ahead(VideoSession& s, std::uint64_t allowance) {
    if (s.heif || s.src.single_picture || s.frame_bytes == 0 || allowance < s.frame_bytes) return;
    VideoSession* session = &s;
    // Sequential work (an export) asks for every frame in turn at a steady pace: a picture or
    // two ready beside the one being decoded keep it fed, and each further one held is a whole
    // decoded picture of memory. The allowance stays what the pool set aside.
    const std::size_t frames = s.opened_sequential ? sequential_ahead_frames() : kAheadFrames;
    s.ahead.start([session] { return session->filter.next(session->src); }, frames, allowance, s.frame_bytes);
}

std::shared_ptr<Image> shown_picture(const VideoSession& s, double t, int width, int height) {
    if (s.src.single_picture) return nullptr;
    const double eps = s.src.eps;
    for (auto it = s.shown.rbegin(); it != s.shown.rend(); ++it) {
        if (it->width == width && it->height == height && t >= it->time - eps && t < it->end - eps) return it->image;
    }
    return nullptr;
}

namespace {

constexpr std::size_t kShownPictures = 8;
constexpr double kScrubbingBack = 1.0;  // seconds

// Notes a frame decoded in video mode: the one before it now has its time on screen and joins
// the recent frames, unless pictures may have been left out between them on the way to a
// seek's target.
void note_decoded(VideoSession& s, const AVFrame* frame) {
    if (s.src.hardware || s.opened_sequential || s.src.single_picture || s.recent_paused) return;
    if (!s.recent_sized && s.recent_budget > 0 && s.frame_bytes > 0) {
        s.recent_sized = true;
        const std::uint64_t fit = s.recent_budget / s.frame_bytes;
        s.recent_capacity = fit > kRecentSlack ? std::min<std::uint64_t>(kRecentFrames, fit - kRecentSlack) : 0;
    }
    if (s.recent_capacity == 0) return;
    const Source& src = s.src;
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE) {
        s.recent_last.reset();
        return;
    }
    const double f = frame_time(src, frame);
    if (s.recent_last && f > s.recent_last_time + src.eps) {
        const bool whole = !src.catching_up || f > src.catch_up_target + src.eps;
        if (whole && (s.recent.empty() || s.recent.back().time < s.recent_last_time - src.eps)) {
            s.recent.push_back({s.recent_last_time, f, std::move(s.recent_last)});
            if (s.recent.size() > s.recent_capacity + kRecentSlack) s.recent.pop_front();
        }
    }
    if (!s.recent_last) s.recent_last = new_frame();
    av_frame_unref(s.recent_last.get());
    ffmpeg_check(av_frame_ref(s.recent_last.get(), frame), "retain recent source frame");
    s.recent_last_time = f;
}

// Keeps a lead picture that is about to be replaced, with its time on screen. The oldest kept
// picture then gives its storage to `spare` (the slot the next conversion writes into).
void keep_shown(VideoSession& s, const std::shared_ptr<Image>& picture, double time, double end, int width,
                int height, std::shared_ptr<Image>* spare) {
    if (!picture || picture->pixels.empty() || !(end > time)) return;
    for (auto it = s.shown.begin(); it != s.shown.end(); ++it) {
        if (it->width == width && it->height == height && it->time == time) {
            s.shown.erase(it);
            break;
        }
    }
    s.shown.push_back({time, end, width, height, picture});
    if (s.shown.size() > kShownPictures) {
        if (spare) *spare = std::move(s.shown.front().image);
        s.shown.pop_front();
    }
}

}  // namespace

// Seeks to the keyframe before t and checks where the decoder landed: a first frame later than
// t (an open GOP whose leading pictures before the keyframe cannot be decoded from it, an index
// by decode time, timestamps that wrap) or the end of the input (a request past the last frame
// in a file without an index) means the seek went too far, and it is made again further back,
// down to the start of the file. The first frame decoded stays held for the caller.
template <typename Receive>
void seek_and_land(VideoSession& s, double t, Receive& receive, const AVFrame*& frame) {
    Source& src = s.src;
    // Measured from the last request answered, which requests made on a guess leave as it was.
    const bool scrubbing_back =
        s.recent_capacity > 0 && t < s.recent_anchor && t >= s.recent_anchor - kScrubbingBack;
    for (double back = 0.0;; back = back == 0.0 ? 1.0 : back * 2.0) {
        // Far-off or non-finite times end at the start after a few tries.
        const bool at_start = !(t - back > 0.0) || back > 65536.0;
        if (at_start)
            seek_source(src, 0.0, 0.0);
        else
            seek_source(src, t, back);
        // A deinterlaced picture depends on its neighbours: none may be left out. Nor are any
        // on a step back near the last request (scrubbing): every frame on the way is decoded
        // and kept with the recent frames, for the steps that follow.
        if (!s.filter.deinterlacing() && !scrubbing_back) catch_up_to(src, t);
        s.filter.reset();
        s.ahead.clear();
        forget_recent(s);
        if (receive()) {
            if (frame_time(src, frame) <= t + src.eps || at_start) {
                s.filter.hold();
                return;
            }
        } else if (at_start) {
            return;
        }
    }
}

std::shared_ptr<Image> select_frames(VideoSession& s, double t, bool raw, int width, int height) {
    Source& src = s.src;
    const double eps = src.eps;
    StageTimes& times = stage_times();

    auto discard = [&s]() {
        if (s.lead_time >= 0 && s.next_time > s.lead_time) {
            make_lead(s);
            keep_shown(s, s.lead, s.lead_time, s.next_time, s.lead_width, s.lead_height, nullptr);
        }
        empty_image(s.lead);
        s.lead_decoded.reset();
        av_frame_unref(s.next_frame.get());
        s.lead_time = -1.0;
        s.next_time = -1.0;
        if (s.raw_lead) av_frame_unref(s.raw_lead.get());
        if (s.raw_next) av_frame_unref(s.raw_next.get());
        s.raw_lead_time = -1.0;
        s.raw_next_time = -1.0;
    };

    double& lead_time = raw ? s.raw_lead_time : s.lead_time;
    double& next_time = raw ? s.raw_next_time : s.next_time;

    // A HEIF still is converted from its decoded picture, once per mode.
    if (s.heif) {
        if (raw ? s.video_mode() : s.picture_mode()) discard();
        if (lead_time < 0) {
            if (raw)
                convert_to_raw(s, s.heif.get(), s.raw_lead);
            else
                convert_to_image(s, s.heif.get(), s.lead, width, height);
            lead_time = 0.0;
        }
        return s.lead;
    }

    // A single picture is on screen at every time: its held picture never expires, and a fresh
    // session needs no seek to reach it.
    const bool still = src.single_picture;
    // Each receive counts one decoded frame and adds its time to the decode counter (video only).
    const AVFrame* frame = nullptr;
    // Raw mode adds no recent frames: the frame after it would not follow on.
    auto note = [&](const AVFrame* f) {
        if (raw)
            s.recent_last.reset();
        else
            note_decoded(s, f);
    };
    // Frames the decoder thread decoded ahead come first, counted as they are used.
    auto receive = [&]() {
        std::uint64_t ahead_us = 0;
        if (s.ahead.take(s.ahead_frame, ahead_us)) {
            frame = s.ahead_frame.get();
            if (!raw) {
                times.decode_us.fetch_add(ahead_us, std::memory_order_relaxed);
                times.decoded.fetch_add(1, std::memory_order_relaxed);
            }
            note(frame);
            return true;
        }
        if (s.ahead.ended()) {
            frame = nullptr;
            return false;
        }
        if (raw) {
            frame = s.filter.next(src);
        } else {
            StageTimer timer(times.decode_us);
            frame = s.filter.next(src);
            if (frame) times.decoded.fetch_add(1, std::memory_order_relaxed);
        }
        if (frame) {
            s.frame_bytes = raw_frame_bytes(frame);
            note(frame);
        }
        return frame != nullptr;
    };
    auto seek = [&]() {
        if (still) {
            seek_source(src, t);
            s.filter.reset();
            s.ahead.clear();
            forget_recent(s);
        } else {
            seek_and_land(s, t, receive, frame);
        }
    };
    const bool other_mode = raw ? s.video_mode() : s.picture_mode();
    // The window's end as the last request answered left it (see `window_end`), else as now.
    const double window_end =
        !raw && s.window_end == s.window_end ? s.window_end : std::max(next_time, lead_time) + 1.0;
    const bool outside_window = !still && lead_time >= 0 && !(t >= lead_time - eps && t <= window_end);
    if (s.adopted) {
        // Left by an earlier pool: what it holds serves this request, or the session starts
        // over as a newly opened one would, from the start of the file (that rewind stands in
        // for the opening and is not counted as a seek).
        s.adopted = false;
        const bool same_size = raw || (s.lead_width == width && s.lead_height == height);
        if (other_mode || outside_window || lead_time < 0 || !same_size) {
            discard();
            seek_source(src, 0.0, 0.0);
            s.filter.reset();
            s.ahead.clear();
            forget_recent(s);
            --src.seeks;
            return select_frames(s, t, raw, width, height);
        }
    }
    // Also when the input was read to its end with nothing held (a failed request): nothing
    // could be decoded again without a seek.
    auto restart = [&]() { return !still && (t > 1.0 || (src.input_ended && !s.filter.holding())); };
    if (!raw && (other_mode || outside_window || (lead_time < 0 && restart()))) {
        // A jump back to a picture shown a moment ago (scrubbing) is answered with it.
        if (std::shared_ptr<Image> shown = shown_picture(s, t, width, height)) return shown;
        if (!still) {
            if (std::shared_ptr<Image> recent = recent_picture(s, t, width, height)) return recent;
        }
    }
    if (other_mode || outside_window) {
        if (!still && t > 1.0) {
            // The emptied session seeks to t once more just below, and decodes from there:
            // nothing is decoded after this first seek.
            seek_source(src, t, 0.0);
            s.filter.reset();
            s.ahead.clear();
            forget_recent(s);
        } else {
            seek();
        }
        discard();
    }
    if (lead_time < 0 && restart()) seek();

    auto to_lead = [&](const AVFrame* f, double time) {
        if (raw) {
            convert_to_raw(s, f, s.raw_lead);
        } else {
            convert_lead(s, f, width, height);
            s.lead_width = width;
            s.lead_height = height;
        }
        lead_time = time;
    };
    auto to_next = [&](const AVFrame* f, double time) {
        if (raw) {
            convert_to_raw(s, f, s.raw_next);
        } else {
            // Kept as decoded: converted only if it becomes the lead, at the size asked now.
            av_frame_unref(s.next_frame.get());
            ffmpeg_check(av_frame_ref(s.next_frame.get(), f), "retain next source frame");
            s.next_width = width;
            s.next_height = height;
        }
        next_time = time;
    };
    // A next picture that became the lead (video mode) is converted once the call knows that
    // it stays the lead, also when decoding fails on the way.
    bool promoted = false;
    auto settle = [&]() {
        if (!promoted) return;
        promoted = false;
        convert_lead(s, s.next_frame.get(), s.next_width, s.next_height);
        s.lead_width = s.next_width;
        s.lead_height = s.next_height;
        av_frame_unref(s.next_frame.get());
    };
    auto drop_promoted = [&]() {
        promoted = false;
        av_frame_unref(s.next_frame.get());
    };
    if (next_time >= 0) {
        if (next_time <= t + eps) {
            // The next picture is due: it becomes the lead.
            if (raw) std::swap(s.raw_lead, s.raw_next);
            promoted = !raw;
            lead_time = next_time;
            next_time = -1.0;
        } else if (t < next_time - eps) {
            return s.lead;
        }
    }

    try {
        if (!receive()) {
            settle();
            return s.lead;
        }
        double f = frame_time(src, frame);
        if (f <= t + eps || lead_time < 0) {
            double candidate = f;
            for (;;) {
                candidate = f;
                av_frame_unref(s.selected.get());
                ffmpeg_check(av_frame_ref(s.selected.get(), frame), "retain selected source frame");
                if (!receive()) {
                    drop_promoted();
                    to_lead(s.selected.get(), candidate);
                    av_frame_unref(s.selected.get());
                    return s.lead;
                }
                f = frame_time(src, frame);
                if (!(f <= t + eps)) break;
            }
            drop_promoted();
            to_next(frame, f);
            to_lead(s.selected.get(), candidate);
            av_frame_unref(s.selected.get());
        } else {
            settle();
            to_next(frame, f);
        }
    } catch (...) {
        if (promoted) {
            try {
                settle();
            } catch (...) {
                lead_time = -1.0;
                empty_image(s.lead);
                s.lead_decoded.reset();
            }
        }
        throw;
    }
    return s.lead;
}

}  // namespace vantrel::media
