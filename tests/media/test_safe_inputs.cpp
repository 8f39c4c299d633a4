// Files that demuxers open of their own (playlist entries, segments, image sequences, concat
// entries) are held to the rule of the source itself: regular local files only.
#include "media/media_pool.h"
#include "media_test_media.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::kBudget;
using test::message_of;

std::string folder(const std::string& name) {
    const fs::path p = fs::path(test::fixture_dir()) / ("safe-inputs-" + std::to_string(::getpid())) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// What the pool says about `path`; a read that does not end within 20 s ends the test program,
// since the thread cannot be taken back.
std::string outcome(const std::string& path) {
    auto result = std::async(std::launch::async, [path] {
        MediaPool pool(4, kBudget);
        return message_of([&] { pool.video(path, 0.0, 64, 36); });
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << path << " is still being read";
        std::_Exit(1);
    }
    return result.get();
}

// A two-second HLS playlist of two segments in its own folder.
std::string hls_in(const std::string& dir) {
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=30:duration=2 -c:v mpeg2video -f hls "
        "-hls_time 1 -hls_list_size 0 '" + dir + "/list.m3u8'");
    return dir + "/list.m3u8";
}

TEST(SafeInputs, PlaylistsAndSequencesOfRegularFilesStillOpen) {
    const std::string hls = hls_in(folder("hls"));
    EXPECT_EQ(outcome(hls), "(no error)");
    const std::string seq = folder("sequence");
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=1:duration=3 '" + seq + "/img%03d.png'");
    EXPECT_EQ(outcome(seq + "/img%03d.png"), "(no error)");
}

TEST(SafeInputs, EntriesThatAreNotRegularFilesAreNeverRead) {
    // Every one of these would read for ever (or read the test's own input) if opened.
    const std::string dir = folder("hostile");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // HLS segments that are a device and a FIFO.
    const std::string hls_dir = folder("hls-device");
    const std::string hls = hls_in(hls_dir);
    fs::remove(hls_dir + "/list0.ts");
    fs::create_symlink("/dev/zero", hls_dir + "/list0.ts");
    fs::remove(hls_dir + "/list1.ts");
    fs::create_symlink(fifo, hls_dir + "/list1.ts");
    EXPECT_NE(outcome(hls), "(no error)");

    // A playlist naming the engine's own input and a FIFO by absolute path.
    std::ofstream(dir + "/stdin.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/dev/stdin\n#EXTINF:1,\n"
                                       << fifo << "\n#EXT-X-ENDLIST\n";
    EXPECT_NE(outcome(dir + "/stdin.m3u8"), "(no error)");

    // An image sequence whose first picture is a device.
    fs::create_symlink("/dev/zero", dir + "/pic001.png");
    EXPECT_NE(outcome(dir + "/pic%03d.png"), "(no error)");

    // Concat scripts (here under a video name) open their entries without the checks: they
    // open nothing at all, even a regular file, and a script including itself ends at once.
    fs::copy_file(test::colour_frames(), dir + "/a.mkv");
    fs::create_symlink("/dev/stdin", dir + "/in");
    std::ofstream(dir + "/concat.mkv") << "ffconcat version 1.0\nfile a.mkv\nfile in\n";
    std::ofstream(dir + "/self.mkv") << "ffconcat version 1.0\nfile self.mkv\n";
    EXPECT_EQ(outcome(dir + "/concat.mkv"), "open source: Invalid argument");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(dir + "/self.mkv"), "open source: Invalid argument");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // The source name itself, as before.
    EXPECT_EQ(outcome(fifo), "open source: Invalid argument");
    EXPECT_EQ(outcome(dir), "open source: Is a directory");
}

}  // namespace
}  // namespace vantrel
