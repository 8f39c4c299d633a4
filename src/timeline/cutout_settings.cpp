/*
 * Checks a clip's background-removal settings and moves its mask timing table out of the JSON into
 * the record as plain doubles. An unprepared mask only adds a reason, while bad values throw an
 * error that names the clip. The edge and tolerance checks run in both cases.
 */
#include "timeline/cutout_settings.h"

#include "core/errors.h"
#include "core/json_read.h"

#include <cmath>
#include <limits>

namespace vantrel {

namespace {

using doc::json;

// Parses a table given as JSON text. The library stops reading at a NUL byte, so text
// after one is made visible to it to get its own error.
json parse_table_text(std::string text) {
    const auto nul = text.find('\0');
    // Replacing the first NUL is enough, since JSON allows no raw control character, inside a
    // string or outside, and parsing fails there.
    if (nul != std::string::npos) text[nul] = '\x01';
    return json::parse(text, nullptr, true, false);
}

bool edge_ok(const json& metadata, const char* key, double high) {
    const auto it = metadata.find(key);
    if (it == metadata.end()) return true;
    const double v = doc::number(*it);
    return std::isfinite(v) && v >= 0 && v <= high;
}

}  // namespace

void load_cutout_settings(TimelineClip& record, const std::string& clip_id, std::vector<std::string>& reasons) {
    json& metadata = record.clip.at("metadata");
    const std::string path = metadata.value("cutoutMaskPath", std::string());
    const auto times = metadata.find("cutoutMaskTimes");
    if (!path.empty() && times != metadata.end()) {
        // Declared outside the branch below because given may point to it until the loop ends.
        json parsed;
        const json* given = &*times;
        if (given->is_string()) {
            parsed = parse_table_text(given->get<std::string>());
            given = &parsed;
        }
        const json& table = *given;
        if (!table.is_array()) throw clip_error("invalid cutout timing table", clip_id);
        std::vector<double> values;
        values.reserve(table.size());
        // Lets the first time be any finite number. Later ones may repeat but not fall: 0, 2, 2, 5
        // passes and 0, 5, 4 throws.
        double previous = -std::numeric_limits<double>::infinity();
        for (const json& entry : table) {
            const double v = doc::number(entry);
            if (!std::isfinite(v) || v < previous) throw clip_error("invalid cutout frame timing", clip_id);
            values.push_back(v);
            previous = v;
        }
        if (values.empty()) throw clip_error("empty cutout frame timing", clip_id);
        record.cutout_times = std::move(values);
        // Must stay after the loop, because table may refer to this very member and erasing it
        // ends that reference.
        metadata.erase("cutoutMaskTimes");
    } else {
        reasons.push_back(clip_id + ": background removal needs processing");
    }

    if (!edge_ok(metadata, "cutoutThreshold", 1.0) || !edge_ok(metadata, "cutoutFeather", 8.0)) {
        throw clip_error("invalid cutout edge", clip_id);
    }
    // Only checked here, not stored in the record; the member stays in the metadata.
    const double tolerance = metadata.value("cutoutMaskTolerance", 0.000001);
    if (!std::isfinite(tolerance) || tolerance < 0 || tolerance > 1) {
        throw clip_error("invalid cutout timebase", clip_id);
    }
}

}  // namespace vantrel
