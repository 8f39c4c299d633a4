/*
 * Checks the timeline's parsed forms of clip data against plainer references. The parsed animation
 * is sampled beside the function that reads the JSON directly, and deferred clip fields are
 * compared with plain nlohmann::json reads of the same members. Bad input matters as much as good
 * input: a member that cannot be read must fail when it is asked for, with the message of the
 * plain read, and not while the object is parsed. Text parameters are checked against literal
 * values, and the frame index against a linear scan of its ranges.
 */
#include "timeline/clip_index.h"
#include "timeline/clip_params.h"
#include "timeline/keyframes.h"
#include "timeline/text_style.h"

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
        // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 count as different, and
        // two NaNs with the same bits count as equal.
        std::memcpy(&bits, &v, sizeof bits);
        // The "value" and "error" prefixes keep a sampled number from matching a failure text.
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
    // The times fall before the first key (-3), on keys (0, 2, 5, 6, 9, 10, 20), between keys and
    // past the last one (31). Time 5 also hits the pair of keys that share frame 5.
    const double times[] = {-3, 0, 0.5, 2, 4.75, 5, 6, 7.5, 9, 10, 14.2, 20, 31};
    for (const json& value : values) {
        // Parsing happens once and outside outcome(), so a throw here fails the test instead of
        // being compared. The same parsed object then serves each of the times.
        const Animatable parsed = Animatable::from_json(value);
        for (const double t : times) {
            EXPECT_EQ(outcome([&] { return parsed.sample(t, 0.5); }),
                      outcome([&] { return sample_animatable(value, t, 0.5); }))
                << value.dump() << " at " << t;
        }
    }
}

