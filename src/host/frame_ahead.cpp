#include "host/frame_ahead.h"

#include "core/json_read.h"
#include "media/stage_times.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace vantrel {

using nlohmann::json;

namespace {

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

FrameAhead::~FrameAhead() { (void)take(nullptr); }

FrameAhead::Counters FrameAhead::counters() {
    Counters values{};
    const auto refs = counter_refs();
    for (std::size_t i = 0; i < refs.size(); ++i) values[i] = refs[i]->load(std::memory_order_relaxed);
    return values;
}

void FrameAhead::start(std::shared_ptr<RenderCore> core, std::int64_t frame, bool nv12) {
    (void)take(nullptr);
    core_ = std::move(core);
    result_ = RenderedFrame{};
    result_.frame = frame;
    result_.nv12 = nv12;
    rendered_ = false;
    before_ = counters();
    try {
        worker_ = std::thread([this] {
            try {
                if (result_.nv12) {
                    result_.yuv = core_->frame_nv12(result_.frame);
                } else {
                    result_.rgba = core_->frame(result_.frame, json::array());
                }
                rendered_ = true;
            } catch (...) {
                // The request, if it comes, renders the frame itself and reports what fails.
            }
        });
    } catch (...) {
        core_.reset();  // no thread to spare: nothing is rendered ahead
    }
}

std::optional<RenderedFrame> FrameAhead::take(const json* request) {
    if (!worker_.joinable()) return std::nullopt;
    worker_.join();
    std::shared_ptr<RenderCore> core = std::move(core_);
    if (rendered_ && request && asks_for_plain_frame(*request, result_.frame, result_.nv12)) {
        rendered_ = false;
        return std::move(result_);
    }
    // Not asked for: the work it did never happened as far as the counters tell.
    const Counters after = counters();
    const auto refs = counter_refs();
    for (std::size_t i = 0; i < refs.size(); ++i) refs[i]->fetch_sub(after[i] - before_[i], std::memory_order_relaxed);
    result_ = RenderedFrame{};
    rendered_ = false;
    return std::nullopt;
}

}  // namespace vantrel
