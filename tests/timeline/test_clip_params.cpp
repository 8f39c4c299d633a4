#include "timeline/clip_index.h"
#include "timeline/clip_params.h"
#include "timeline/keyframes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using nlohmann::json;

// What evaluating f gives: the value's bits, or the failure's message.
template <typename F>
std::string outcome(const F& f) {
    try {
        const double v = f();
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return "value " + std::to_string(bits);
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

TEST(Animatable, SamplesExactlyAsTheDocumentReader) {
    const json values[] = {
        json(),
        json(3),
        json::object(),
        {{"static", 0.25}},
        {{"static", true}},
        {{"static", "x"}},
        {{"static", 2}, {"keyframes", json::array()}},
        {{"static", 2}, {"keyframes", nullptr}},
        {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 10}, {"value", 3}, {"easing", "easeInOut"}}}}},
        {{"keyframes",
          {{{"frame", 2}, {"value", -1}},
           {{"frame", 6}, {"value", 5}, {"easing", "easeIn"}, {"easingRange", {{"start", 0.2}, {"end", 0.9}}}},
           {{"frame", 9}, {"value", 0}, {"easing", "hold"}},
           {{"frame", 20}, {"value", 8}, {"easing", "unknown"}}}}},
        {{"keyframes", {{{"frame", 5}, {"value", 1}}, {{"frame", 5}, {"value", 2}, {"easing", "easeOut"}}}}},
        // Outside the plain form: failures that depend on the time sampled.
        {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 10}, {"value", "high"}}}}},
        {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 10}, {"value", 4}, {"easing", 7}}}}},
        {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"frame", 10}, {"value", 4}, {"easingRange", 1}}}}},
        {{"keyframes", {{{"frame", 0}, {"value", 1}}, {{"value", 4}}}}},
        {{"keyframes", {{"a", 1}}}},
        {{"keyframes", 4}},
    };
    const double times[] = {-3, 0, 0.5, 2, 4.75, 5, 6, 7.5, 9, 10, 14.2, 20, 31};
    for (const json& value : values) {
        const Animatable parsed = Animatable::from_json(value);
        for (const double t : times) {
            EXPECT_EQ(outcome([&] { return parsed.sample(t, 0.5); }),
                      outcome([&] { return sample_animatable(value, t, 0.5); }))
                << value.dump() << " at " << t;
        }
    }
}

TEST(ClipParams, MalformedMembersFailWhereTheyAreUsedWithTheReadersMessage) {
    const json clip = {{"start", 3},
                       {"duration", 10},
                       {"crop", 5},
                       {"metadata", {{"ovScale", "big"}}},
                       {"transform", {{"anchorX", nullptr}}},
                       {"freeze", "yes"}};
    const ClipParams params = ClipParams::from_json(clip, "V1");  // reading never fails
    EXPECT_EQ(params.start.get(), 3);
    EXPECT_EQ(params.media.id.get(), "V1");
    const auto message = [](const auto& field) {
        try {
            (void)field.get();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    const auto reader = [&](const auto& read) {
        try {
            (void)read();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message(params.layer.crop_left), reader([&] { return clip.at("crop").value("left", 0.0); }));
    EXPECT_EQ(message(params.layer.ov_scale_box), reader([&] { return clip.at("metadata").value("ovScale", 0.45); }));
    EXPECT_EQ(message(params.layer.anchor_x), reader([&] { return clip.at("transform").value("anchorX", 0.5); }));
    EXPECT_EQ(message(params.media.freeze), reader([&] { return clip.value("freeze", false); }));
    EXPECT_EQ(message(params.media.source_path), reader([&] { return clip.at("sourcePath"); }));
    EXPECT_TRUE(params.layer.has_overlay);
}

TEST(FrameIndex, FindsExactlyTheRangesHoldingEachFrame) {
    std::mt19937 random(7);
    std::vector<FrameIndex::Range> ranges;
    for (std::int32_t i = 0; i < 700; ++i) {
        const std::int64_t begin = random() % 3000;
        const std::int64_t length = i % 50 == 0 ? 2500 : static_cast<std::int64_t>(random() % 90);  // some empty
        ranges.push_back({begin, begin + length, i});
    }
    const FrameIndex index(ranges);
    std::vector<std::int32_t> found;
    for (std::int64_t f = -5; f < 5600; f += 3) {
        index.at(f, found);
        std::vector<std::int32_t> expected;
        for (const auto& r : ranges) {
            if (r.begin <= f && f < r.end) expected.push_back(r.item);
        }
        ASSERT_EQ(found, expected) << "frame " << f;
    }
    FrameIndex().at(0, found);
    EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace vantrel