TEST(ClipParams, MalformedMembersFailWhereTheyAreUsedWithTheReadersMessage) {
    // Four members have the wrong type at different depths: crop is a number instead of an object,
    // ovScale a string, anchorX null and freeze a string. sourcePath is left out altogether.
    const json clip = {{"start", 3},
                       {"duration", 10},
                       {"crop", 5},
                       {"metadata", {{"ovScale", "big"}}},
                       {"transform", {{"anchorX", nullptr}}},
                       {"freeze", "yes"}};
    const ClipParams params = ClipParams::from_json(clip, "V1");  // reading never fails
    EXPECT_EQ(params.start.get(), 3);
    // The clip has no id member, so the id comes from the second argument of from_json.
    EXPECT_EQ(params.media.id.get(), "V1");
    const auto message = [](const auto& field) {
        try {
            (void)field.get();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        // This text differs from the exception messages, so a field that reads quietly where the
        // plain read throws makes the comparison fail.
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
    // crop is the number 5, so value() itself throws, before "left" is looked up. In the next two
    // lines the parent is an object and the conversion of the member throws instead.
    EXPECT_EQ(message(params.layer.crop_left), reader([&] { return clip.at("crop").value("left", 0.0); }));
    EXPECT_EQ(message(params.layer.ov_scale_box), reader([&] { return clip.at("metadata").value("ovScale", 0.45); }));
    EXPECT_EQ(message(params.layer.anchor_x), reader([&] { return clip.at("transform").value("anchorX", 0.5); }));
    EXPECT_EQ(message(params.media.freeze), reader([&] { return clip.value("freeze", false); }));
    // An absent required member fails through at(), which reports the missing key, while the reads
    // above meet a wrong type.
    EXPECT_EQ(message(params.media.source_path), reader([&] { return clip.at("sourcePath"); }));
    EXPECT_TRUE(params.layer.has_overlay);
}

// Every member is found among members the reader does not know (before, between and after
// them in key order) and read as value() reads it, numbers clamped to the table's ranges.
TEST(TextParams, ReadsEveryMemberAmongUnknownOnes) {
    // Six numbers lie outside their ranges: _safeWidth 2, _wrapWidth 0.01, opacity 3, lineHeight
    // 20, blur 9 and dx -9. The other numbers of known members must come back unchanged.
    const json text = {{"A", 1}, {"_a", 2}, {"_safeHeight", 0.5}, {"_safeWidth", 2}, {"_wrapWidth", 0.01},
                       {"align", "right"}, {"b", 0}, {"background", {{"color", "#123"}, {"enabled", true},
                       {"more", 1}, {"opacity", 3}, {"padding", 0.4}, {"radius", 0.2}}}, {"bold", true},
                       {"color", "red"}, {"fontFamily", "Mono"}, {"fontSize", 0.2}, {"fontSizes", 1},
                       {"italic", true}, {"letterSpacing", 0.1}, {"lineHeight", 20}, {"m", 0},
                       {"shadow", {{"blur", 9}, {"color", "blue"}, {"dx", -9}, {"dy", 0.5}, {"enabled", true},
                                   {"z", 0}}},
                       {"strokeColor", "#fff"}, {"strokeWidth", 0.3}, {"text", "hi"}, {"u", 0},
                       {"underline", true}, {"zz", 0}};
    const TextParams p = TextParams::from_json(text);
    EXPECT_EQ(p.text.get(), "hi");
    const TextStyle& s = p.style.get();
    EXPECT_EQ(s.font_size, 0.2);
    EXPECT_EQ(s.family, "Mono");
    EXPECT_TRUE(s.bold && s.italic && s.underline && s.background && s.shadow);
    EXPECT_EQ(s.color, "red");
    EXPECT_EQ(s.line_height, 10);  // clamped
    EXPECT_EQ(s.letter_spacing, 0.1);
    EXPECT_EQ(s.stroke_width, 0.3);
    EXPECT_EQ(s.stroke_color, "#fff");
    EXPECT_EQ(s.align, TextAlign::right);
    EXPECT_EQ(s.background_padding, 0.4);
    EXPECT_EQ(s.background_color, "#123");
    EXPECT_EQ(s.background_opacity, 1);  // clamped
    EXPECT_EQ(s.background_radius, 0.2);
    // The shadow's blur comes down from 9 to 4 and its dx goes up from -9 to -8, while dy stays at
    // 0.5.
    EXPECT_EQ(s.shadow_blur, 4);
    EXPECT_EQ(s.shadow_dx, -8);
    EXPECT_EQ(s.shadow_dy, 0.5);
    EXPECT_EQ(s.shadow_color, "blue");
    const TextArea& a = p.area.get();
    // wrap_width is optional, so it must be set before it is dereferenced. Here 0.01 is raised to
    // the lower limit of 0.04.
    EXPECT_EQ(*a.wrap_width, 0.04);
    EXPECT_EQ(a.safe_width, 1);
    EXPECT_EQ(a.safe_height, 0.5);

    // Defaults for an empty object; the unknown members still tell objects apart.
    const TextParams empty = TextParams::from_json(json::object());
    EXPECT_TRUE(empty.style.get() == TextStyle{});
    // Without _wrapWidth the optional stays empty; it does not become 0 or the lower limit.
    EXPECT_FALSE(empty.area.get().wrap_width);
    EXPECT_NE(TextParams::from_json({{"_n", 1}}).others_hash, empty.others_hash);
    // The hash has to tell the integer 1 from the floating-point 1.0. nlohmann::json's == calls
    // them equal, so a hash that only followed that equality would not be enough.
    EXPECT_NE(TextParams::from_json({{"fontSize", 1}}).others_hash, TextParams::from_json({{"fontSize", 1.0}}).others_hash);
}

TEST(FrameIndex, FindsExactlyTheRangesHoldingEachFrame) {
    // The seed is fixed and the standard defines the output of mt19937, so the same ranges are
    // built on each run.
    std::mt19937 random(7);
    std::vector<FrameIndex::Range> ranges;
    for (std::int32_t i = 0; i < 700; ++i) {
        const std::int64_t begin = random() % 3000;
        // Indexes 0, 50, 100 and so on up to 650 give 14 long ranges that overlap many short ones.
        // The short lengths run from 0 to 89, and a length of 0 makes begin equal to end, a range
        // that holds no frame.
        const std::int64_t length = i % 50 == 0 ? 2500 : static_cast<std::int64_t>(random() % 90);  // some empty
        ranges.push_back({begin, begin + length, i});
    }
    const FrameIndex index(ranges);
    std::vector<std::int32_t> found;
    // The last possible end is 2999 + 2500 = 5499, so the scan starts before the first range and
    // goes on past the last.
    for (std::int64_t f = -5; f < 5600; f += 3) {
        // The same vector is passed again for each frame, so at() must replace its old contents
        // and not append to them.
        index.at(f, found);
        std::vector<std::int32_t> expected;
        for (const auto& r : ranges) {
            // Ranges are half-open: the frame at begin is inside and the frame at end is not.
            if (r.begin <= f && f < r.end) expected.push_back(r.item);
        }
        // Vector equality also fixes the order. The ranges were pushed with rising item numbers,
        // so at() must report items in ascending order.
        ASSERT_EQ(found, expected) << "frame " << f;
    }
    // An index built from no ranges must still answer a query, with an empty result.
    FrameIndex().at(0, found);
    EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace vantrel
