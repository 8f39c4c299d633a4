// Where an export may write, over the pipes: never onto a file the timeline reads, never into a
// device, FIFO or socket, and never a half-written file in place of the one that was there.
#include "export_readback.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Exports are aimed at awkward destinations and judged by the exact error text, the bytes and
// modes of the files involved, and the list of names left in the folder. The helpers build scratch
// folders, input files and timelines, load() and export_to() talk to an engine child process, and
// the tests compare the disk before and after. Listing the folder is what reveals a leftover
// temporary file or a link that was followed by mistake.
constexpr const char* kTimelineFile = "open export: destination is a file of the loaded timeline";
constexpr const char* kNotRegular = "open export: destination is not a regular file";

// A fresh folder of this test process.
std::string folder(const std::string& name) { return scratch_folder("export-dest", name); }

// Paths of the copied files; document_of() puts each into a different field of the timeline.
struct Inputs {
    std::string video, mask, photo, lut, mix;
};

// Every kind of file a timeline reads, copied into `dir` so that the tests may link to them.
Inputs inputs_in(const std::string& dir) {
    Inputs in;
    in.video = dir + "/clip.mkv";
    in.mask = dir + "/mask.mkv";
    in.photo = dir + "/photo.png";
    in.lut = dir + "/look.cube";
    in.mix = dir + "/mix.wav";
    // copy_file() throws when the target exists, so `dir` must be a fresh folder.
    fs::copy_file(fixture("dest_clip.mkv", "-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -c:v ffv1"), in.video);
    fs::copy_file(fixture("dest_mask.mkv", "-f lavfi -i color=c=white:s=64x36:r=30:d=1 -c:v ffv1"), in.mask);
    fs::copy_file(fixture("dest_photo.png", "-f lavfi -i color=c=0x336699:s=16x16 -frames:v 1"), in.photo);
    fs::copy_file(fixture("dest_mix.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2"), in.mix);
    // Size 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest; these rows map each corner
    // colour to itself. The temporary stream is closed at the end of the statement, so the file is
    // complete before an engine reads it.
    std::ofstream(in.lut) << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    return in;
}

// The five paths sit in five separate places: the clip source, the colour LUT, the cutout mask,
// the cutout photo and the native audio mix. At 30 fps a frame lasts 48000 / 30 = 1600 samples, so
// 10 frames declare 16000.
json document_of(const Inputs& in, std::int64_t frames = 10) {
    json clip{{"id", "c"}, {"kind", "video"}, {"start", 0}, {"duration", frames}, {"sourcePath", in.video},
              {"color", {{"lut", in.lut}}},
              {"metadata", {{"cutout", true}, {"cutoutMaskPath", in.mask}, {"cutoutMaskTimes", json::array({0})},
                            {"cutoutPhotoPath", in.photo}, {"backgroundRemoval", {{"mode", "photo"}}}}}};
    return {{"timebase", {{"num", 30}, {"den", 1}}},
            {"duration", frames},
            {"nativeAudio", {{"path", in.mix}, {"samples", frames * 1600}}},
            {"tracks", json::array({{{"id", "t"}, {"clips", json::array({clip})}}})}};
}

