/*
 * Settles which matrix, range, primaries and transfer a decoded frame is shown with, and tells
 * from them whether the scaler can convert it unaided. resolve_colour starts from the frame's tags
 * and fills in what is missing; the predicates below it read that result. Nothing is kept between
 * calls.
 */
#include "media/frame_colour.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vantrel::media {

namespace {

// Full-range formats that the scaler knows as such without being told.
bool is_jpeg_format(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

// Matrices the scaler has coefficients for.
bool known_matrix(AVColorSpace m) {
    switch (m) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool has_colour_matrix(const AVFrame* frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // Hardware surfaces are refused as well, so a frame has to be in main memory before this can
    // be true.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))) return false;
    return desc->nb_components >= 3;
}

FrameColour resolve_colour(const AVFrame* frame) {
    FrameColour c;
    c.primaries = frame->color_primaries;
    c.transfer = frame->color_trc;
    c.matrix = frame->colorspace == AVCOL_SPC_BT2020_CL ? AVCOL_SPC_BT2020_NCL : frame->colorspace;
    // A matrix the scaler has no coefficients for is treated like a missing tag, so the result is
    // one that known_matrix accepts.
    if (!known_matrix(c.matrix)) {
        if (c.primaries == AVCOL_PRI_BT2020) {
            c.matrix = AVCOL_SPC_BT2020_NCL;
        } else {
            // Players' rule for untagged video: HD sizes are BT.709, smaller ones BT.601.
            const bool hd = frame->width >= 1280 || frame->height > 576;
            // Either side is enough: 1280x536 is HD by its width and 608x1080 by its height, while
            // 720x576 passes neither test.
            c.matrix = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        }
    }
    if (frame->color_range == AVCOL_RANGE_JPEG) {
        c.full_range = true;
    } else if (frame->color_range == AVCOL_RANGE_MPEG) {
        c.full_range = false;
    } else {
        c.full_range = is_jpeg_format(frame->format);
    }
    return c;
}

bool is_hdr(const FrameColour& colour) {
    return colour.transfer == AVCOL_TRC_SMPTE2084 || colour.transfer == AVCOL_TRC_ARIB_STD_B67;
}

bool needs_bt709_mapping(const FrameColour& colour) { return colour.primaries == AVCOL_PRI_BT2020 || is_hdr(colour); }

bool scaler_default_fits(const AVFrame* frame, const FrameColour& colour) {
    const bool bt601 = colour.matrix == AVCOL_SPC_BT470BG || colour.matrix == AVCOL_SPC_SMPTE170M;
    // A "j" format tagged as limited range fails here, because the scaler would take it for full
    // range.
    return bt601 && colour.full_range == is_jpeg_format(frame->format);
}

}  // namespace vantrel::media
