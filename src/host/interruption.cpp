#include "host/interruption.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace vantrel {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_waiting{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_stop_signal(int) {
    g_stop.store(true);
    // Nothing is in flight while the loop waits: leave as at the end of the input (every
    // answer has been flushed).
    if (g_waiting.load()) ::_exit(0);
}

}  // namespace

void install_interruption() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // An engine whose front end is gone has nobody to answer.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

const std::atomic<bool>& stop_flag() { return g_stop; }

void set_waiting_for_input(bool waiting) { g_waiting.store(waiting); }

}  // namespace vantrel
