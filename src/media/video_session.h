#pragma once

#include "media/decode_ahead.h"
#include "media/decoded_picture.h"
#include "media/ffmpeg_ptr.h"
#include "media/hw_decode.h"
#include "media/source.h"
#include "media/video_filter.h"
#include "core/image.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::media {

// The parameters a cached RGBA scaler was made and set up for.
struct ScalerSetup {
    int src_w = 0, src_h = 0, src_format = -1, dst_w = 0, dst_h = 0, flags = 0;
    bool details = false;  // the frame's matrix and range were given to the scaler
    int matrix = 0;
    bool full_range = false;
    bool operator==(const ScalerSetup&) const = default;
};

// A picture of a session whose last holder let go, kept for the session's next conversion so
// that it reuses those pages rather than a fresh allocation the system must clear first. One is
// kept at most; frames being composed elsewhere may hold the others for a while.
struct PictureSpares {
    std::mutex mutex;
    std::unique_ptr<Image> spare;
};

// One open video source and the pictures selected from it, for `video` (images fitted to a
// size, rotated upright) or `picture` (raw frames at native size); one mode at a time.
struct VideoSession {
    Source src;
    ScalerPtr rgba_scaler;
    FramePtr selected;
    FramePtr scratch;
    // Handed out by `video` as it is: a picture still held by a caller is never written again.
    std::shared_ptr<Image> lead;
    // Set while the lead's pixels are unmade (see UnmadePicture): they are made from this frame
    // before the lead goes to any request but one that takes it unmade.
    std::shared_ptr<const DecodedPicture> lead_decoded;
    // The request being answered takes the lead unmade if it accepts it (see MediaPool::video).
    UnmadePicture* unmade = nullptr;
    std::shared_ptr<PictureSpares> spares = std::make_shared<PictureSpares>();
    // The frame after the lead as decoded (video mode): converted when it becomes the lead, so
    // that a jump never converts a picture it then throws away.
    FramePtr next_frame;
    double lead_time = -1.0;
    double next_time = -1.0;
    int lead_width = 0;  // the size asked for when the lead / next frame was taken
    int lead_height = 0;
    int next_width = 0;
    int next_height = 0;
    std::uint64_t last_use = 0;
    int rotation = 0;
    DownloadRing downloads;
    FramePtr raw_lead;
    FramePtr raw_next;
    double raw_lead_time = -1.0;
    double raw_next_time = -1.0;
    ScalerPtr raw_scaler;
    // Pictures that were the lead when a jump left them, most recent last, with the times they
    // were on screen (from their frame's time to the next frame's): scrubbing back to them
    // needs no decoding. (Pictures passed while playing forward are not kept: what is kept
    // depends only on the jumps, not on how far a session was read ahead.)
    struct Shown {
        double time;
        double end;
        int width;  // the size asked for
        int height;
        std::shared_ptr<Image> image;
    };
    std::deque<Shown> shown;
    // Frames decoded in display order since the last seek, oldest first, with their times on
    // screen (to the next frame's): a request near the playhead, either way, is converted from
    // one of them instead of seeking. Video mode in software only; none for sequential work.
    // The pool counts them at a fixed reservation, `recent_capacity` + kRecentSlack frames, and
    // trims them after each request to `recent_capacity` frames at or before the time asked
    // (`recent_anchor`), so what is kept follows the requests alone.
    struct Decoded {
        double time;
        double end;
        FramePtr frame;
    };
    std::deque<Decoded> recent;
    FramePtr recent_last;  // the last frame decoded, until the next one gives its end
    double recent_last_time = -1.0;
    std::uint64_t recent_budget = 0;  // bytes the pool allows for the reservation (0: none)
    bool recent_sized = false;
    std::size_t recent_capacity = 0;
    double recent_anchor = 0.0;
    bool recent_paused = false;  // none are added while the pool serves sequential work
    // A request made on a guess (see MediaPool::begin_guess) left its time here.
    bool guessed = false;
    double guess_anchor = 0.0;
    // Where decoding forward ends and a seek starts for the next request (video mode): a second
    // after the next picture, as the last request answered left it, so that one made on a guess
    // moves it only once taken (NaN: from the session as it is).
    double window_end = std::numeric_limits<double>::quiet_NaN();
    double guess_window_end = std::numeric_limits<double>::quiet_NaN();
    // How the decoder was opened (see `open_video_session`), for reuse by a later pool.
    bool opened_with_provider = false;
    bool opened_small_in_software = false;
    bool opened_sequential = false;  // with the few decoder threads of sequential work
    // Taken over from an earlier pool: its first request starts from the state a newly
    // opened session would have unless the held pictures serve it.
    bool adopted = false;
    std::string file_stamp;  // the file as it was when the session opened it
    VideoFilter filter;
    FramePtr heif;  // a HEIF still, decoded whole at open; the source then holds no input
    ScalerSetup rgba_setup;  // what rgba_scaler was made and set up for
    // Scalers of the row bands of a conversion that keeps the size (see `convert_to_image`), one
    // per band, made for `band_setup` and bands of `band_rows` rows.
    std::vector<ScalerPtr> band_scalers;
    ScalerSetup band_setup;
    int band_rows = 0;
    // Told about the conversions of the request being answered (see MediaPool::video).
    const std::function<void(const Image&, int, int)>* rows_done = nullptr;

