#include "playback/playback.h"

#include "core/errors.h"
#include "core/parallel_rows.h"
#include "platform/audio_output.h"
#include "playback/audio_clock_map.h"
#include "render/render_core.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json playback_json(const PlaybackSnapshot& s) {
    json j;
    j["buffering"] = s.buffering;
    j["ended"] = s.ended;
    j["error"] = s.error;
    j["frame"] = s.frame;
    j["generation"] = s.generation;
    j["playing"] = s.playing;
    j["presentedFrame"] = s.presentedFrame;
    j["queuedAudioSamples"] = s.queuedAudioSamples;
    j["queuedBytes"] = s.queuedBytes;
    j["queuedFrames"] = s.queuedFrames;
    j["sample"] = s.sample;
    j["sink"] = s.sink;
    j["underruns"] = s.underruns;
    return j;
}

namespace {

constexpr std::size_t kMaxAudioBlocks = 30;
constexpr std::size_t kOutputStartBlocks = 5;
constexpr std::int64_t kMaxBlockSamples = 96000;  // the largest block the mixer renders
constexpr int kTestSinkFrames = 480;
constexpr int kRingFrames = 4800;

struct AudioBlock {
    std::int64_t start = 0;
    std::vector<float> samples;  // interleaved left/right
    std::size_t read_offset = 0; // floats already handed to the output
};

struct QueuedFrame {
    std::int64_t start = 0;
    std::int64_t frame = 0;
    std::shared_ptr<const Image> picture;
};

struct Pulled {
    std::int64_t position = 0;
    std::int32_t frames = 0;  // real frames; the rest of the buffer is silence
};

// The platform sink's ring between the output thread and the device callback. The
// callback takes only this mutex.
struct OutputRing {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<float> frames = std::vector<float>(2 * kRingFrames, 0.0f);
    int read_index = 0;
    int fill = 0;
    std::uint64_t consumed = 0;

    void write(const float* data, int n) {
        std::lock_guard lock(mutex);
        if (kRingFrames - fill < n) throw EngineError("audio buffer overflow");
        for (int j = 0; j < n; ++j) {
            const int at = (read_index + fill + j) % kRingFrames;
            frames[2 * at] = data[2 * j];
            frames[2 * at + 1] = data[2 * j + 1];
        }
        fill += n;
    }

    static void render(void* context, float* out, int n) {
        auto* ring = static_cast<OutputRing*>(context);
        {
            std::lock_guard lock(ring->mutex);
            const int take = std::min(ring->fill, n);
            for (int j = 0; j < take; ++j) {
                const int at = (ring->read_index + j) % kRingFrames;
                out[2 * j] = ring->frames[2 * at];
                out[2 * j + 1] = ring->frames[2 * at + 1];
            }
            std::fill(out + 2 * take, out + 2 * n, 0.0f);
            ring->read_index = (ring->read_index + take) % kRingFrames;
            ring->fill -= take;
            ring->consumed += static_cast<std::uint64_t>(n);
        }
        ring->cv.notify_all();
    }
};

// Frames composed at once beside the fetching of the next ones.
constexpr std::size_t kFramesInFlight = 3;

// Compose threads for playback: one on small machines, two otherwise.
int composing_threads() { return processor_count() >= 4 ? 2 : 1; }

// Threads that compose fetched frames (RenderCore::compose reads only the document and what was
// fetched). With no thread started, frames are composed by the caller as they are submitted.
class ComposeWorkers {
public:
    using Picture = std::shared_ptr<const Image>;

