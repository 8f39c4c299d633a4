// Golden checksums: every case renders its frames (RGBA and NV12) and audio blocks through the
// engine's pipes, and the checksum of each payload must match the case's reference table in
// tests/golden/ref/<case>.txt. VANTREL_GOLDEN_UPDATE=1 rewrites the tables for an intended change.
#include "golden/golden_cases.h"
#include "support/engine_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The leading '#' makes read_table() skip this line, and the words name the fields in the order
// row() writes them.
const char* kHeader = "# case index kind bytes fnv1a64";

// 64-bit FNV-1a of a payload, as 16 hexadecimal digits.
std::string checksum(const std::vector<std::uint8_t>& bytes) {
    // An empty payload never enters the loop, so its checksum is this start value,
    // cbf29ce484222325.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        // The XOR must come before the multiplication: that order is the 1a variant, and swapping
        // the two would change the recorded checksums. The product relies on unsigned overflow
        // wrapping modulo 2^64.
        h ^= b;
        h *= 0x100000001b3ull;
    }
    // Sixteen digits plus the terminating null. The %016 padding keeps leading zeros, so the
    // checksum column has a fixed width.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// With VANTREL_GOLDEN_DUMP=1 every payload is also written, raw, next to this run's table, so
// that a changed frame can be looked at (e.g. ffmpeg -f rawvideo -pix_fmt rgba -s WxH -i F out.png).
void dump(const std::string& name, std::int64_t index, const char* kind, const Reply& reply) {
    const char* value = std::getenv("VANTREL_GOLDEN_DUMP");
    if (value == nullptr || std::string(value) != "1") return;
    // Frame 30 in NV12 lands in <name>/30-nv12.raw. The kind is part of the file name, so the
    // RGBA, NV12 and drafted pictures of one frame don't overwrite each other.
    const fs::path dir = fs::path(VANTREL_GOLDEN_OUT_DIR) / name;
    fs::create_directories(dir);
    std::ofstream out(dir / (std::to_string(index) + "-" + kind + ".raw"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(reply.payload.data()), static_cast<std::streamsize>(reply.payload.size()));
}

// Formats one table line and dumps the payload on the way. A 64x36 RGBA frame 0 of "layers" gives
// "layers 0 rgba 9216 " followed by 16 digits. Changing a separator or the field order invalidates
// the stored tables, since lines are compared as whole strings.
std::string row(const std::string& name, std::int64_t index, const char* kind, const Reply& reply) {
    dump(name, index, kind, reply);
    return name + " " + std::to_string(index) + " " + kind + " " + std::to_string(reply.payload.size()) + " " +
           checksum(reply.payload);
}

// Renders every step of a case and returns its table lines, without the header.
std::vector<std::string> render_table(const GoldenCase& c) {
    std::vector<std::string> lines;
    // Each case gets its own EngineProcess, loaded once and then asked for its steps one after
    // another.
    EngineProcess engine;
    json request = c.load();
    request["op"] = "load";
    request["id"] = 1;
    const Reply loaded = engine.request(request);
    EXPECT_TRUE(loaded.ok()) << loaded.answer.dump();
    // An answer without /result/supported falls back to false and fails here. The failure is only
    // recorded; rendering goes on, and the test body later refuses to compare the table.
    EXPECT_EQ(loaded.answer.value("/result/supported"_json_pointer, false), true) << loaded.answer.dump();
    // ASSERT macros can't be used in a function that returns a value, so a failed load is recorded
    // by EXPECT and left by hand with an empty table.
    if (!loaded.ok()) return lines;

    const int width = request.at("width").get<int>();
    const int height = request.at("height").get<int>();
    auto expect_frame = [&](const Reply& reply, std::size_t bytes, std::int64_t f) {
        EXPECT_TRUE(reply.ok()) << "frame " << f << ": " << reply.answer.dump();
        EXPECT_EQ(reply.payload.size(), bytes) << "frame " << f;
    };
    // Widening the width first makes the multiplication run in size_t instead of int.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    // The order of requests is the order of table lines: RGBA then NV12 for each frame, then
    // drafted frames, then audio. Reordering any of them shows up as a difference.
    for (std::int64_t f : c.frames) {
        const Reply rgba = engine.request({{"op", "frame"}, {"id", 2}, {"frame", f}});
        expect_frame(rgba, pixels * 4, f);
        lines.push_back(row(c.name, f, "rgba", rgba));
        const Reply nv12 = engine.request({{"op", "frame"}, {"id", 3}, {"frame", f}, {"format", "nv12"}});
        // NV12 holds one luma byte per pixel and half as many chroma bytes. For 64x36 that is 2304
        // * 3 / 2 = 3456; grouping it as (3 / 2) would truncate to 1.
        expect_frame(nv12, pixels * 3 / 2, f);
        lines.push_back(row(c.name, f, "nv12", nv12));
    }
    for (const GoldenDraft& d : c.drafted) {
        const Reply drafted = engine.request({{"op", "frame"}, {"id", 4}, {"frame", d.frame}, {"drafts", d.drafts}});
        expect_frame(drafted, pixels * 4, d.frame);
        lines.push_back(row(c.name, d.frame, "rgba+drafts", drafted));
    }
    for (const GoldenBlock& b : c.audio) {
        const Reply block = engine.request({{"op", "audio"}, {"id", 5}, {"sample", b.sample}, {"count", b.count}});
        EXPECT_TRUE(block.ok()) << "audio " << b.sample << ": " << block.answer.dump();
        // The engine must return 8 bytes for each sample counted, so a count of 1024 expects 8192
        // bytes.
        EXPECT_EQ(block.payload.size(), static_cast<std::size_t>(b.count) * 8) << "audio " << b.sample;
        lines.push_back(row(c.name, b.sample, "audio", block));
    }
    // A nonzero exit status fails the case even when every reply was good.
    EXPECT_EQ(engine.close_and_wait(), 0);
    return lines;
}

// A file that can't be opened yields an empty list, the same as a table with no rows, so the
// caller checks for existence first.
std::vector<std::string> read_table(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

void write_table(const fs::path& path, const std::vector<std::string>& lines) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the line ends as plain "\n" on every platform, so tables stay
    // byte-identical.
    std::ofstream out(path, std::ios::binary);
    out << kHeader << "\n";
    for (const std::string& line : lines) out << line << "\n";
}

bool updating() {
    const char* value = std::getenv("VANTREL_GOLDEN_UPDATE");
    return value != nullptr && std::string(value) == "1";
}

// The parameter is an index into golden_cases(), which the test body and the name generator both
// look up again.
class GoldenTables : public testing::TestWithParam<std::size_t> {};

TEST_P(GoldenTables, MatchTheReference) {
    const GoldenCase& c = golden_cases().at(GetParam());
    const std::vector<std::string> actual = render_table(c);
    // Failures recorded inside render_table() count here. Stopping now also keeps a broken render
    // from overwriting the reference in update mode.
    ASSERT_FALSE(HasFailure()) << "the case did not render; its table was not compared";

    const fs::path reference = fs::path(VANTREL_GOLDEN_REF_DIR) / (c.name + ".txt");
    // The table of this run, for diffing against the reference.
    const fs::path produced = fs::path(VANTREL_GOLDEN_OUT_DIR) / (c.name + ".txt");
    // Written before the reference is looked for, so this run's table exists even when the
    // reference is missing or differs.
    write_table(produced, actual);
    if (updating()) {
        write_table(reference, actual);
        std::printf("updated %s\n", reference.c_str());
        return;
    }
    ASSERT_TRUE(fs::exists(reference)) << "no reference table " << reference
                                       << "; run the test with VANTREL_GOLDEN_UPDATE=1 to record it";
    const std::vector<std::string> expected = read_table(reference);
    std::ostringstream diff;
    int shown = 0;
    // Running to the longer length catches missing and extra lines, shown as "(none)". Lines are
    // paired by position, so one inserted line makes the later ones differ too; the report stops
    // after 12.
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()) && shown < 12; ++i) {
        const std::string want = i < expected.size() ? expected[i] : "(none)";
        const std::string got = i < actual.size() ? actual[i] : "(none)";
        if (want != got) {
            diff << "  want " << want << "\n  got  " << got << "\n";
            ++shown;
        }
    }
    EXPECT_EQ(shown, 0) << c.name << " differs from " << reference << " (this run's table: " << produced << "):\n"
                        << diff.str()
                        << "If the change of output is intended, rerun with VANTREL_GOLDEN_UPDATE=1 and commit the "
                           "tables with the reason.";
}

// Only the size of the list is read here; a case's load() waits until render_table() runs it.
std::vector<std::size_t> case_indices() {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < golden_cases().size(); ++i) indices.push_back(i);
    return indices;
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTables, testing::ValuesIn(case_indices()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             // The case name becomes part of the test name, so it must be unique,
                             // not empty, and made of letters, digits and underscores.
                             return golden_cases().at(info.param).name;
                         });

}  // namespace
}  // namespace vantrel::test
