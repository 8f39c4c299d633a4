#pragma once

// The documents behind the golden checksum tables: each case is a small timeline built from
// media that the ffmpeg CLI makes losslessly at test time, the load options, and the frames
// and audio blocks whose bytes are checksummed.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::test {

struct GoldenDraft {
    std::int64_t frame = 0;
    nlohmann::json drafts;  // the "drafts" member of an RGBA "frame" request
};

struct GoldenBlock {
    std::int64_t sample = 0;
    int count = 0;
};

struct GoldenCase {
    std::string name;
    // Builds the "load" request's members ("document", "width", "height", "fonts", "alpha", ...).
    std::function<nlohmann::json()> load;
    std::vector<std::int64_t> frames;  // each rendered as RGBA and as NV12
    std::vector<GoldenDraft> drafted;  // RGBA frames with drafts
    std::vector<GoldenBlock> audio;
};

const std::vector<GoldenCase>& golden_cases();

}  // namespace vantrel::test
