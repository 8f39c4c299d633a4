#include "host/frame_ahead.h"

#include "core/spin_wait.h"

#include "core/json_read.h"
#include "media/stage_times.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace vantrel {

using nlohmann::json;

namespace {

// About the longest a frame ahead takes to draw at 1080p on a machine that spins.
constexpr std::chrono::microseconds kSpinForFrame{4000};

std::array<std::atomic<std::uint64_t>*, 9> counter_refs() {
    StageTimes& t = stage_times();
    return {&t.frames, &t.hw_frames, &t.decoded, &t.decode_us, &t.download_us,
            &t.convert_us, &t.composite_us, &t.audio_us, &t.frame_us};
}

}  // namespace

bool asks_for_plain_frame(const json& request, std::int64_t frame, bool nv12) {
    if (!request.is_object()) return false;
    const auto op = request.find("op");
    if (op == request.end() || !op->is_string() || op->get_ref<const std::string&>() != "frame") return false;
    const auto index = request.find("frame");
    if (index == request.end() || !index->is_number() || json_int64(*index) != frame) return false;
    const auto format = request.find("format");
    std::string name = "rgba";
    if (format != request.end()) {
        if (!format->is_string()) return false;
        name = format->get<std::string>();
    }
    if (name != (nv12 ? "nv12" : "rgba")) return false;
    if (nv12) return true;  // drafts are ignored for NV12
    const auto drafts = request.find("drafts");
    return drafts == request.end() || (drafts->is_array() && drafts->empty());
}

FrameAhead::~FrameAhead() {
    (void)take(nullptr);
    if (!worker_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

FrameAhead::Counters FrameAhead::counters() {
    Counters values{};
    const auto refs = counter_refs();
    for (std::size_t i = 0; i < refs.size(); ++i) values[i] = refs[i]->load(std::memory_order_relaxed);
    return values;
}

void FrameAhead::start(std::shared_ptr<RenderCore> core, std::int64_t frame, bool nv12,
                       std::vector<std::uint8_t> storage) {
    (void)take(nullptr);
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { serve(); });
        } catch (...) {
            return;  // no thread to spare: nothing is rendered ahead
        }
    }
    core_ = std::move(core);
    result_ = RenderedFrame{};
    result_.frame = frame;
    result_.nv12 = nv12;
    storage_ = std::move(storage);
    rendered_ = false;
    before_ = counters();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
        busy_ = true;
        rendering_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void FrameAhead::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || busy_; });
        if (quit_) return;
        lock.unlock();
        render();
        lock.lock();
        busy_ = false;
        rendering_.store(false, std::memory_order_release);
        wake_.notify_all();
    }
}

void FrameAhead::render() {
    core_->pool.begin_guess();
    try {
        if (result_.nv12) {
            result_.yuv = core_->frame_nv12(result_.frame, std::move(storage_));
        } else {
            result_.rgba = core_->frame(result_.frame, json::array(), std::move(storage_));
        }
        rendered_ = true;
    } catch (...) {
        // The request, if it comes, renders the frame itself and reports what fails.
    }
}

std::optional<RenderedFrame> FrameAhead::take(const json* request, std::vector<std::uint8_t>* spare) {
    {
        // The next request usually comes while the frame is still being drawn: with processors
        // to spare, this thread watches for the end of it instead of sleeping until woken.
        if (spinning_pays()) {
            (void)spin_until([this] { return !rendering_.load(std::memory_order_acquire); }, kSpinForFrame);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!pending_) return std::nullopt;
        wake_.wait(lock, [this] { return !busy_; });
        pending_ = false;
    }
    std::shared_ptr<RenderCore> core = std::move(core_);
    if (rendered_ && request && asks_for_plain_frame(*request, result_.frame, result_.nv12)) {
        core->pool.end_guess(true);
        rendered_ = false;
        return std::move(result_);
    }
    // The media pool keeps what it would have kept had the frame never been rendered.
    core->pool.end_guess(false);
    // Not asked for: the work it did never happened as far as the counters tell.
    const Counters after = counters();
    const auto refs = counter_refs();
    for (std::size_t i = 0; i < refs.size(); ++i) refs[i]->fetch_sub(after[i] - before_[i], std::memory_order_relaxed);
    if (spare) {
        if (rendered_) {
            *spare = result_.nv12 ? std::move(result_.yuv.bytes) : std::move(result_.rgba.pixels);
        } else {
            *spare = std::move(storage_);
        }
    }
    result_ = RenderedFrame{};
    storage_ = {};
    rendered_ = false;
    return std::nullopt;
}

}  // namespace vantrel