    ComposeWorkers(const RenderCore& core, int threads) : core_(core) {
        for (int k = 0; k < threads; ++k) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~ComposeWorkers() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    ComposeWorkers(const ComposeWorkers&) = delete;
    ComposeWorkers& operator=(const ComposeWorkers&) = delete;

    // Composes `inputs`, which the caller keeps, unchanged, until the result is ready: the
    // fetched pictures are released on the thread that fetched them, where the pool reuses them.
    std::shared_future<Picture> submit(const FrameInputs& inputs) {
        std::packaged_task<Picture()> task([this, &inputs] { return compose(inputs); });
        std::shared_future<Picture> result = task.get_future().share();
        if (threads_.empty()) {
            task();
            return result;
        }
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result;
    }

private:
    Picture compose(const FrameInputs& inputs) const {
        auto canvas = std::make_shared<Image>();
        core_.compose(inputs, *canvas);
        return canvas;
    }

    void serve() {
        for (;;) {
            std::packaged_task<Picture()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closed, with every job done
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }

    const RenderCore& core_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Picture()>> jobs_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

struct Playback::Engine {
    std::shared_ptr<RenderCore> core;
    std::int64_t frame_count = 0;
    std::int64_t end_sample = 0;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<AudioBlock> audio;
    std::deque<QueuedFrame> frames;
    std::thread render_thread;
    std::thread output_thread;
    std::atomic<bool> stop{true};
    std::atomic<bool> render_done{false};
    std::uint64_t generation = 0;
    std::int64_t sample = 0;
    std::int64_t frame = 0;
    std::int64_t presented_frame = -1;
    bool playing = false;
    bool buffering = false;
    bool ended = false;
    std::uint64_t underruns = 0;
    std::string sink;
    std::string error;
    Clock::time_point clock_time = Clock::now();
    mutable std::int64_t last_reported = 0;

    explicit Engine(std::shared_ptr<RenderCore> c) : core(std::move(c)) {
        frame_count = core->timeline.duration;
        end_sample = core->timeline.timebase.sample_boundary(frame_count);
    }

    // The frame that contains timeline sample s.
    std::int64_t frame_of(std::int64_t s) const {
        const Timebase& tb = core->timeline.timebase;
        std::int64_t f = static_cast<std::int64_t>(static_cast<__int128>(s) * tb.num /
                                                   (static_cast<__int128>(tb.den) * kSampleRate));
        if (f + 1 < frame_count && s >= tb.sample_boundary(f + 1)) ++f;
        return std::min(f, std::max<std::int64_t>(frame_count - 1, 0));
    }

    void halt() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        cv.notify_all();
        if (render_thread.joinable()) render_thread.join();
        if (output_thread.joinable()) output_thread.join();
        std::lock_guard lock(mutex);
        playing = false;
        buffering = false;
        audio.clear();
    }

    void fail(const std::string& message) {
        {
            std::lock_guard lock(mutex);
            error = message;
            playing = false;
            buffering = false;
            stop = true;
        }
        cv.notify_all();
    }

    PlaybackSnapshot snapshot_locked() const {
        PlaybackSnapshot s;
        s.generation = generation;
        s.sample = sample;
        s.frame = frame;
        s.presentedFrame = -1;
        s.playing = playing;
        s.buffering = buffering;
        s.ended = ended;
        s.underruns = underruns;
        s.sink = sink;
        s.error = error;
        s.queuedFrames = frames.size();
        for (const AudioBlock& block : audio) {
            s.queuedAudioSamples += (block.samples.size() - block.read_offset) / 2;
            s.queuedBytes += block.samples.size() * sizeof(float);
        }
        for (const QueuedFrame& queued : frames) s.queuedBytes += queued.picture->pixels.size();
        return s;
    }

    // Waits while the audio queue is full; false once stopped, else the queue length.
    bool wait_for_room(std::size_t& queued) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop || audio.size() < kMaxAudioBlocks; });
        queued = audio.size();
        return !stop;
    }

