#pragma once

// The one row runner of the engine's kernels. A kernel prepares its per-call constants, then
// hands a body that draws rows [begin, end) to parallel_rows, which splits the range into
// contiguous bands and runs them on up to kMaxRowThreads threads. Every kernel computes each
// row the same way whatever the split, so the split never changes a byte.
//
// The bands run on a pool of worker threads that lives as long as the process (started as calls
// first need them), so a call costs no thread creation.

#include <concepts>
#include <type_traits>

namespace vantrel {

inline constexpr int kRowGrain = 48;      // rows each band gets at least
inline constexpr int kMaxRowThreads = 8;  // bands of one call, the calling thread included

// The processors this process may run on (taskset, cgroup cpusets), else the hardware count.
// Thread counts follow this rather than std::thread::hardware_concurrency(), which ignores
// the affinity mask and would put, say, seven decoder threads on two allowed cores.
unsigned processor_count();

// What happens when a band's thread cannot be started.
enum class ThreadShortage {
    run_on_caller,  // the calling thread also draws the bands that found no thread
    fail,           // the threads already running are joined, then "thread constructor failed" is raised
};

struct RowPolicy {
    int grain = kRowGrain;  // items per band at least, when an item is not one row (a block, a column)
    ThreadShortage shortage = ThreadShortage::run_on_caller;
};

// A borrowed reference to the body: no allocation, valid for the duration of the call.
class RowBody {
public:
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, RowBody>) && std::invocable<const F&, int, int>
    RowBody(const F& body) noexcept  // NOLINT: implicit, so that a lambda can be passed directly
        : object_(&body), call_([](const void* object, int begin, int end) {
              (*static_cast<const F*>(object))(begin, end);
          }) {}
    void operator()(int begin, int end) const { call_(object_, begin, end); }

private:
    const void* object_;
    void (*call_)(const void*, int, int);
};

// Runs body over [begin, end) in n bands: n = min(threads, max(count / grain, 1),
// kMaxRowThreads), count = end - begin, threads = the limit below or else the
// count of the processors the process may run on. Band k covers begin + k x chunk up to
// min(begin + (k + 1) x chunk, end) with chunk = ceil(count / n); the calling thread draws
// band 0, then helps the pool's workers with the bands none has taken, and returns when every
// band is done. An exception thrown by the body in any band is rethrown here once every band has
// finished. With ThreadShortage::fail, a pool that cannot start the workers the call needs
// raises "thread constructor failed" before any band runs.
void parallel_rows(int begin, int end, RowBody body, const RowPolicy& policy = {});

// The n above for a range of `count` items.
int row_band_count(int count, int grain = kRowGrain);

// Caps the threads of every parallel_rows call (benchmarks use it to model small machines);
// 0 restores the hardware thread count.
void set_row_thread_limit(unsigned limit);

}  // namespace vantrel
