#pragma once

#include "cli/options.h"

namespace vantrel::cli {

// Each command returns the process exit status; failures throw (exit status 1) and usage
// mistakes throw UsageError (exit status 2).
int run_info(const Arguments& args);
int run_frame(const Arguments& args);
int run_audio(const Arguments& args);
int run_export(const Arguments& args);
int run_new(const Arguments& args);
int run_show(const Arguments& args);
int run_check(const Arguments& args);
int run_play(const Arguments& args);

// The version line of `--version`.
int run_version();

}  // namespace vantrel::cli
