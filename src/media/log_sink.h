#pragma once

#include <cstdint>

namespace vantrel {

// Routes the media library's log lines (those at or above its log level) to standard error
// without ever blocking: at most a burst of 200 lines and then 20 a second are written, and
// when standard error is a pipe or socket nobody drains, lines that do not fit are dropped.
// Dropped lines are counted and announced once lines get through again.
void install_media_log();

// Lines dropped so far.
std::uint64_t media_log_dropped();

}  // namespace vantrel
