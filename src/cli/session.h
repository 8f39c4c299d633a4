#pragma once

#include "cli/engine_client.h"
#include "cli/options.h"
#include "cli/output_file.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vantrel::cli {

// A timeline document read from a file, with the folder its relative media paths resolve from.
struct Document {
    std::string path;
    std::string root;  // absolute
    nlohmann::json json;

    // Frame rate as num / den, and length in frames, as the document states them.
    long long fps_num() const;
    long long fps_den() const;
    double frame_rate() const { return static_cast<double>(fps_num()) / static_cast<double>(fps_den()); }
};

// Reads DOC.json (the first positional argument); `--root` overrides the media folder.
Document read_document(const Arguments& args);

// Starts the engine next to this program in the document's media folder, with its log shown
// for -v, and makes SIGINT and SIGTERM reach it.
std::unique_ptr<EngineClient> start_engine(const Arguments& args, const std::string& working_dir);

// The output size from --width/--height: one of them alone keeps the aspect ratio of the
// document's "width"/"height" (when it states them) or of 16:9. Returns {0, 0} when neither
// is given and the document states no size (the engine's default then applies).
struct Size {
    long long width = 0;
    long long height = 0;
};
Size output_size(const Arguments& args, const Document& doc);

// Loads the document into the engine; fails with the engine's message, and with the reasons
// when the engine would not render it. Returns the load result.
nlohmann::json load_document(EngineClient& engine, const Document& doc, const Arguments& args);

// Fails with the engine's error text when the answer is not a success.
const Answer& expect(const Answer& answer, const char* what);

Overwrite overwrite_policy(const Arguments& args);

// The signal (SIGINT or SIGTERM) that interrupted us, or 0.
int interrupted_by();

// The first sample after the last frame of a timeline of `frames` frames at num/den fps.
long long sample_boundary(long long frames, long long num, long long den);

}  // namespace vantrel::cli
