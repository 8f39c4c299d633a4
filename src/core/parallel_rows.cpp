#include "core/parallel_rows.h"

#include "core/errors.h"
#include "core/spin_wait.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

std::atomic<unsigned> g_thread_limit{0};

}  // namespace

bool spinning_pays() {
    static const bool pays = processor_count() >= 4;
    return pays;
}

unsigned processor_count() {
    static const unsigned count = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return count;
}

namespace {

unsigned thread_budget() {
    const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
    if (limit > 0) return limit;
    return processor_count();
}

// The first exception thrown by any band, kept for the caller.
class FirstError {
public:
    void run(const RowBody& body, int begin, int end) noexcept {
        try {
            body(begin, end);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
};

// One parallel_rows call: its bands are claimed one at a time, by the caller and by pool
// workers alike, so the caller never waits for a band nobody has started (calls from several
// threads at once, and calls inside a band, always finish).
struct Call {
    const RowBody* body;
    FirstError* error;
    int begin, end, chunk, bands;
    std::atomic<int> next{1};  // band 0 is the caller's
    // Workers that took this call from the queue and still use it: changed under `mutex`, read
    // without it while the caller spins.
    std::atomic<int> holders{0};
    std::mutex mutex;
    std::condition_variable released;

    // Runs unclaimed bands until none is left.
    void work() {
        for (int k = next.fetch_add(1); k < bands; k = next.fetch_add(1)) {
            const int band_begin = begin + k * chunk;
            const int band_end = std::min(band_begin + chunk, end);
            if (band_begin < band_end) error->run(*body, band_begin, band_end);
        }
    }
};

// How long an idle worker keeps looking for work before it sleeps. A frame is drawn in a run of
// calls close together (the conversion of each picture, each layer, the conversion of the
// result), so workers stay awake for a moment after each call rather than being woken for the
// next one.
std::chrono::microseconds spin_time() {
    return spinning_pays() ? std::chrono::microseconds(1000) : std::chrono::microseconds(0);
}

// Worker threads that live as long as the process, started as calls first need them. The pool
// is never destroyed: workers wait on it until the process ends.
class Pool {
public:
    static Pool& instance() {
        static Pool* pool = new Pool;  // NOLINT: deliberately never destroyed
        return *pool;
    }

    // Starts workers up to `wanted` (at most kMaxRowThreads - 1); returns how many exist.
    int reserve(int wanted) {
        const std::lock_guard<std::mutex> lock(mutex_);
        while (static_cast<int>(workers_) < wanted) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++workers_;
        }
        return static_cast<int>(workers_);
    }

    // Offers `copies` helpings of the call to the workers; only sleeping workers need waking.
    void post(Call* call, int copies) {
        int sleeping = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < copies; ++i) queue_.push_back(call);
            queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
            sleeping = sleepers_;
        }
        if (sleeping == 0) return;
        if (copies == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
    }

    // Takes back the helpings nobody picked up and waits until no worker uses the call.
    void retire(Call* call) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.erase(std::remove(queue_.begin(), queue_.end(), call), queue_.end());
            queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
        }
        if (spin_until([call] { return call->holders.load(std::memory_order_acquire) == 0; }, spin_time())) {
            // The last worker may still be inside its notify: the lock waits for it to leave.
            const std::lock_guard<std::mutex> lock(call->mutex);
            return;
        }
        std::unique_lock<std::mutex> lock(call->mutex);
        call->released.wait(lock, [call] { return call->holders == 0; });
    }

private:
    void serve() {
        for (;;) {
            (void)spin_until([this] { return queued_.load(std::memory_order_acquire) > 0; }, spin_time());
            Call* call = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                wake_.wait(lock, [this] { return !queue_.empty(); });
                --sleepers_;
                call = queue_.front();
                queue_.pop_front();
                queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
                // Counted while the queue is locked, so that retire() cannot miss this worker.
                const std::lock_guard<std::mutex> hold(call->mutex);
                ++call->holders;
            }
            call->work();
            const std::lock_guard<std::mutex> hold(call->mutex);
            if (--call->holders == 0) call->released.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call*> queue_;
    std::atomic<int> queued_{0};  // queue_.size(), for the spinning workers
    int sleepers_ = 0;            // workers waiting on wake_
    unsigned workers_ = 0;
};

}  // namespace

int row_band_count(int count, int grain) {
    if (count <= 0) return 0;
    const int budget = static_cast<int>(std::min<unsigned>(thread_budget(), kMaxRowThreads));
    return std::min(budget, std::max(count / std::max(grain, 1), 1));
}

void set_row_thread_limit(unsigned limit) { g_thread_limit.store(limit, std::memory_order_relaxed); }

void parallel_rows(int begin, int end, RowBody body, const RowPolicy& policy) {
    const int count = end - begin;
    if (count <= 0) return;
    const int n = row_band_count(count, policy.grain);
    if (n <= 1) {
        body(begin, end);
        return;
    }
    Pool& pool = Pool::instance();
    const int helpers = std::min(pool.reserve(n - 1), n - 1);
    if (helpers < n - 1 && policy.shortage == ThreadShortage::fail) throw EngineError(phrase::kThreadStart);

    FirstError error;
    Call call;
    call.body = &body;
    call.error = &error;
    call.begin = begin;
    call.end = end;
    call.chunk = (count + n - 1) / n;
    call.bands = n;
    if (helpers > 0) pool.post(&call, helpers);
    error.run(body, begin, std::min(begin + call.chunk, end));
    call.work();
    if (helpers > 0) pool.retire(&call);
    error.rethrow();
}

}  // namespace vantrel
