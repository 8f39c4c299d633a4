#pragma once

#include "core/image.h"
#include "media/decoded_picture.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace vantrel {

// A decoded picture at its native size, as `MediaPool::picture` returns it.
struct RawPicture {
    const AVFrame* frame = nullptr;  // borrowed: valid until the next call on the same pool
    int display_width = 0;           // frame width, swapped with the height for 90 / 270
    int display_height = 0;
    int rotation = 0;                // 0, 90, 180 or 270 degrees (the frame is not rotated)
    bool rgba = false;               // true: AV_PIX_FMT_RGBA; false: AV_PIX_FMT_NV12
};

struct MediaPoolStats {
    std::uint64_t video_sessions = 0;
    std::uint64_t audio_sessions = 0;
    std::uint64_t cache_bytes = 0;
    std::uint64_t seeks = 0;
};

// Told about the row bands [y0, y1) of a picture as a conversion makes them, from several
// threads at once (one band each). A conversion that makes the picture whole at once reports
// (picture, -1, -1). Bands may be reported of a picture that is not the answer in the end.
using PictureRows = std::function<void(const Image& picture, int y0, int y1)>;

// Open decoder sessions for the media files of a timeline, so that consecutive requests
// decode forward instead of reopening and seeking. One caller at a time; no locking.
class MediaPool {
public:
    // `sessions`: limit per session map (0 counts as 1); `bytes`: budget for decoded pictures.
    MediaPool(std::size_t sessions, std::size_t bytes);
    ~MediaPool();
    MediaPool(const MediaPool&) = delete;
    MediaPool& operator=(const MediaPool&) = delete;

    // The frame on screen at `seconds` of source time, fitted inside width x height without
    // enlarging, rotated upright, straight RGBA. Bounds unset; opaque when the source format
    // has no alpha. A non-empty `key` gives the path a decoder of its own. The picture is the
    // session's own, shared and never changed afterwards: copy it to modify it.
    std::shared_ptr<const Image> video(const std::string& path, double seconds, int width, int height, const std::string& key = {});
    // The same, telling `rows_done` about each row band of a conversion made for the answer as
    // soon as the band is made, on the thread that made it (see PictureRows).
    std::shared_ptr<const Image> video(const std::string& path, double seconds, int width, int height,
                                       const std::string& key, const PictureRows& rows_done);

    // The same, leaving the answer's pixels unmade when `unmade` accepts the picture and its
    // decoded frame converts by the scaler's known steps (see UnmadePicture); `unmade.decoded`
    // is then set, else reset.
    // A picture made after all is reported to `rows_done` when given, as above.
    std::shared_ptr<const Image> video(const std::string& path, double seconds, int width, int height,
                                       const std::string& key, UnmadePicture& unmade,
                                       const PictureRows* rows_done = nullptr);

    // The same frame selection at native size in RGBA or NV12, not rotated.
    RawPicture picture(const std::string& path, double seconds, const std::string& key = {});

    // 2 x count interleaved stereo floats at 48000 Hz: sample frames start .. start + count - 1.
    // Frames the source does not cover are 0.0.
    std::vector<float> audio(const std::string& path, long long start, int count, const std::string& key = {});

    // Hardware decoding for sessions that `video` opens from now on.
    void set_hw_decode(bool enabled);

    // Sessions opened from now on serve requests that move forward frame by frame (an
    // export): their decoders use two threads instead of one per core, which a jump to a
    // random time gains from but which only add memory where pictures are decoded ahead.
    // Sessions already open keep theirs. Off by default.
    void set_sequential_decoding(bool enabled);

    // Decoders of sessions still open when the pool ends are kept for a later pool of the
    // process that shares them too and opens the same unchanged file (bounded), and this pool
    // takes such decoders instead of opening the file again. Off by default.
    void share_idle_decoders(bool enabled);

    // Requests between begin_guess and end_guess are made ahead of time on a guess (the next
    // frame of a stream): the recent frames they decode are kept untrimmed, so that a guess not
    // taken (`taken` false) leaves what later requests find, and count, as it would have been
    // without them. A guess taken trims as the requests would have.
    void begin_guess();
    void end_guess(bool taken);

    MediaPoolStats stats() const;

private:
    // `video` with the session told about this request's row bands and unmade picture.
    std::shared_ptr<const Image> video_told(const std::string& path, double seconds, int width, int height,
                                            const std::string& key, const PictureRows* rows_done,
                                            UnmadePicture* unmade);

    friend struct MediaPoolProbe;  // test access to the hardware state (media_pool_probe.h)
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
