#pragma once

// Waiting by spinning for a moment before sleeping. Waking a sleeping thread can cost tens to
// hundreds of microseconds (above all in virtual machines), more than many of the engine's waits
// last, so where a processor is to spare a waiting thread first keeps checking.

#include <chrono>

#include <sched.h>

namespace vantrel {

// Whether this process has processors to spare for spinning (four or more): below that, the
// decoders and encoders need every cycle and waits sleep at once.
bool spinning_pays();

// Tells the processor that this thread is waiting in a loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Checks `done` until it holds or `limit` has passed; returns the last answer. Yields the
// processor now and then, so that a thread with work on this processor is never held up long.
template <typename Done>
bool spin_until(const Done& done, std::chrono::microseconds limit) {
    if (limit.count() <= 0) return done();
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int round = 1;; ++round) {
        if (done()) return true;
        if (round % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) return done();
            sched_yield();
        }
        spin_pause();
    }
}

}  // namespace vantrel