// A timeline without tracks still exports `frames` frames, so tests about the destination need no
// media files.
json empty_document(std::int64_t frames) {
    return {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", frames}, {"tracks", json::array()}};
}

// A failed ASSERT in here leaves this helper, not the calling test. "supported" is checked apart
// from success because the answer reports it as a separate field.
void load(EngineProcess& engine, const json& document) {
    const Reply r = engine.request({{"op", "load"}, {"document", document}, {"width", 64}, {"height", 36}});
    ASSERT_TRUE(r.ok()) << r.answer.dump();
    ASSERT_TRUE(r.result().at("supported").get<bool>()) << r.answer.dump();
}

// The fixed id 9 lets a test check that an error answer carries the id of its request.
Reply export_to(EngineProcess& engine, const std::string& path, const std::string& codec = "ffv1") {
    return engine.request({{"op", "export"}, {"id", 9}, {"path", path}, {"codec", codec}});
}

TEST(ExportDestinations, FilesOfTheTimelineAreRefusedUntouched) {
    const std::string dir = folder("inputs");
    const Inputs in = inputs_in(dir);
    fs::create_symlink(in.video, dir + "/link-to-clip.mkv");
    // A hard link has no target to resolve: it is a second name for the same inode, so comparing
    // resolved paths would not recognise it.
    fs::create_hard_link(in.video, dir + "/hard-link.mkv");
    // The target is relative and so is looked up from the link's own folder. Reaching the clip
    // takes two steps through links.
    fs::create_symlink("link-to-clip.mkv", dir + "/link-to-link.mkv");
    EngineProcess engine;
    load(engine, document_of(in));
    // After the five plain paths come other spellings of the clip: a link, a hard link, a link to
    // a link, a detour through "..", which relies on the folder being called inputs, and a "file:"
    // prefix.
    const std::vector<std::string> refused = {in.video, in.mask, in.photo, in.lut, in.mix,
                                              dir + "/link-to-clip.mkv", dir + "/hard-link.mkv",
                                              dir + "/link-to-link.mkv", dir + "/../inputs/clip.mkv",
                                              "file:" + in.video};
    // Contents and names are recorded before the first attempt. The loop at the end walks the
    // files in this same order, so before[i] belongs to the i-th path.
    std::vector<std::string> before;
    for (const std::string* p : {&in.video, &in.mask, &in.photo, &in.lut, &in.mix}) before.push_back(file_text(*p));
    const auto listing = names_in(dir);
    for (const std::string& path : refused) {
        const Reply r = export_to(engine, path);
        EXPECT_EQ(r.error(), kTimelineFile) << path;
        // An empty event list shows that the refusal came before the first progress report.
        EXPECT_TRUE(r.events.empty()) << path;
        EXPECT_EQ(r.answer.at("id"), 9);
    }
    std::size_t i = 0;
    for (const std::string* p : {&in.video, &in.mask, &in.photo, &in.lut, &in.mix})
        EXPECT_EQ(file_text(*p), before[i++]) << *p;
    EXPECT_EQ(names_in(dir), listing);
    // The same timeline exports to a new name, and renders as before.
    const Reply ok = export_to(engine, dir + "/out.mkv");
    ASSERT_TRUE(ok.ok()) << ok.answer.dump();
    EXPECT_EQ(read_back(dir + "/out.mkv", false).find(AVMEDIA_TYPE_VIDEO)->packets.size(), 10u);
    EXPECT_TRUE(engine.request({{"op", "frame"}, {"frame", 3}}).ok());
}

// Each destination here exists as a name but does not lead to a regular file. After every refusal
// a frame request checks that the engine still answers in step.
TEST(ExportDestinations, OnlyRegularFilesAndNewNames) {
    const std::string dir = folder("kinds");
    const std::string fifo = dir + "/fifo.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir + "/link-to-fifo.mkv");
    // On Linux these names resolve through /proc/self, which means the process that opens them.
    // Inside the engine they would lead to its own input and output pipes.
    fs::create_symlink("/dev/stdout", dir + "/stdout.mkv");
    fs::create_symlink("/dev/stdin", dir + "/stdin.mkv");
    fs::create_symlink("/proc/self/fd/1", dir + "/fd1.mkv");
    // A link to a missing file counts as not regular, although its target would be a new name.
    fs::create_symlink(dir + "/nothing-here.mkv", dir + "/dangling.mkv");
    fs::create_directories(dir + "/folder.mkv");
    const std::string socket_path = dir + "/socket.mkv";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL that
    // strcpy() writes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // bind() creates the socket's name in the folder. Closing the descriptor does not remove it,
    // so socket.mkv is still in the listing below.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    EngineProcess engine;
    engine.set_timeout(30);  // a FIFO nobody reads must not hold the engine
    load(engine, empty_document(3));
    for (const std::string& path :
         {fifo, dir + "/link-to-fifo.mkv", dir + "/stdout.mkv", dir + "/stdin.mkv", dir + "/fd1.mkv",
          std::string("/dev/stdout"), std::string("/dev/stdin"), std::string("/dev/null"), std::string("/dev/full"),
          dir + "/dangling.mkv", dir + "/folder.mkv", socket_path}) {
        const Reply r = export_to(engine, path);
        EXPECT_EQ(r.error(), kNotRegular) << path;
        EXPECT_TRUE(r.events.empty()) << path;
        // The framing of the answers is intact: nothing was written into the pipes.
        ASSERT_TRUE(engine.request({{"op", "frame"}, {"frame", 1}}).ok()) << path;
    }
    ::close(sock);
    // nothing-here.mkv is not in the list, so no export created a file through the dangling link.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dangling.mkv", "fd1.mkv", "fifo.mkv", "folder.mkv",
                                                        "link-to-fifo.mkv", "socket.mkv", "stdin.mkv", "stdout.mkv"}));
    EXPECT_EQ(engine.close_and_wait(), 0);
}

