#pragma once

#include "media/ffmpeg_ptr.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel::media {

// A decoder thread of one session that keeps the next frames decoded between requests. It
// runs only while started: the session stops it before touching its decoder, takes the frames
// decoded so far in order, and starts it again when its requests move forward. Frames are
// kept within a byte allowance given at each start; a decoding failure is kept and raised to
// the session at the point where it would have met it.
class DecodeAhead {
public:
    // Decodes the session's next frame (nullptr at the end of the stream); runs on the thread.
    using Produce = std::function<const AVFrame*()>;

    DecodeAhead() = default;
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Lets the thread decode up to `frames` frames while they fit in `allowance` bytes, each
    // counted as `frame_bytes` until it is decoded. The thread is made on first use.
    void start(Produce produce, std::size_t frames, std::uint64_t allowance, std::uint64_t frame_bytes);
    // Waits until the thread is idle; it stays so until the next start.
    void stop();
    // Drops the frames decoded ahead and a kept failure (after a seek they are stale). Stopped only.
    void clear();

    // The next frame decoded ahead into `out`, with its decoding time. False when none is
    // queued; a kept failure is raised instead. Stopped only.
    bool take(FramePtr& out, std::uint64_t& decode_us);
    // True when the thread met the end of the stream (nothing more to take after the queue).
    bool ended() const;

    // The number of frames queued once the thread has decoded all it may (for tests).
    std::size_t settled_frames();
    // Bytes of the frames queued (safe while running).
    std::uint64_t bytes() const;
    // Bytes set aside for the queue: the last allowance given (until a clear), or what it holds
    // if more. Unlike `bytes`, it does not depend on how far the thread has got.
    std::uint64_t reserved() const;

private:
    void run();

    struct Item {
        FramePtr frame;
        std::uint64_t decode_us = 0;
        std::uint64_t bytes = 0;
    };
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::uint64_t queue_bytes_ = 0;
    std::uint64_t allowance_ = 0;
    std::uint64_t frame_bytes_ = 0;
    std::size_t max_frames_ = 0;
    Produce produce_;
    std::exception_ptr failure_;
    bool running_ = false;
    bool busy_ = false;
    bool ended_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Bytes of a decoded picture as a tightly packed buffer of its format (0 without pixels).
std::uint64_t frame_buffer_bytes(const AVFrame* frame);

}  // namespace vantrel::media
