#include "text/font_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

platform::FaceDescriptor face(double weight, bool italic) {
    platform::FaceDescriptor f;
    f.weight = weight;
    f.italic = italic;
    return f;
}

TEST(FontChoice, ScoresWeightAndStyle) {
    const std::vector<platform::FaceDescriptor> heavy = {face(700, false), face(900, false)};
    EXPECT_EQ(choose_face(heavy, true, false), 1);   // 700 is lighter than 800 and pays 1000
    EXPECT_EQ(choose_face(heavy, false, false), 0);  // both heavier than 400: the nearer
    const std::vector<platform::FaceDescriptor> family = {face(400, false), face(700, false), face(400, true),
                                                          face(700, true), face(200, false)};
    EXPECT_EQ(choose_face(family, false, false), 0);
    EXPECT_EQ(choose_face(family, true, false), 1);
    EXPECT_EQ(choose_face(family, false, true), 2);
    EXPECT_EQ(choose_face(family, true, true), 3);
    // A regular request prefers a lighter face to a heavier one at the same distance.
    EXPECT_EQ(choose_face({face(500, false), face(300, false)}, false, false), 1);
    // Style outweighs weight; the first of equal scores wins.
    EXPECT_EQ(choose_face({face(400, true), face(900, false)}, false, false), 1);
    EXPECT_EQ(choose_face({face(400, false), face(400, false)}, false, false), 0);
    EXPECT_EQ(choose_face({}, false, false), -1);
}

TEST(FontChoice, InstalledFamiliesMatchIgnoringCaseButNotBlanks) {
    const auto faces = platform::installed_family_faces("LIBERATION sans");
    ASSERT_EQ(faces.size(), 4u);
    for (const auto& f : faces) EXPECT_EQ(f.family, "Liberation Sans");
    EXPECT_TRUE(platform::installed_family_faces("LiberationSans").empty());
    EXPECT_TRUE(platform::installed_family_faces("Arial").empty());
}

TEST(FontChoice, NormalWidthFacesComeFirst) {
    // DejaVu Sans lists its condensed faces and an extra-light one too.
    const auto faces = platform::installed_family_faces("DejaVu Sans");
    ASSERT_GE(faces.size(), 4u);
    const auto& regular = faces[static_cast<std::size_t>(choose_face(faces, false, false))];
    EXPECT_EQ(regular.path, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const auto& bold = faces[static_cast<std::size_t>(choose_face(faces, true, false))];
    EXPECT_EQ(bold.path, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    const auto& oblique = faces[static_cast<std::size_t>(choose_face(faces, false, true))];
    EXPECT_EQ(oblique.path, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf");
}

TEST(FontChoice, AliasesResolveThroughSubstitution) {
    for (const char* name : {"Arial", "Helvetica", "arial"}) {
        SCOPED_TRACE(name);
        const auto faces = resolve_installed_family(name);
        ASSERT_EQ(faces.size(), 4u);
        EXPECT_EQ(faces[0].family, "Liberation Sans");
        const auto& bold = faces[static_cast<std::size_t>(choose_face(faces, true, false))];
        EXPECT_EQ(bold.path, "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf");
    }
    // An installed family resolves to itself; an unknown one to what fontconfig offers.
    EXPECT_EQ(resolve_installed_family("dejavu serif")[0].family, "DejaVu Serif");
    EXPECT_FALSE(resolve_installed_family("No Such Family 1234").empty());
    // A name with a NUL in it names no installed family (fontconfig would see only its
    // first part) and falls back to Arial.
    const std::string with_nul("Liberation Mono\0x", 17);
    EXPECT_TRUE(platform::installed_family_faces(with_nul).empty());
    const auto fallback = resolve_installed_family(with_nul);
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback[0].family, "Liberation Sans");
}

}  // namespace
}  // namespace vantrel
