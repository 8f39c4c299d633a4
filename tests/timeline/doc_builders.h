#pragma once

// Small builders for timeline documents used across the timeline tests.

#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace vantrel::test {

using nlohmann::json;

// A video clip of 30 frames at frame 0 with the given members merged in.
inline json clip(const std::string& id, const json& members = json::object()) {
    json c = {{"id", id}, {"kind", "video"}, {"start", 0}, {"duration", 30}};
    c.update(members);
    return c;
}

inline json track(const json& clips, const json& members = json::object()) {
    json t = {{"clips", clips}};
    t.update(members);
    return t;
}

// A 30/1 document of 300 frames with the given tracks and top-level members.
inline json document(const json& tracks, const json& members = json::object()) {
    json d = {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 300}, {"tracks", tracks}};
    d.update(members);
    return d;
}

inline json one_clip(const json& c) { return document(json::array({track(json::array({c}))})); }

// The message a load fails with, or "" when it loads.
inline std::string load_error(const json& doc) {
    try {
        Timeline timeline(doc);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace vantrel::test