    // Decoding ahead: the frame taken last from the queue, the size of the last frame decoded,
    // and the time of the last request (NaN before the first).
    FramePtr ahead_frame;
    std::uint64_t frame_bytes = 0;
    double last_request = std::numeric_limits<double>::quiet_NaN();
    // Last member: its thread stops before anything it decodes with goes away.
    DecodeAhead ahead;

    bool picture_mode() const { return raw_lead_time >= 0 || raw_next_time >= 0; }
    bool video_mode() const { return lead_time >= 0 || next_time >= 0; }
    // A hardware session whose downloads are too slow to keep.
    bool downloads_too_slow() const { return src.hardware && downloads.too_slow(); }
};

std::unique_ptr<VideoSession> open_video_session(const std::string& path, const DeviceProvider* provider,
                                                 bool small_pictures_in_software, bool sequential = false);

// Decides whether to seek, then decodes forward until the lead (on screen at t) and the next
// picture are known: images fitted inside width x height (raw = false) or raw frames (raw = true).
// Returns the picture on screen at t in video mode: the lead, or a picture shown a moment ago
// (then the session is left as it was).
std::shared_ptr<Image> select_frames(VideoSession& s, double t, bool raw, int width, int height);

// The steps of the scaler's direct conversion for pictures of this setup (8-bit 4:2:0 kept at
// its size), found once per setup and checked against the scaler; false when it does not
// follow them (or the vector converters that use them cannot run here).
bool direct_steps(const ScalerSetup& setup, YuvToRgbSteps& out);

// Makes the pixels of a lead left unmade.
void make_lead(VideoSession& s);

// Bytes of decoded pictures the session holds (the pool's byte budget counts these), with the
// frames decoded ahead or without them.
std::uint64_t video_session_bytes(const VideoSession& s);
std::uint64_t held_picture_bytes(const VideoSession& s);

// Lets the session's decoder thread decode up to a few frames ahead within `allowance` bytes.
void decode_ahead(VideoSession& s, std::uint64_t allowance);

// Frames decoded ahead at a time.
inline constexpr std::size_t kAheadFrames = 3;
// The same for sessions opened for sequential work: fewer, as they are asked for in turn (one on
// machines of two cores or fewer, whose cores are busy rendering anyway).
std::size_t sequential_ahead_frames();

// A picture shown earlier that is on screen at t for a request of this size, or none.
std::shared_ptr<Image> shown_picture(const VideoSession& s, double t, int width, int height);

// Bytes of the shown pictures; `trim_shown` drops the oldest of them.
std::uint64_t shown_bytes(const VideoSession& s);
bool trim_shown(VideoSession& s);

// Frames kept beyond the capacity of the recent frames for the requests made on a guess.
inline constexpr std::size_t kRecentSlack = 2;
inline constexpr std::size_t kRecentFrames = 12;

// A picture converted from the recent frames that is on screen at t, fitted to this size, or none.
std::shared_ptr<Image> recent_picture(VideoSession& s, double t, int width, int height);
// Bytes reserved for the recent frames.
std::uint64_t recent_bytes(const VideoSession& s);
// Keeps at most `recent_capacity` recent frames at or before `recent_anchor` (the oldest go),
// and `recent_capacity` + kRecentSlack in all (the farthest after it go).
void trim_recent(VideoSession& s);
// Forgets the recent frames (after a seek, or when the session changes hands).
void forget_recent(VideoSession& s);

}  // namespace vantrel::media
