#pragma once

#include "core/image.h"
#include "media/decoded_picture.h"

#include <cstdint>

namespace vantrel {

// The YUV matrix of a limited-range 8-bit picture: BT.601 for standard definition, BT.709 for
// HD and larger.
enum class YuvMatrix { bt601, bt709 };

// Destination of a 4:2:0 conversion: the luma plane, then either one plane of interleaved
// U, V pairs (NV12: `v` null, `chroma_stride` in bytes of the pair rows) or two planes.
struct Yuv420Planes {
    std::uint8_t* y = nullptr;
    int y_stride = 0;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    int chroma_stride = 0;
};

// Converts an RGBA picture (rows of 4 x width bytes, alpha ignored) of even size to limited-range
// YUV 4:2:0 with the media library scaler's integer arithmetic (its bilinear conversion: luma
// per pixel, chroma from pixel pairs filtered over four rows), in row bands over up to `threads`
// threads (large pictures only). The bytes equal the scaler's for the same matrix. Pictures less than 8 rows high
// take the scaler itself, whose filter is different there.
void rgba_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                    int threads);

// The same conversion made band by band while the picture's rows are still being made (at
// least 8 rows high, even band edges): `rgba_band_to_yuv420` converts the luma of rows [y0, y1)
// and the chroma rows that read only those rows; once the rows on both sides of an inner band
// edge y are made, `rgba_edge_to_yuv420` converts the two chroma rows beside it. Together they
// give the bytes of rgba_to_yuv420.
void rgba_band_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                         int y0, int y1);
void rgba_edge_to_yuv420(const std::uint8_t* rgba, int width, int height, YuvMatrix matrix, const Yuv420Planes& out,
                         int y);

// A picture left unmade by the media pool (see DecodedPicture), converted straight to YUV 4:2:0:
// the bytes rgba_to_yuv420 gives for the RGBA picture the scaler would have made of it, in one
// pass over the decoded planes, in row bands over up to `threads` threads.
void decoded_to_yuv420(const DecodedPicture& picture, YuvMatrix matrix, const Yuv420Planes& out, int threads);

// The RGBA picture the scaler would have made of it (alpha 255), in `out` (sized here).
void decoded_to_rgba(const DecodedPicture& picture, Image& out);

// Worker threads worth using for a conversion on this process's processors (at most 8).
int conversion_threads();

}  // namespace vantrel