TEST(ExportDestinations, ReplacesTheFileWholeKeepingItsPermissions) {
    const std::string dir = folder("replace");
    // The link's target lives in a second folder, so leftovers can be looked for both beside the
    // link and beside the file it points at.
    const std::string elsewhere = folder("replace-target");
    const std::string plain = dir + "/plain.mkv";
    const std::string target = elsewhere + "/target.mkv";
    const std::string link = dir + "/link.mkv";
    std::ofstream(plain) << "old";
    std::ofstream(target) << "old";
    // 0640 and 0604 both differ from the 0644 that a new file gets under umask 022, so a
    // replacement that merely took the default mode would be noticed.
    ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    fs::create_symlink(target, link);
    // A child process inherits the umask, so it is set before the engine starts. The former value
    // is put back once the exports are done.
    const mode_t mask = ::umask(022);

    EngineProcess engine;
    load(engine, empty_document(4));
    for (const std::string& path : {plain, link, dir + "/new.mkv"}) {
        const Reply r = export_to(engine, path);
        ASSERT_TRUE(r.ok()) << path << " " << r.answer.dump();
        // The answer repeats the path as requested, even for the link, not the resolved target.
        EXPECT_EQ(r.result().at("path"), path);
    }
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(plain.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    ASSERT_EQ(::stat((dir + "/new.mkv").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // as a newly created file under the engine's umask
    EXPECT_TRUE(fs::is_symlink(link));         // the link stays; what it points at is replaced
    // Reading four video packets from the link's target shows that the text "old" there was
    // replaced by a real export.
    for (const std::string& path : {plain, target, dir + "/new.mkv"})
        EXPECT_EQ(read_back(path, false).find(AVMEDIA_TYPE_VIDEO)->packets.size(), 4u) << path;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.mkv", "new.mkv", "plain.mkv"}));
    EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"target.mkv"}));
}

TEST(ExportDestinations, ConcurrentExportsToOnePathLeaveOneWholeFile) {
    const std::string dir = folder("concurrent");
    const std::string path = dir + "/both.mkv";
    EngineProcess a;
    EngineProcess b;
    load(a, empty_document(90));
    load(b, empty_document(120));
    // From the second round on the destination already exists, so both a new name and a
    // replacement are raced.
    for (int round = 0; round < 3; ++round) {
        const json request = {{"op", "export"}, {"id", round}, {"path", path}, {"codec", "ffv1"}};
        // Both requests go out before either answer is read, so that the two exports can overlap.
        a.send_raw(request_line(request));
        b.send_raw(request_line(request));
        const Reply ra = a.read_reply();
        const Reply rb = b.read_reply();
        ASSERT_TRUE(ra.ok()) << ra.answer.dump();
        ASSERT_TRUE(rb.ok()) << rb.answer.dump();
        // One of the two files, whole: every packet is there and decodes.
        const FileReadback back = read_back(path);
        // The lengths differ to tell the writers apart: 90 frames go with 144000 samples and 120
        // with 192000. A file mixing the pictures of one with the sound of the other fails the
        // audio check.
        const std::size_t frames = back.find(AVMEDIA_TYPE_VIDEO)->rgba.size();
        EXPECT_TRUE(frames == 90 || frames == 120) << frames;
        EXPECT_EQ(back.find(AVMEDIA_TYPE_AUDIO)->decoded_samples, static_cast<std::int64_t>(frames) * 1600);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"both.mkv"});
    }
}

TEST(ExportDestinations, ReadOnlyFilesStayRefused) {
    // Permission bits do not stop root, so the refusal cannot be provoked there.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    const std::string dir = folder("read-only");
    const std::string path = dir + "/locked.mkv";
    std::ofstream(path) << "keep";
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EngineProcess engine;
    load(engine, empty_document(2));
    // Renaming a new file over this one would need write permission on the folder alone, so the
    // test pins down that the file's own read-only mode counts too.
    EXPECT_EQ(export_to(engine, path).error(), "open export: Permission denied");
    EXPECT_EQ(file_text(path), "keep");
}

}  // namespace
}  // namespace vantrel::test
