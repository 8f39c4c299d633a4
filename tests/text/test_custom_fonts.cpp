/*
 * Checks base64 decoding and the registration of fonts given as JSON entries with a family name
 * and encoded data. The success cases read the map that register_custom_fonts fills. The failure
 * cases go through failure_of, which turns an exception into its message so that the exact text
 * can be compared. One encoded Liberation Sans file serves wherever the font itself is not under
 * test.
 */
#include "text/custom_fonts.h"

#include "core/errors.h"
#include "font_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vantrel {
namespace {

using nlohmann::json;
using Families = std::map<std::string, FontFaces>;

// Registers into a new map on each call, so families from one case cannot count as duplicates in
// the next. Catching std::exception takes in the JSON library's errors as well as the engine's.
std::string failure_of(const json& fonts) {
    Families families;
    try {
        register_custom_fonts(fonts, families);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

json font_entry(const std::string& family, const std::string& data) { return {{"family", family}, {"data", data}}; }

// The file is read and encoded on the first call; later calls return the same string.
const std::string& liberation_base64() {
    static const std::string text = test::base64(test::read_file(test::kLiberationRegular));
    return text;
}

TEST(CustomFonts, Base64DecodesWithAndWithoutPadding) {
    // Five bytes leave two after a full group of three, so the padded form has 8 characters with
    // one '=' and the unpadded form has 7.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    EXPECT_EQ(decode_base64(test::base64(bytes, true)), bytes);
    EXPECT_EQ(decode_base64(test::base64(bytes, false)), bytes);
    EXPECT_EQ(decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    // Two characters carry 12 bits: T is 010011 and Q is 010000, giving 01001101, the letter M,
    // with four bits left over.
    EXPECT_EQ(decode_base64("TQ"), (std::vector<std::uint8_t>{'M'}));
    EXPECT_EQ(decode_base64("T"), std::vector<std::uint8_t>{});  // leftover bits are dropped
    EXPECT_EQ(decode_base64("TQ=="), (std::vector<std::uint8_t>{'M'}));
}

TEST(CustomFonts, Base64RejectsForeignCharactersAndDataAfterPadding) {
    // Line breaks and blanks are refused even at the end, and so are '-' and '_', which the URL
    // variant of base64 uses.
    for (const char* bad : {"TW\nFu", "TW Fu", "TWFu\n", "TQ==TQ", "T=Q", "TW-u", "TW_u"}) {
        SCOPED_TRACE(bad);
        try {
            decode_base64(bad);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "Invalid custom font base64");
        }
    }
}

TEST(CustomFonts, RegistersATrueTypeFileUnderItsName) {
    Families families;
    register_custom_fonts(json::array({font_entry("Brand Sans", liberation_base64())}), families);
    ASSERT_EQ(families.count("Brand Sans"), 1u);
    const FontFaces& entry = families.at("Brand Sans");
    // The map key is the requested name, while this member holds the name found in the font.
    EXPECT_EQ(entry.family, "Liberation Sans");
    ASSERT_EQ(entry.faces.size(), 1u);
    EXPECT_TRUE(entry.faces[0].path.empty());  // held in memory, nothing installed
    EXPECT_DOUBLE_EQ(entry.faces[0].weight, 400);
    EXPECT_FALSE(entry.faces[0].italic);
}

TEST(CustomFonts, RegistersEveryFaceOfACollection) {
    const auto collection = test::make_collection({test::read_file(test::kLiberationRegular), test::read_file(test::kLiberationBold)});
    Families families;
    register_custom_fonts(json::array({font_entry("Pair", test::base64(collection, false))}), families);
    const FontFaces& entry = families.at("Pair");
    ASSERT_EQ(entry.faces.size(), 2u);
    EXPECT_EQ(entry.faces[0].index, 0);
    EXPECT_EQ(entry.faces[1].index, 1);
    EXPECT_DOUBLE_EQ(entry.faces[0].weight, 400);
    EXPECT_DOUBLE_EQ(entry.faces[1].weight, 700);
    // The result is a position in the faces vector, and the bold file went into the collection
    // second.
    EXPECT_EQ(choose_face(entry.faces, true, false), 1);
}

TEST(CustomFonts, EmptyArrayRegistersNothing) {
    Families families;
    register_custom_fonts(json::array(), families);
    EXPECT_TRUE(families.empty());
}

TEST(CustomFonts, FailuresCarryTheirMessages) {
    const std::string font = liberation_base64();
    json thirty_three = json::array();
    for (int i = 0; i < 33; ++i) thirty_three.push_back(font_entry("F" + std::to_string(i), font));
    json thirty_two = thirty_three;
    // Drops F32, the last entry, and leaves F0 to F31. The names are all different, so the count
    // alone decides between failure and success.
    thirty_two.erase(32);

    // A constant fill, not random data: it decodes and has an acceptable size, so the failure
    // comes from reading it as a font.
    const std::string random_bytes = test::base64(std::vector<std::uint8_t>(4096, 0x5A));
    const std::vector<std::pair<json, std::string>> cases = {
        {thirty_three, "Native text accepts at most 32 custom fonts"},
        {json::object(), "Native text accepts at most 32 custom fonts"},
        {json(), "Native text accepts at most 32 custom fonts"},
        {json::array({font_entry("A", font), font_entry("A", font)}), "Invalid or duplicate custom font family"},
        {json::array({font_entry("", font)}), "Invalid or duplicate custom font family"},
        {json::array({font_entry(std::string(257, 'n'), font)}), "Invalid or duplicate custom font family"},
        {json::array({font_entry("A", "AAAA\nAAAA")}), "Invalid custom font base64"},
        {json::array({font_entry("A", "")}), "Invalid custom font size"},
        {json::array({font_entry("A", "==")}), "Invalid custom font size"},
        {json::array({font_entry("A", random_bytes)}), "Custom font has no font family (unsupported font format)"},
        {json::array({font_entry("A", font.substr(0, 2000))}), "Custom font has no font family (unsupported font format)"},
    };
    for (const auto& [fonts, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(failure_of(fonts), message);
    }
    // These are the accepted sides of two limits: 32 fonts against 33 above, and a name of 256
    // characters against 257.
    EXPECT_EQ(failure_of(thirty_two), "no failure");
    EXPECT_EQ(failure_of(json::array({font_entry(std::string(256, 'n'), font)})), "no failure");
    // Names are case-sensitive: these are two families.
    EXPECT_EQ(failure_of(json::array({font_entry("a", font), font_entry("A", font)})), "no failure");
}

TEST(CustomFonts, MissingOrMistypedMembersAreTheLibrarysErrors) {
    // Each entry here has one faulty member, so the expected message does not depend on which
    // member is read first.
    EXPECT_EQ(failure_of(json::array({{{"family", "A"}}})), "[json.exception.out_of_range.403] key 'data' not found");
    EXPECT_EQ(failure_of(json::array({{{"data", liberation_base64()}}})),
              "[json.exception.out_of_range.403] key 'family' not found");
    EXPECT_EQ(failure_of(json::array({{{"family", "A"}, {"data", 5}}})),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(failure_of(json::array({{{"family", 1}, {"data", liberation_base64()}}})),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(CustomFonts, SizeLimits) {
    // Longer base64 than 16 MiB can encode fails before decoding.
    EXPECT_EQ(failure_of(json::array({font_entry("A", std::string(22369626, 'A'))})), "Custom font exceeds 16 MiB");
    // At the length limit the decoded file is 16777218 bytes: too large.
    EXPECT_EQ(failure_of(json::array({font_entry("A", std::string(22369625, 'A'))})), "Invalid custom font size");
    // Four valid 16 MiB fonts fill the 64 MiB budget; one more byte exceeds it.
    std::vector<std::uint8_t> padded = test::read_file(test::kLiberationRegular);
    // The zeros go after the font's own data, so its table offsets still hold and it loads at
    // exactly 16 MiB.
    padded.resize(16777216, 0);
    const std::string big = test::base64(padded);
    json fonts = json::array();
    for (int i = 0; i < 4; ++i) fonts.push_back(font_entry("Big" + std::to_string(i), big));
    EXPECT_EQ(failure_of(fonts), "no failure");
    // Three bytes are no font, so getting the budget message shows that the budget is checked
    // before the data is read as one.
    fonts.push_back(font_entry("Small", test::base64({1, 2, 3})));
    EXPECT_EQ(failure_of(fonts), "Custom fonts exceed the 64 MiB session budget");
}

}  // namespace
}  // namespace vantrel
