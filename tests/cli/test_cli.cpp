// vantrel-cli as a user runs it: real processes, real media made with the ffmpeg CLI, the
// written files read back with ffprobe and ffmpeg, signals, and a window under Xvfb.
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The cli is expected in the same folder as the engine binary named by the build's macro.
const fs::path kCli = fs::path(VANTREL_ENGINE_PATH).parent_path() / "vantrel-cli";

struct CliRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string rather than an error. The polling loops below
// depend on this, as they read files that may not exist yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of its own for each test, below the fixture folder.
fs::path scratch(const std::string& name) {
    // The process id keeps test processes running side by side apart. Within one process each name
    // must be used once, because asking for it again deletes the earlier folder.
    const fs::path dir = fs::path(fixture_dir()) / ("cli-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Starts vantrel-cli with `args` in `cwd`; standard output and error go to files in `io`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& io,
            const std::vector<std::string>& env = {}) {
    // The child moves to its own process group, so signals sent to the test's group do not reach
    // it. The parent returns at once, and the caller has to collect the process with wait_status
    // or waitpid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Status 126 means the folder could not be entered and 127 that the program could not be
        // started, so neither is mistaken for the 0, 1 or 2 the tests expect.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // With an empty standard input the program cannot sit waiting for the terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // putenv keeps the pointer instead of copying the text; the strings stay alive in the
        // child until execv replaces the process.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        // By convention the first entry is the program itself, and execv needs the null pointer
        // added below to find the end of the list.
        std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kCli.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    // A signal arriving in the test process can break off the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal is folded into the number a shell would show, so SIGINT gives 130 whether
    // the process died of it or exited with that status itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the cli to its end. The captured output lives in a hidden subfolder of the working folder
// and is truncated by each run, so it belongs to the latest one.
CliRun cli(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& env = {}) {
    const fs::path io = cwd / ".io";
    fs::create_directories(io);
    CliRun r;
    r.status = wait_status(spawn(args, cwd, io, env));
    r.out = slurp(io / "stdout");
    r.err = slurp(io / "stderr");
    return r;
}

// Returns standard output only and drops the exit status, so callers judge by the text: "command
// -v" for a program that is not installed gives an empty string.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// "codec,width,height" (video) or "codec,rate" (audio) per stream, as ffprobe sees the file.
std::string streams(const fs::path& file) {
    // The error stream is joined in so that a failing ffprobe explains itself in the test's
    // message. The csv option drops the section names from each line.
    return shell("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate -of csv=p=0 '" +
                 file.string() + "' 2>&1");
}

// Two seconds at 30 fps, thus 60 frames, with a sound track; the durations expected from the "new"
// command rest on these numbers.
std::string clip_mp4() {
    return fixture("cli_clip.mp4",
                   "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                   "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest");
}
std::string bars_png() { return fixture("cli_bars.png", "-f lavfi -i smptebars=size=320x180 -frames:v 1"); }
// At 30 fps these 1.5 seconds make the 45 frames expected of the audio clip further down.
std::string tone_wav() { return fixture("cli_tone.wav", "-f lavfi -i sine=frequency=220:sample_rate=48000:duration=1.5"); }

// A folder holding the media and a document that names them by relative paths.
fs::path project(const std::string& name, int frames = 30) {
    // The folder ends up with exactly three regular files, which the count in the overwrite test
    // relies on.
    const fs::path dir = scratch(name);
    fs::copy_file(clip_mp4(), dir / "clip.mp4");
    fs::copy_file(bars_png(), dir / "bars.png");
    // No width or height is given, so the tests see the default picture size of 960 by 540. The
    // source range stays at two seconds whatever `frames` is.
    const json doc = {
        {"timebase", {{"num", 30}, {"den", 1}}},
        {"duration", frames},
        {"tracks", json::array({json{{"id", "main"},
                                     {"isMain", true},
                                     {"clips", json::array({json{{"id", "clip"}, {"kind", "video"}, {"start", 0},
                                                                 {"duration", frames}, {"sourcePath", "clip.mp4"},
                                                                 {"sourceIn", 0}, {"sourceOut", 2}, {"hasAudio", true}}})}}})}};
    // The temporary stream is closed at the end of the statement, so the document is complete on
    // disk before a cli starts.
    std::ofstream(dir / "doc.json") << doc.dump();
    return dir;
}

// Separates two failure codes: 2 for a command line that is itself wrong, and 1 for a well-formed
// command that cannot be carried out, such as frame 99 of a 30-frame document.
TEST(CommandLine, HelpVersionAndUsageErrors) {
    const fs::path dir = project("usage");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* expect_out;  // found in standard output
        const char* expect_err;  // found in standard error
    };
    // An empty expectation matches anything, because searching for an empty string succeeds at
    // position 0. Each row therefore checks one stream and leaves the other open.
    const Case cases[] = {
        {{"--help"}, 0, "usage: vantrel-cli COMMAND", ""},
        {{"-h"}, 0, "commands:", ""},
        {{"help", "export"}, 0, "--crf", ""},
        {{"export", "--help"}, 0, "usage: vantrel-cli export DOC.json", ""},
        {{"frame", "-h"}, 0, "--frame N", ""},
        {{"--version"}, 0, "vantrel-cli 0.1.0", ""},
        {{"nonsense"}, 2, "", "unknown command 'nonsense'"},
        {{"help", "nonsense"}, 2, "", "unknown command 'nonsense'"},
        {{"frame", "doc.json", "-o", "x.png"}, 2, "", "vantrel-cli frame: missing option --frame"},
        {{"frame", "doc.json", "--frame", "1"}, 2, "", "missing option -o"},
        {{"frame", "doc.json", "--frame", "1", "--codec", "x", "-o", "x.png"}, 2, "", "option --codec does not apply to frame"},
        {{"frame", "doc.json", "--frame", "1", "--wdith", "5", "-o", "x.png"}, 2, "", "unknown option --wdith"},
        {{"frame", "doc.json", "--frame", "one", "-o", "x.png"}, 2, "", "--frame needs a whole number, not 'one'"},
        {{"frame", "doc.json", "--frame=2", "--alpha=1", "-o", "x.png"}, 2, "", "option --alpha takes no value"},
        {{"frame", "doc.json", "a.json", "--frame", "1", "-o", "x.png"}, 2, "", "unexpected argument 'a.json'"},
        {{"export", "doc.json", "-o", "x.mp4", "--bitrate", "fast"}, 2, "", "--bitrate needs a bit rate such as"},
        {{"export", "doc.json", "-o", "x.mp4", "-y", "-n"}, 2, "", "-y and -n cannot be used together"},
        {{"frame", "missing.json", "--frame", "1", "-o", "x.png"}, 1, "", "cannot read missing.json"},
        {{"frame", "doc.json", "--frame", "99", "-o", "x.png"}, 1, "", "frame:"},
        {{"frame", "doc.json", "--frame", "1", "-o", "x.bmp"}, 1, "", "use .png, .jpg or .webp"},
        {{"frame", "doc.json", "--frame", "1", "--alpha", "-o", "x.jpg"}, 1, "", "JPEG has no alpha channel"},
        {{"audio", "doc.json", "-o", "x.txt"}, 1, "", "cannot write sound as '.txt'"},
    };
    for (const Case& c : cases) {
        const CliRun r = cli(c.args, dir);
        // The arguments are joined only to show in a failure message which row went wrong.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.out.find(c.expect_out), std::string::npos) << joined << "\n" << r.out;
        EXPECT_NE(r.err.find(c.expect_err), std::string::npos) << joined << "\n" << r.err;
    }
    // Refused commands must not leave an output behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
}

// Walks one existing file through refusal by default, refusal with -n, a failed overwrite and a
// successful one. The order matters, since only the last run may replace the text.
TEST(CommandLine, ExistingOutputsAreKeptUnlessOverwriteIsAsked) {
    const fs::path dir = project("overwrite");
    // Text that is no picture makes it obvious whether the file was touched.
    std::ofstream(dir / "out.png") << "precious";
    CliRun r = cli({"frame", "doc.json", "--frame", "1", "-o", "out.png"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out.png already exists; use -y to overwrite it"), std::string::npos) << r.err;
    r = cli({"frame", "doc.json", "--frame", "1", "-n", "-o", "out.png"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(dir / "out.png"), "precious");
    // A failure after the engine started leaves the old file too.
    r = cli({"frame", "doc.json", "--frame", "500", "-y", "-o", "out.png"}, dir);
    // Here -y was given, but frame 500 lies outside the 30 frames, so the old file may only be
    // replaced after the new picture has been made.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(dir / "out.png"), "precious");
    ::chmod((dir / "out.png").c_str(), 0640);
    r = cli({"frame", "doc.json", "--frame", "1", "-y", "-o", "out.png"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // A PNG file starts with a byte that is not text, followed by these three letters.
    EXPECT_EQ(slurp(dir / "out.png").substr(1, 3), "PNG");
    struct stat st {};
    ::stat((dir / "out.png").c_str(), &st);
    // The overwritten file keeps its permissions. The mode 0640 is telling because a newly created
    // file would normally get 0644 under the common umask of 022.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left behind.
    int files = 0;
    // Counts regular files only, so the hidden folder with the captured output does not disturb
    // the total.
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 4);  // clip.mp4, bars.png, doc.json, out.png
}

TEST(CommandLine, FormatsFollowTheExtension) {
    const fs::path dir = project("formats", 20);
    struct Case {
        std::vector<std::string> args;
        const char* file;
        const char* probe;  // what ffprobe reports, in order of streams
    };
    // Giving one dimension derives the other from the 960 by 540 picture: a width of 160 gives a
    // height of 90, and a height of 90 gives a width of 160. The .flac export has no video stream.
    const Case cases[] = {
        {{"frame", "doc.json", "--frame", "3", "-o", "f.png"}, "f.png", "png,video,960,540"},
        {{"frame", "doc.json", "--frame", "3", "-o", "f.jpg", "--width", "160"}, "f.jpg", "mjpeg,video,160,90"},
        {{"frame", "doc.json", "--frame", "3", "-o", "f.webp", "--height", "90"}, "f.webp", "webp,video,160,90"},
        {{"audio", "doc.json", "-o", "a.wav"}, "a.wav", "pcm_f32le,audio,48000"},
        {{"audio", "doc.json", "-o", "a.flac"}, "a.flac", "flac,audio,48000"},
        {{"audio", "doc.json", "-o", "a.m4a"}, "a.m4a", "aac,audio,48000"},
        {{"audio", "doc.json", "-o", "a.mp3"}, "a.mp3", "mp3,audio,48000"},
        {{"export", "doc.json", "-o", "e.flac"}, "e.flac", "flac,audio,48000"},
        {{"export", "doc.json", "-o", "e.mp4", "--width", "160"}, "e.mp4", "h264,video,160,90\naac,audio,48000"},
        {{"export", "doc.json", "-o", "e2.mp4", "--codec", "mpeg4", "--bitrate", "500k", "--width", "160"}, "e2.mp4",
         "mpeg4,video,160,90\naac,audio,48000"},
        {{"export", "doc.json", "-o", "e.mov", "--codec", "h264", "--crf", "30", "--preset", "ultrafast", "--width", "160"},
         "e.mov", "h264,video,160,90\naac,audio,48000"},
        {{"export", "doc.json", "-o", "e.webm", "--width", "160"}, "e.webm", "vp9,video,160,90\nopus,audio,48000"},
        {{"export", "doc.json", "-o", "e.mkv", "--alpha", "--width", "160"}, "e.mkv", "ffv1,video,160,90\npcm_f32le,audio,48000"},
    };
    for (const Case& c : cases) {
        const CliRun r = cli(c.args, dir);
        EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
        const std::string probe = streams(dir / c.file);
        // A substring search suffices, and the line break inside an expected value also fixes the
        // order of the streams, video before audio.
        EXPECT_NE(probe.find(c.probe), std::string::npos) << c.file << ": " << probe;
    }
    // Exactly the timeline's sound: 20 frames at 30 fps are 32000 samples.
    EXPECT_EQ(shell("ffprobe -v error -count_frames -show_entries stream=duration_ts -of csv=p=0 '" + (dir / "a.wav").string() + "'"),
              "32000\n");
    // Cutting to seven characters leaves out the line break and whatever is printed for the sound
    // stream.
    EXPECT_EQ(shell("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 '" + (dir / "e.mp4").string() + "'").substr(0, 7),
              "yuv420p");
}

// Standard output must hold nothing but the file, as a stray message ahead of it would displace
// the signatures checked here.
TEST(CommandLine, DashWritesToStandardOutput) {
    const fs::path dir = project("stdout", 10);
    CliRun r = cli({"frame", "doc.json", "--frame", "1", "-o", "-"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The eight bytes of the PNG signature; with no extension to go by, a frame is written as PNG.
    EXPECT_EQ(r.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    r = cli({"audio", "doc.json", "-o", "-", "--count", "100"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
    // The WAV header takes 44 bytes, and 100 samples in two channels of 4-byte floats take 800.
    EXPECT_EQ(r.out.size(), 44u + 800u);
    // A dash has no extension to choose the container from, so --format names it.
    r = cli({"export", "doc.json", "-o", "-", "--format", "mkv", "--width", "64"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // ffprobe is given a file to read, so the captured bytes are first written to one.
    std::ofstream(dir / "piped.mkv", std::ios::binary) << r.out;
    EXPECT_NE(streams(dir / "piped.mkv").find("h264,video,64,36"), std::string::npos);
    // The dash must not be taken for a file name.
    EXPECT_FALSE(fs::exists(dir / "-"));
}

// Runs the cli from a folder without media, so a frame can only be drawn if the clip is looked up
// beside the document.
TEST(CommandLine, MediaPathsResolveFromTheDocumentsFolder) {
    const fs::path dir = project("relative", 5);
    const fs::path elsewhere = scratch("relative-cwd");
    CliRun r = cli({"frame", (dir / "doc.json").string(), "--frame", "1", "-o", "f.png"}, elsewhere);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(elsewhere / "f.png"));  // the output stays relative to where we are
    // --root names another media folder.
    const fs::path media = scratch("relative-media");
    fs::copy_file(clip_mp4(), media / "clip.mp4");
    // With the clip gone from the document's folder the next run has to fail. That proves it is
    // --root, and not a leftover file, that makes the last run succeed.
    fs::remove(dir / "clip.mp4");
    r = cli({"frame", (dir / "doc.json").string(), "--frame", "1", "-o", "g.png"}, elsewhere);
    EXPECT_EQ(r.status, 1);
    r = cli({"frame", (dir / "doc.json").string(), "--frame", "1", "--root", media.string(), "-o", "g.png"}, elsewhere);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Covers the three ways progress is shown: plain lines when standard error is a file, key=value
// blocks in a file of their own, and a redrawn line on a terminal.
TEST(CommandLine, ProgressOnAPipeAndAsKeyValueBlocks) {
    const fs::path dir = project("progress", 30);
    const CliRun r = cli({"export", "doc.json", "-o", "p.mp4", "--width", "64", "--progress", "progress.txt"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error is not a terminal: plain lines, the last one complete.
    EXPECT_NE(r.err.find("exporting 100%  30/30 frames  "), std::string::npos) << r.err;
    // A carriage return would mean the line was redrawn in place, which is meant for terminals
    // only.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    const std::string blocks = slurp(dir / "progress.txt");
    EXPECT_NE(blocks.find("frame=30\n"), std::string::npos) << blocks;
    EXPECT_NE(blocks.find("total_frames=30\n"), std::string::npos);
    // Thirty frames at 30 fps are one second, written in microseconds.
    EXPECT_NE(blocks.find("out_time_us=1000000\n"), std::string::npos);
    // The closing mark is 13 characters long, counting its line break, and must be the last thing
    // in the file.
    EXPECT_EQ(blocks.substr(blocks.size() - 13), "progress=end\n");
    // On a terminal the line is redrawn in place with fps, elapsed time and ETA.
    if (!shell("command -v script").empty()) {
        // The `script` program runs the command on a pseudo-terminal and passes on what appears
        // there; its own transcript goes to /dev/null. Some systems lack it, hence the check
        // above.
        const std::string tty = shell("cd '" + dir.string() + "' && script -qec \"'" + kCli.string() +
                                      "' export doc.json -o t.mp4 --width 64\" /dev/null");
        EXPECT_NE(tty.find("\rexporting 100%  30/30 frames  "), std::string::npos) << tty;
        EXPECT_NE(tty.find(" elapsed  eta 0:00"), std::string::npos) << tty;
    }
}

// Reads the kernel's list of child processes started by the main thread, separated by spaces. A
// process that has ended has no such file, and the list is then empty.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// Waits up to `seconds`, looking 50 times a second. The engine is a child of the cli and not of
// the test, so waitpid cannot be used on it.
bool gone(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        // Signal 0 delivers nothing and only reports whether the process can be found.
        if (::kill(pid, 0) != 0) return true;
        // The state letter follows the program name in parentheses, and Z marks a process that has
        // exited but has not been collected by its parent.
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        if (stat.find(") Z ") != std::string::npos) return true;  // exited, not yet reaped
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts a long export and returns once the engine has encoded some frames.
pid_t start_long_export(const fs::path& dir, const std::string& output) {
    // The folder for captured output has to exist already, because spawn does not create it. An
    // old progress.txt must be removed first, or its text would end the wait below at once.
    const pid_t pid = spawn({"export", "doc.json", "-o", output, "-y", "--width", "320", "--progress", "progress.txt"}, dir,
                            dir / ".io");
    // Waits at most about 15 seconds and returns the process either way, leaving it to the caller
    // to notice a failed start.
    for (int i = 0; i < 1500; ++i) {
        if (slurp(dir / "progress.txt").find("progress=continue") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

TEST(CommandLine, InterruptedExportsLeaveTheDestinationAsItWas) {
    // At 30 fps, 3000 frames are 100 seconds of video, long enough for the export to be still
    // running when the signal arrives.
    const fs::path dir = project("interrupt", 3000);
    fs::create_directories(dir / ".io");
    for (int sig : {SIGINT, SIGTERM}) {
        // Rewritten for each signal, so that the second round does not depend on how the first one
        // ended.
        std::ofstream(dir / "keep.mp4") << "the earlier export";
        fs::remove(dir / "progress.txt");
        const pid_t pid = start_long_export(dir, "keep.mp4");
        // The list has to be taken while the cli is alive, since the engine can no longer be found
        // through it afterwards.
        const std::vector<pid_t> engine = children_of(pid);
        ASSERT_EQ(engine.size(), 1u);
        ::kill(pid, sig);  // the cli alone, as `kill` or a service manager sends it
        EXPECT_EQ(wait_status(pid), 128 + sig);
        EXPECT_TRUE(gone(engine[0], 5)) << "the engine outlived the cli";
        // Read only after the cli has ended, so the message is complete.
        const std::string err = slurp(dir / ".io" / "stderr");
        EXPECT_NE(err.find("export interrupted at frame "), std::string::npos) << err;
        EXPECT_NE(err.find(" of 3000; keep.mp4 was not written"), std::string::npos) << err;
        // Compares inside EXPECT_TRUE so that a failure does not print a whole video file into the
        // log.
        EXPECT_TRUE(slurp(dir / "keep.mp4") == "the earlier export") << "the destination was changed";
        for (const auto& e : fs::directory_iterator(dir)) {
            // Looks for a hidden working file named after the destination. The destination itself
            // does not match, as its name has no dot before "keep".
            EXPECT_EQ(e.path().filename().string().find(".keep"), std::string::npos) << "left behind: " << e.path();
        }
    }
    // A cli killed outright takes its engine with it.
    fs::remove(dir / "progress.txt");
    // SIGKILL cannot be caught, so the cli gets no chance to stop the engine, which has to end
    // without its help.
    const pid_t pid = start_long_export(dir, "other.mp4");
    const std::vector<pid_t> engine = children_of(pid);
    ASSERT_EQ(engine.size(), 1u);
    ::kill(pid, SIGKILL);
    // Collects the killed cli so that it does not linger as a zombie; its status is of no interest
    // here.
    wait_status(pid);
    EXPECT_TRUE(gone(engine[0], 5)) << "the engine outlived the cli";
}

// Makes a document from three media files, checks its contents, then damages copies of it to see
// what "show" and "check" report. The copies all derive from `doc`, which itself stays unchanged.
TEST(CommandLine, NewShowAndCheckDescribeDocuments) {
    const fs::path dir = scratch("new");
    fs::create_directories(dir / "media");
    fs::copy_file(clip_mp4(), dir / "media" / "clip.mp4");
    fs::copy_file(bars_png(), dir / "media" / "bars.png");
    fs::copy_file(tone_wav(), dir / "media" / "tone.wav");
    fs::create_directories(dir / "docs");
    // The document goes into a sibling of the media folder, so its stored paths must climb out
    // with "..". Two seconds for the image make 60 frames at 30 fps.
    CliRun r = cli({"new", "media/clip.mp4", "media/bars.png", "media/tone.wav", "-o", "docs/made.json", "--image-seconds", "2"},
                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The 120 frames are the 60 of the video and the 60 of the image after it; the sound lies on a
    // second track from frame 0 and adds nothing to the length.
    EXPECT_NE(r.out.find("3 clips, 120 frames at 30/1 fps, 320x180 written to docs/made.json"), std::string::npos) << r.out;
    const json doc = json::parse(slurp(dir / "docs" / "made.json"));
    EXPECT_EQ(doc["timebase"], json({{"num", 30}, {"den", 1}}));
    EXPECT_EQ(doc["duration"], 120);
    const json& main = doc["tracks"][0]["clips"];
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0]["kind"], "video");
    EXPECT_EQ(main[0]["sourcePath"], "../media/clip.mp4");  // relative to the document
    EXPECT_EQ(main[0]["duration"], 60);
    EXPECT_EQ(main[0]["hasAudio"], true);
    EXPECT_EQ(main[1]["kind"], "image");
    EXPECT_EQ(main[1]["start"], 60);
    EXPECT_EQ(main[1]["duration"], 60);
    const json& sound = doc["tracks"][1]["clips"];
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0]["kind"], "audio");
    EXPECT_EQ(sound[0]["start"], 0);
    EXPECT_EQ(sound[0]["duration"], 45);
    // The made document renders from any folder.
    r = cli({"check", "docs/made.json"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Frame 70 falls in the image clip, which covers frames 60 to 119.
    r = cli({"frame", "docs/made.json", "--frame", "70", "-o", "bars.png"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(streams(dir / "bars.png").find("320,180"), std::string::npos);  // the document's size

    // show lists the clips with timecodes and says what is wrong.
    json broken = doc;
    // Two separate faults, one per clip: sound that is present but not switched on, and a picture
    // file that does not exist.
    broken["tracks"][0]["clips"][0].erase("hasAudio");
    broken["tracks"][0]["clips"][1]["sourcePath"] = "../media/gone.png";
    std::ofstream(dir / "docs" / "broken.json") << broken.dump();
    r = cli({"show", "docs/broken.json"}, dir);
    // "show" succeeds even when it lists problems, whereas "check" below turns the same document
    // into status 1.
    EXPECT_EQ(r.status, 0) << r.err;
    // The timecode reads hours, minutes, seconds and frames, so 120 frames at 30 fps are four
    // seconds.
    EXPECT_NE(r.out.find("120 frames at 30/1 fps (00:00:04:00), 320x180"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("track video (main)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clip           video  00:00:00:00 - 00:00:02:00     60 frames  ../media/clip.mp4"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bars: media missing: ../media/gone.png"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clip: silent: its file has sound but \"hasAudio\" is not true"), std::string::npos) << r.out;
    r = cli({"check", "docs/broken.json"}, dir);
    EXPECT_EQ(r.status, 1);
    // With -q only the exit status carries the result.
    r = cli({"check", "-q", "docs/broken.json"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A document the engine rejects, and one it cannot render.
    json rejected = doc;
    // A frame rate of zero makes the document invalid, so loading it fails outright.
    rejected["timebase"]["num"] = 0;
    std::ofstream(dir / "docs" / "rejected.json") << rejected.dump();
    r = cli({"check", "docs/rejected.json"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the engine rejects it: invalid timeline timebase"), std::string::npos) << r.out;
    json unsupported = doc;
    // An unknown clip kind is a different case: the finding is worded as not supported and names
    // the clip, instead of the document being rejected.
    unsupported["tracks"][0]["clips"][1]["kind"] = "hologram";
    std::ofstream(dir / "docs" / "unsupported.json") << unsupported.dump();
    r = cli({"check", "docs/unsupported.json"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not supported: bars: hologram"), std::string::npos) << r.out;
    r = cli({"new", "media/nothing.mp4", "-o", "x.json"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("media/nothing.mp4: missing"), std::string::npos) << r.err;
}

// The X and D-Bus libraries behind an SDL window keep a few allocations for the life of the
// process, in libraries that SDL unloads before exit (so no suppression can name them): in
// sanitizer builds the window tests do not count them as leaks (the engine started by the cli
// inherits the setting; every other test checks the engine's own leaks).
const std::string kWindowLeaks = "ASAN_OPTIONS=detect_leaks=0";

// A virtual X screen of the given size on a display number that Xvfb picks itself.
struct VirtualScreen {
    pid_t pid = -1;
    std::string name;  // ":N"

    // Xvfb writes the number of its display to the given descriptor once it is ready, so reading
    // the pipe both learns the name and waits for the server. An empty name afterwards means that
    // no screen came up.
    explicit VirtualScreen(const char* size) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // Silences the server's own messages, while the pipe stays open across exec to carry
            // the number.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size, "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its writing end, so if Xvfb cannot start the read meets the end of
        // the pipe instead of blocking for ever.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
    // Stops and collects the server. The object must not be copied, as each copy would signal the
    // same process again.
    ~VirtualScreen() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            wait_status(pid);
        }
    }
};

// Compares a screenshot of the player's window, byte for byte, with the frame the cli renders to a
// file, then closes the player by key or by signal.
TEST(CommandLine, PlayShowsTheTimelineInAWindow) {
    if (shell("command -v Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    const fs::path dir = scratch("play");
    fs::copy_file(bars_png(), dir / "bars.png");
    // A still image fills all 600 frames, so the picture is the same whenever the screenshot is
    // taken. The 20 seconds outlast the wait for the window.
    const json doc = {{"timebase", {{"num", 30}, {"den", 1}}},
                      {"duration", 600},
                      {"width", 320},
                      {"height", 180},
                      {"tracks", json::array({json{{"id", "main"},
                                                   {"isMain", true},
                                                   {"clips", json::array({json{{"id", "bars"}, {"kind", "image"}, {"start", 0},
                                                                               {"duration", 600}, {"sourcePath", "bars.png"}}})}}})}};
    std::ofstream(dir / "doc.json") << doc.dump();
    // Frame 40 stands for any frame here, since all of them look alike.
    ASSERT_EQ(cli({"frame", "doc.json", "--frame", "40", "-o", "expected.png"}, dir).status, 0);

    // The screen is the window's size, so that the window covers it exactly.
    const VirtualScreen screen("320x180x24");
    ASSERT_FALSE(screen.name.empty());
    const std::string& name = screen.name;
    const std::string env_display = "DISPLAY=" + name;
    fs::create_directories(dir / ".io");
    // The dummy driver lets audio open on machines without a sound device.
    const pid_t player = spawn({"play", "doc.json"}, dir, dir / ".io", {env_display, "SDL_AUDIODRIVER=dummy", kWindowLeaks});
    const std::string decode = "ffmpeg -nostdin -v error -y -i '" + (dir / "expected.png").string() +
                               "' -pix_fmt rgb24 -f rawvideo '" + (dir / "expected.rgb").string() + "'";
    // Both pictures are compared as raw RGB of three bytes per pixel, 172800 bytes for 320 by 180,
    // with no file header in the way.
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string expected = slurp(dir / "expected.rgb");
    // The mouse pointer is left out, as it would spoil the exact comparison.
    const std::string grab = "ffmpeg -nostdin -v error -y -f x11grab -draw_mouse 0 -video_size 320x180 -i " + name +
                             "+0,0 -frames:v 1 -pix_fmt rgb24 -f rawvideo '" + (dir / "shot.rgb").string() + "'";
    // Screenshots until the window shows the picture (the engine and the window start first).
    int worst = 256;
    // Tries for at least ten seconds if need be and stops at the first exact match.
    for (int attempt = 0; attempt < 40 && worst != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (std::system(grab.c_str()) != 0) continue;
        const std::string shot = slurp(dir / "shot.rgb");
        // A shot of another size cannot be compared and counts as a failed attempt.
        if (shot.size() != expected.size()) continue;
        worst = 0;
        for (std::size_t i = 0; i < shot.size(); ++i) {
            // Where char is signed, bytes above 127 would turn negative and give wrong
            // differences, hence the casts.
            worst = std::max(worst, std::abs(static_cast<unsigned char>(shot[i]) - static_cast<unsigned char>(expected[i])));
        }
    }
    EXPECT_EQ(worst, 0) << "the window does not show the rendered frame";
    if (!shell("command -v xdotool").empty()) {
        // Space pauses, the arrows step, Q quits.
        const std::string keys = "DISPLAY=" + name + " xdotool key space key Right key Left key space sleep 0.3 key q";
        EXPECT_EQ(std::system(keys.c_str()), 0);
        // Polls with a deadline because a plain wait would hang the test if the key did not close
        // the player.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            int raw = 0;
            if (::waitpid(player, &raw, WNOHANG) == player) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still running after the deadline: the player is killed and collected, and status stays
        // at -1 so that the check below fails.
        if (status < 0) {
            ::kill(player, SIGKILL);
            wait_status(player);
        }
        EXPECT_EQ(status, 0) << slurp(dir / ".io" / "stderr");
    } else {
        ::kill(player, SIGTERM);
        // Without xdotool no keys can be sent, so the player is ended by SIGTERM and should report
        // 143.
        EXPECT_EQ(wait_status(player), 128 + SIGTERM);
    }
}

TEST(CommandLine, PlayWithoutAnAudioDeviceFollowsTheClock) {
    if (shell("command -v Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    // Fifteen frames last half a second, so the pause further down spans the whole timeline.
    const fs::path dir = project("play-silent", 15);
    const VirtualScreen screen("320x180x24");
    ASSERT_FALSE(screen.name.empty());
    const std::string& name = screen.name;
    fs::create_directories(dir / ".io");
    // No audio driver can open: the picture plays on, without sound, until Q.
    const pid_t player = spawn({"play", "doc.json", "--width", "320"}, dir, dir / ".io",
                               {"DISPLAY=" + name, "SDL_AUDIODRIVER=none-such", kWindowLeaks});
    // Waits up to about ten seconds for the message about missing sound. If it never comes the
    // loop just ends, and the check on the collected text reports it.
    for (int i = 0; i < 500 && slurp(dir / ".io" / "stderr").find("playing without it") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it plays on
    ::kill(player, SIGINT);
    // A status of 130 shows that the player was still running when the signal came and had not
    // ended on its own.
    EXPECT_EQ(wait_status(player), 128 + SIGINT);
    const std::string err = slurp(dir / ".io" / "stderr");
    EXPECT_NE(err.find("playing without it"), std::string::npos) << err;
    // The missing device may lead to the notice checked above, but not to a "playback:" message.
    EXPECT_EQ(err.find("playback:"), std::string::npos) << err;
}

}  // namespace
}  // namespace vantrel::test
