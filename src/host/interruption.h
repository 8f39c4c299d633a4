#pragma once

#include <atomic>

namespace vantrel {

// Stop requests: SIGINT, SIGTERM, and the death of the parent process (delivered as SIGTERM).
// A stop while the request loop waits for its next line ends the process at once with status
// 0, as the end of the input would; a stop during a request ends that request (an export
// between two frames) and the loop, with nothing more written.
void install_interruption();

// True once a stop was asked for.
const std::atomic<bool>& stop_flag();
inline bool stop_requested() { return stop_flag().load(); }

// The loop marks the time it spends waiting for input.
void set_waiting_for_input(bool waiting);

}  // namespace vantrel