    // Renders from the frame of sample `s` on: fetches each frame's pictures on this thread (the
    // render core's pool is used here only), composes up to `kFramesInFlight` of them at once on
    // workers, and queues pictures and sound in frame order.
    void render_loop(std::int64_t s) {
        try {
            const Timebase& tb = core->timeline.timebase;
            std::int64_t i = frame_of(s);
            const std::int64_t start_frame = i;
            std::shared_future<std::shared_ptr<const Image>> previous;
            std::int64_t previous_index = -1;
            const json no_drafts = json::array();
            std::size_t queued = 0;
            struct InFlight {
                std::int64_t index = 0;
                std::int64_t a = 0, b = 0, block_end = 0;
                std::shared_ptr<const FrameInputs> inputs;  // kept here until composed
                std::shared_future<std::shared_ptr<const Image>> picture;
                std::vector<float> samples;
            };
            std::deque<InFlight> flight;
            // Declared after the frames in flight: its threads finish composing them before
            // their inputs go.
            ComposeWorkers workers(*core, composing_threads());
            bool fetched_all = false;
            while (wait_for_room(queued)) {
                // Frames fetched ahead while the first of them is composed.
                // A frame whose sound takes several blocks is finished before the next is fetched,
                // so that the sound is mixed in order.
                while (!fetched_all && flight.size() < kFramesInFlight &&
                       (flight.empty() || (queued + flight.size() < kMaxAudioBlocks &&
                                           flight.back().block_end == flight.back().b))) {
                    // Behind after the first second: keep the sound flowing, repeat the picture.
                    InFlight next;
                    if (!(previous.valid() && queued < 2 && i > start_frame + 30)) {
                        next.inputs = std::make_shared<const FrameInputs>(core->fetch(i, no_drafts));
                        previous = workers.submit(*next.inputs);
                        previous_index = i;
                    }
                    next.index = previous_index;
                    next.picture = previous;
                    next.a = std::max(tb.sample_boundary(i), s);
                    ++i;
                    next.b = std::min(tb.sample_boundary(i), end_sample);
                    // A frame longer than one audio block (slower than half a frame per second)
                    // queues its picture with the first block and its remaining sound block by block.
                    next.block_end = next.b - next.a > kMaxBlockSamples ? next.a + kMaxBlockSamples : next.b;
                    next.samples = core->audio(next.a, static_cast<int>(next.block_end - next.a));
                    flight.push_back(std::move(next));
                    if (i >= frame_count) fetched_all = true;
                }
                if (flight.empty()) break;
                InFlight done = std::move(flight.front());
                flight.pop_front();
                std::shared_ptr<const Image> picture = done.picture.get();
                {
                    std::lock_guard lock(mutex);
                    if (!stop) {
                        frames.push_back({done.a, done.index, std::move(picture)});
                        audio.push_back({done.a, std::move(done.samples), 0});
                    }
                }
                cv.notify_all();
                std::int64_t block_end = done.block_end;
                while (block_end < done.b && wait_for_room(queued)) {
                    const std::int64_t start = block_end;
                    block_end = done.b - start > kMaxBlockSamples ? start + kMaxBlockSamples : done.b;
                    std::vector<float> samples = core->audio(start, static_cast<int>(block_end - start));
                    {
                        std::lock_guard lock(mutex);
                        if (!stop) audio.push_back({start, std::move(samples), 0});
                    }
                    cv.notify_all();
                }
                if (fetched_all && flight.empty()) break;
            }
            {
                std::lock_guard lock(mutex);
                render_done = true;
            }
            cv.notify_all();
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    Pulled pull(float* out, int n) {
        std::fill(out, out + 2 * n, 0.0f);
        Pulled result;
        {
            std::lock_guard lock(mutex);
            result.position = audio.empty() ? sample
                                            : audio.front().start + static_cast<std::int64_t>(audio.front().read_offset / 2);
            while (result.frames < n && !audio.empty()) {
                AudioBlock& block = audio.front();
                const std::size_t available = (block.samples.size() - block.read_offset) / 2;
                const std::size_t take = std::min<std::size_t>(available, static_cast<std::size_t>(n - result.frames));
                std::copy_n(block.samples.data() + block.read_offset, 2 * take, out + 2 * result.frames);
                block.read_offset += 2 * take;
                result.frames += static_cast<std::int32_t>(take);
                if (block.read_offset >= block.samples.size()) audio.pop_front();
            }
            if (result.frames < n && !render_done) ++underruns;
        }
        cv.notify_all();
        return result;
    }

    void clock_update(AudioClockMap& map, std::int64_t device_position, bool underrun) {
        bool finished = false;
        {
            std::lock_guard lock(mutex);
            sample = map.consumed(device_position);
            frame = frame_of(sample);
            buffering = underrun && !render_done;
            clock_time = Clock::now();
            while (frames.size() >= 2 && frames[1].start <= sample) frames.pop_front();
            if (render_done && sample >= end_sample) {
                ended = true;
                playing = false;
                buffering = false;
                stop = true;
                finished = true;
            }
        }
        if (finished) cv.notify_all();
    }

    void output_loop(std::int64_t s, bool test_sink) {
        try {
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stop || render_done || audio.size() > kOutputStartBlocks; });
                if (stop) return;
            }
            AudioClockMap map(s);
            if (test_sink) {
                run_test_sink(map);
            } else {
                run_device_sink(map);
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    // Consumes 480 frames every 10 ms against absolute deadlines, so it does not drift.
    void run_test_sink(AudioClockMap& map) {
        std::vector<float> buffer(2 * kTestSinkFrames);
        const Clock::time_point t0 = Clock::now();
        std::int64_t device = 0;
        for (std::int64_t k = 1; !stop; ++k) {
            const Pulled pulled = pull(buffer.data(), kTestSinkFrames);
            map.submitted(device, kTestSinkFrames, pulled.position, pulled.frames);
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * k));
            device += kTestSinkFrames;
            clock_update(map, device, pulled.frames < kTestSinkFrames);
        }
    }

