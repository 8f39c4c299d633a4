/*
 * Runs a producer callback on a background thread and queues references to its frames, so that a
 * consumer can take them without waiting for the decode. One mutex guards the queue, limits and
 * flags, and one condition variable serves both the worker and those waiting for it. start() sets
 * the producer and limits, run() fills the queue until a limit, the end or a failure, and take()
 * hands frames out in order. Call stop() before clear(), or a frame still being produced lands in
 * the emptied queue.
 */
#include "media/decode_ahead.h"

#include "media/stage_times.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <new>

namespace vantrel::media {

// Size without row padding: 1920x1080 in 8-bit 4:2:0 counts 3110400 bytes. A missing buffer or a
// failed size query counts as 0.
std::uint64_t frame_buffer_bytes(const AVFrame* f) {
    if (!f || !f->buf[0]) return 0;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DecodeAhead::start(Produce produce, std::size_t frames, std::uint64_t allowance, std::uint64_t frame_bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        produce_ = std::move(produce);
        max_frames_ = frames;
        allowance_ = allowance;
        frame_bytes_ = frame_bytes;
        running_ = true;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void DecodeAhead::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = false;
    // Waits out a producer call in progress; frames already queued can still be taken.
    wake_.wait(lock, [this] { return !busy_; });
}

void DecodeAhead::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    queue_bytes_ = 0;
    allowance_ = 0;
    failure_ = nullptr;
    ended_ = false;
}

bool DecodeAhead::take(FramePtr& out, std::uint64_t& decode_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        // A failure surfaces only after the frames queued before it, and is thrown once.
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            ended_ = false;
            std::rethrow_exception(failure);
        }
        return false;
    }
    out = std::move(queue_.front().frame);
    decode_us = queue_.front().decode_us;
    queue_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    return true;
}

bool DecodeAhead::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ && queue_.empty() && !failure_;
}

std::uint64_t DecodeAhead::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_bytes_;
}

std::size_t DecodeAhead::settled_frames() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Mirrors the negated wait condition in run(); the two must change together, or this could
    // wait forever.
    wake_.wait(lock, [this] {
        return !busy_ && (!running_ || ended_ || failure_ || queue_.size() >= max_frames_ ||
                          queue_bytes_ + frame_bytes_ > allowance_);
    });
    return queue_.size();
}

std::uint64_t DecodeAhead::reserved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(allowance_, queue_bytes_);
}

void DecodeAhead::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // With an allowance of 10 and an estimate of 3 per frame, the third frame starts at 6
        // queued, but a fourth would need 12.
        wake_.wait(lock, [this] {
            return quit_ || (running_ && !ended_ && !failure_ && queue_.size() < max_frames_ &&
                             queue_bytes_ + frame_bytes_ <= allowance_);
        });
        if (quit_) return;
        busy_ = true;
        // Copied under the lock, since start() may replace produce_ during the unlocked call.
        Produce produce = produce_;
        lock.unlock();

        FramePtr copy;
        std::exception_ptr failure;
        bool end = false;
        const auto begin = std::chrono::steady_clock::now();
        try {
            if (const AVFrame* frame = produce()) {
                copy = new_frame();
                if (av_frame_ref(copy.get(), frame) < 0) throw std::bad_alloc();
            } else {
                end = true;
            }
        } catch (...) {
            // An exception leaving the thread function would terminate the process, so it is kept
            // for take().
            failure = std::current_exception();
        }
        const std::uint64_t us = elapsed_us(begin);

        lock.lock();
        busy_ = false;
        if (failure) {
            failure_ = failure;
        } else if (end) {
            ended_ = true;
        } else {
            const std::uint64_t bytes = frame_buffer_bytes(copy.get());
            queue_bytes_ += bytes;
            queue_.push_back({std::move(copy), us, bytes});
        }
        wake_.notify_all();
    }
}

}  // namespace vantrel::media
