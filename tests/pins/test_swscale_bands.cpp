// Pins a property of the installed FFmpeg that the exporter relies on: a scaler given several
// threads (one context per band of rows) converts RGBA to YUV 4:2:0 to exactly the bytes of one
// plain conversion, for every size. It tests the library, not the exporter; an FFmpeg upgrade
// that breaks it changes exported pictures.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(SwscalePin, ThreadedRgbaToYuvEqualsOneConversion) {
    // The sizes are even, so the halved chroma planes are exact. 2x2 has fewer rows than any of
    // the thread counts, and 322 gives an odd chroma width of 161.
    for (auto [w, h] : {std::pair{2, 2}, {64, 36}, {322, 182}, {1920, 1080}}) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
        // Seeding from the width gives the same noise on every run, so a mismatch can be repeated.
        std::mt19937 random(static_cast<unsigned>(w));
        for (auto& b : rgba) b = static_cast<std::uint8_t>(random());

        // The reference planes are packed without padding: 64x36 needs 2304 bytes of Y and 576
        // each of U and V.
        std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(w / 2) * (h / 2)), v(u.size());
        SwsContext* one = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(one, nullptr);
        const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
        const int src_stride[4] = {w * 4, 0, 0, 0};
        std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
        const int dst_stride[4] = {w, w / 2, w / 2, 0};
        sws_scale(one, src, src_stride, 0, h, dst, dst_stride);
        sws_freeContext(one);

        for (int threads : {3, 4, 8}) {
            // The context is allocated and initialised in separate steps because the thread count
            // is an option that has to be set before sws_init_context.
            SwsContext* banded = sws_alloc_context();
            av_opt_set_int(banded, "srcw", w, 0);
            av_opt_set_int(banded, "srch", h, 0);
            av_opt_set_int(banded, "src_format", AV_PIX_FMT_RGBA, 0);
            av_opt_set_int(banded, "dstw", w, 0);
            av_opt_set_int(banded, "dsth", h, 0);
            av_opt_set_int(banded, "dst_format", AV_PIX_FMT_YUV420P, 0);
            av_opt_set_int(banded, "sws_flags", SWS_BILINEAR, 0);
            av_opt_set_int(banded, "threads", threads, 0);
            ASSERT_GE(sws_init_context(banded, nullptr, nullptr), 0);
            AVFrame* in = av_frame_alloc();
            AVFrame* out = av_frame_alloc();
            in->format = AV_PIX_FMT_RGBA;
            in->width = w;
            in->height = h;
            in->data[0] = rgba.data();
            in->linesize[0] = w * 4;
            // The frame only borrows the pixels. The empty release function leaves them with the
            // vector, so freeing the frame keeps the source intact for the next thread count.
            in->buf[0] = av_buffer_create(rgba.data(), static_cast<int>(rgba.size()), [](void*, std::uint8_t*) {}, nullptr, 0);
            out->format = AV_PIX_FMT_YUV420P;
            out->width = w;
            out->height = h;
            // Format, width and height must be set before this call, which derives the plane sizes
            // from them. The alignment can make a row longer than the picture is wide.
            ASSERT_GE(av_frame_get_buffer(out, 32), 0);
            ASSERT_GE(sws_scale_frame(banded, out, in), 0);
            // Rows are compared one by one because the two sides may have different strides, and
            // padding bytes are not part of the picture.
            for (int row = 0; row < h; ++row)
                ASSERT_EQ(std::memcmp(out->data[0] + row * out->linesize[0], y.data() + row * w, w), 0) << w << " " << row;
            // Each chroma plane has half the rows and half the columns, so it is walked with its
            // own stride.
            for (int row = 0; row < h / 2; ++row) {
                ASSERT_EQ(std::memcmp(out->data[1] + row * out->linesize[1], u.data() + row * (w / 2), w / 2), 0);
                ASSERT_EQ(std::memcmp(out->data[2] + row * out->linesize[2], v.data() + row * (w / 2), w / 2), 0);
            }
            av_frame_free(&in);
            av_frame_free(&out);
            sws_freeContext(banded);
        }
    }
}

}  // namespace