    void run_device_sink(AudioClockMap& map) {
        OutputRing ring;
        AudioOutput output(&OutputRing::render, &ring);
        const std::int64_t latency = output.buffer_frames() < 48000 ? output.buffer_frames() : 0;
        std::vector<float> buffer(2 * kRingFrames);
        auto consumed = [&] {
            std::lock_guard lock(ring.mutex);
            return static_cast<std::int64_t>(ring.consumed);
        };
        auto free_frames = [&] {
            std::lock_guard lock(ring.mutex);
            return kRingFrames - ring.fill;
        };

        int free = free_frames();
        Pulled pulled = pull(buffer.data(), free);
        map.submitted(0, free, pulled.position, pulled.frames);
        ring.write(buffer.data(), free);
        output.start();
        std::int64_t head = free;
        while (!stop) {
            {
                std::unique_lock lock(ring.mutex);
                ring.cv.wait_for(lock, std::chrono::milliseconds(20));
            }
            const std::int64_t heard = std::max<std::int64_t>(consumed() - latency, 0);
            clock_update(map, heard, false);
            if (stop) break;
            free = free_frames();
            if (free < 1) continue;
            const std::int64_t used = consumed();
            pulled = pull(buffer.data(), free);
            // The device played silence past what was written: the next block starts there.
            head = std::max(head, used);
            map.submitted(head, free, pulled.position, pulled.frames);
            ring.write(buffer.data(), free);
            clock_update(map, heard, pulled.frames < free);
            head += free;
        }
        output.stop();
        clock_update(map, std::max<std::int64_t>(consumed() - latency, 0), false);
    }
};

Playback::Playback(std::shared_ptr<RenderCore> core) : engine_(std::make_unique<Engine>(std::move(core))) {}

Playback::~Playback() { engine_->halt(); }

void Playback::play(std::int64_t s, bool test_sink) {
    Engine& e = *engine_;
    e.halt();
    if (s < 0 || s > e.end_sample) throw EngineError("playback sample outside timeline");
    {
        std::lock_guard lock(e.mutex);
        ++e.generation;
        e.sample = s;
        e.frame = e.frame_of(s);
        e.error.clear();
        e.underruns = 0;
        e.ended = s == e.end_sample;
        e.playing = e.buffering = s < e.end_sample;
        e.sink = test_sink ? "test" : "wasapi";
        e.frames.clear();
        e.render_done = false;
        e.clock_time = Clock::now();
        e.last_reported = s;
    }
    if (s == e.end_sample) return;
    e.stop = false;
    try {
        e.render_thread = std::thread([&e, s] { e.render_loop(s); });
        e.output_thread = std::thread([&e, s, test_sink] { e.output_loop(s, test_sink); });
    } catch (const std::system_error&) {
        e.halt();
        throw EngineError(phrase::kThreadStart);
    }
}

void Playback::pause() { engine_->halt(); }

PlaybackSnapshot Playback::state() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->snapshot_locked();
}

std::shared_ptr<const Image> Playback::picture(PlaybackSnapshot& snapshot, std::int64_t lead) const {
    const Engine& e = *engine_;
    std::lock_guard lock(e.mutex);
    snapshot = e.snapshot_locked();
    std::int64_t p = snapshot.sample;
    if (snapshot.playing && !snapshot.buffering && !snapshot.ended) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - e.clock_time).count();
        const std::int64_t ahead = us > 0 ? us * kSampleRate / 1000000 : 0;
        p += std::min<std::int64_t>(ahead, 2400);  // extrapolate by at most 50 ms
    }
    p = std::min(std::max(e.last_reported, p), e.end_sample);
    e.last_reported = p;
    snapshot.sample = p;
    snapshot.frame = e.frame_of(p);
    if (e.frames.empty()) return nullptr;
    const std::int64_t due = p + std::min<std::int64_t>(std::max<std::int64_t>(lead, 0), 4800);
    snapshot.frame = e.frame_of(due);
    std::size_t chosen = e.frames.size() - 1;
    for (std::size_t k = 0; k + 1 < e.frames.size(); ++k) {
        if (e.frames[k + 1].start > due) {
            chosen = k;
            break;
        }
    }
    snapshot.presentedFrame = e.frames[chosen].frame;
    return e.frames[chosen].picture;
}

}  // namespace vantrel
