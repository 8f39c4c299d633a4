#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// One audible stretch of a source file on the 48000 Hz sample clock. The mixer plays
// timeline sample s of the segment from source sample
// (s - start_sample) + round_half_away(source_in * 48000).
struct AudioSegment {
    std::string id;             // the clip's id, or "processed-mix" for the prepared mix
    std::string path;           // the media file to read
    std::int64_t start_sample = 0;  // first timeline sample
    std::int64_t end_sample = 0;    // timeline sample after the last one
    double source_in = 0.0;     // source seconds that play at start_sample
    double rate = 1.0;          // always 1: only clips at speed 1 sound
    double gain = 1.0;          // linear gain
    double fade_in = 0.0;       // seconds, 0 for none
    double fade_out = 0.0;      // seconds, 0 for none
    std::string lane;           // reading lane: "<track id>#<n>" ("processed-mix#0" for the mix)
};

}  // namespace vantrel
