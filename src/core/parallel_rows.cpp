#include "core/parallel_rows.h"

#include "core/errors.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

std::atomic<unsigned> g_thread_limit{0};

unsigned thread_budget() {
    const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
    if (limit > 0) return limit;
    return std::max(1u, std::thread::hardware_concurrency());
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
    const int chunk = (count + n - 1) / n;
    FirstError error;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(n - 1));
    int unstarted = end;  // bands from here on found no thread
    for (int k = 1; k < n; ++k) {
        const int band_begin = begin + k * chunk;
        const int band_end = std::min(band_begin + chunk, end);
        if (band_begin >= band_end) break;
        try {
            workers.emplace_back([&error, &body, band_begin, band_end] { error.run(body, band_begin, band_end); });
        } catch (const std::system_error&) {
            unstarted = band_begin;
            break;
        }
    }
    const bool short_of_threads = unstarted < end;
    if (short_of_threads && policy.shortage == ThreadShortage::fail) {
        for (std::thread& t : workers) t.join();
        throw EngineError(phrase::kThreadStart);
    }
    error.run(body, begin, std::min(begin + chunk, end));
    if (short_of_threads) error.run(body, unstarted, end);
    for (std::thread& t : workers) t.join();
    error.rethrow();
}

}  // namespace vantrel
