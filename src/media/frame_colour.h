#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vantrel::media {

// The colour description a decoded picture is shown with: its own tags, and for what is
// untagged what players assume (BT.709 for HD sizes, BT.601 below; the range from the pixel
// format).
struct FrameColour {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    bool full_range = false;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
};

// Whether the frame's pixels are Y'CbCr with a colour matrix (not RGB, palette or grey).
bool has_colour_matrix(const AVFrame* frame);

FrameColour resolve_colour(const AVFrame* frame);

// Wide-gamut (BT.2020 primaries) and HDR (PQ, HLG) pictures need a conversion to BT.709 in
// linear light, which the scaler cannot do.
bool needs_bt709_mapping(const FrameColour& colour);
bool is_hdr(const FrameColour& colour);

// Whether the scaler's own default (BT.601 matrix; full range only for the "j" formats) is
// the frame's colour already: such frames are converted exactly as they always were.
bool scaler_default_fits(const AVFrame* frame, const FrameColour& colour);

}  // namespace vantrel::media
