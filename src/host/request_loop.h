#pragma once

#include <cstdio>

namespace vantrel {

// Reads requests line by line from `in` and answers on `out` until "close", the end of
// the input or a failed read. Returns the process exit status (always 0).
int run_request_loop(std::FILE* in, std::FILE* out);

}  // namespace vantrel
