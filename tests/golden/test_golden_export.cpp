// Golden checksums of lossless exports: two cases exported with "ffv1" into Matroska, decoded
// back by the ffmpeg CLI without any conversion (BGRA pictures, float PCM), and the checksum of
// every decoded frame and of the whole sound must match tests/golden/ref/export_<case>.txt.
// They hold the export pipeline's output fixed while its machinery changes.
// VANTREL_GOLDEN_UPDATE=1 rewrites the tables for an intended change.
#include "golden/golden_cases.h"
#include "support/engine_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes a pointer and a length so that one frame can be hashed in place inside the buffer holding
// all decoded pictures.
std::string checksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        // XOR first, then multiply with wraparound; the recorded tables depend on this order. With
        // n equal to 0 the start value comes back unchanged.
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Everything the ffmpeg CLI writes to its standard output for `arguments`.
std::vector<std::uint8_t> ffmpeg_output(const std::string& arguments) {
    // popen() hands this string to a shell, so callers must quote paths themselves. -nostdin keeps
    // ffmpeg from reading the test's own input, and -v error limits its messages to errors.
    const std::string command = "ffmpeg -nostdin -v error " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::uint8_t> out;
    if (!pipe) return out;
    std::uint8_t buffer[1 << 16];
    // Reads chunks of up to 64 KiB, appending only the n bytes received, until fread() returns 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
    // Closing comes after the output is drained, since ffmpeg could otherwise fail on a broken
    // pipe. pclose() waits for the command and returns its status.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

std::vector<std::string> export_table(const GoldenCase& c) {
    std::vector<std::string> lines;
    EngineProcess engine;
    json request = c.load();
    request["op"] = "load";
    const Reply loaded = engine.request(request);
    EXPECT_TRUE(loaded.ok()) << loaded.answer.dump();
    if (!loaded.ok()) return lines;
    const std::size_t frame_bytes = request.at("width").get<std::size_t>() * request.at("height").get<std::size_t>() * 4;

    // The process id keeps test processes running at the same time from writing to the same file.
    const fs::path out = fs::path(VANTREL_GOLDEN_OUT_DIR) / ("export-" + c.name + "-" + std::to_string(::getpid()) + ".mkv");
    fs::create_directories(out.parent_path());
    const Reply exported = engine.request({{"op", "export"}, {"path", out.string()}, {"codec", "ffv1"}, {"bitrate", 1000000}});
    EXPECT_TRUE(exported.ok()) << exported.answer.dump();
    // The engine is shut down before ffmpeg opens the file, and also when the export failed,
    // because the early return comes after it.
    EXPECT_EQ(engine.close_and_wait(), 0);
    if (!exported.ok()) return lines;

    const std::vector<std::uint8_t> pictures = ffmpeg_output("-i '" + out.string() + "' -map 0:v -f rawvideo -pix_fmt bgra -");
    const std::vector<std::uint8_t> sound = ffmpeg_output("-i '" + out.string() + "' -map 0:a -f f32le -");
    // The file may go only now, as both decodes above read it.
    fs::remove(out);
    // A remainder means a truncated picture or a size other than the loaded one. The loop below
    // would skip such a tail, so it is reported here.
    EXPECT_EQ(pictures.size() % frame_bytes, 0u);
    for (std::size_t i = 0; i + frame_bytes <= pictures.size(); i += frame_bytes) {
        // The index is the frame's position in the export: with 9216 bytes per frame, offset 18432
        // is frame 2.
        lines.push_back(c.name + " " + std::to_string(i / frame_bytes) + " export-bgra " + std::to_string(frame_bytes) + " " +
                        checksum(pictures.data() + i, frame_bytes));
    }
    // The whole sound makes a single line, so its index is fixed at 0 and its byte count reveals a
    // changed length.
    lines.push_back(c.name + " 0 export-pcm " + std::to_string(sound.size()) + " " + checksum(sound.data(), sound.size()));
    return lines;
}

class GoldenExports : public testing::TestWithParam<std::string> {};

TEST_P(GoldenExports, DecodedFramesAndSoundMatchTheReference) {
    const GoldenCase* found = nullptr;
    for (const GoldenCase& c : golden_cases()) {
        // The pointer outlives the loop because golden_cases() returns a reference to the list,
        // not a copy.
        if (c.name == GetParam()) found = &c;
    }
    ASSERT_NE(found, nullptr);
    const std::vector<std::string> actual = export_table(*found);
    // Stops before the update branch, so a failed export or decode can't replace the reference.
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(actual.empty());

    // The "export_" prefix keeps this table apart from the frame table of the same case.
    const fs::path reference = fs::path(VANTREL_GOLDEN_REF_DIR) / ("export_" + found->name + ".txt");
    const char* update = std::getenv("VANTREL_GOLDEN_UPDATE");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream file(reference, std::ios::binary);
        file << "# case index kind bytes fnv1a64\n";
        for (const std::string& line : actual) file << line << "\n";
        std::printf("updated %s\n", reference.c_str());
        return;
    }
    ASSERT_TRUE(fs::exists(reference)) << "no reference table " << reference
                                       << "; run the test with VANTREL_GOLDEN_UPDATE=1 to record it";
    std::vector<std::string> expected;
    std::ifstream file(reference);
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') expected.push_back(line);
    }
    // The vectors are compared whole, so a missing, extra or reordered line fails as well as a
    // changed checksum.
    EXPECT_EQ(actual, expected) << "the export of " << found->name << " differs from " << reference;
}

// These strings must equal names in golden_cases(), or the lookup fails; they also serve as the
// test names.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenExports, testing::Values("layers", "audio_mix"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vantrel::test
