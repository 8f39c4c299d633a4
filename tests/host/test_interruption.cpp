// Real signals, a dying parent, a closed input and a standard error nobody reads, over the pipes.
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fresh folder of this test process.
std::string folder(const std::string& name) { return scratch_folder("interruption", name); }

// Long enough that an export is surely still running a moment after it starts (minutes).
json long_document() {
    return {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", 200000}, {"tracks", json::array()}};
}

json short_document(std::int64_t frames) {
    return {{"timebase", {{"num", 30}, {"den", 1}}}, {"duration", frames}, {"tracks", json::array()}};
}

json load_request(const json& document) {
    return {{"op", "load"}, {"id", 1}, {"document", document}, {"width", 64}, {"height", 36}};
}

// Reads event lines until one with a percent above 0 (the export is under way).
void wait_for_progress(EngineProcess& engine) {
    for (;;) {
        const json event = json::parse(engine.read_line());
        ASSERT_TRUE(event.contains("event")) << event.dump();
        if (event.at("result").at("percent").get<int>() > 0) return;
    }
}

// The lines that are not progress events.
std::vector<std::string> answers_in(const std::string& output) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.find("\"event\"") == std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

TEST(Interruption, SignalsStopAnExportBetweenFrames) {
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string dir = folder("signal-" + std::to_string(signal));
        const std::string path = dir + "/out.mkv";
        std::ofstream(path) << "the earlier export";
        EngineProcess engine;
        engine.set_timeout(30);
        ASSERT_TRUE(engine.request(load_request(long_document())).ok());
        engine.send_raw(request_line({{"op", "export"}, {"id", 2}, {"path", path}, {"codec", "ffv1"}}));
        wait_for_progress(engine);
        ASSERT_EQ(::kill(engine.pid(), signal), 0);
        // Requests still queued are not answered either.
        engine.send_raw(request_line({{"op", "info"}, {"id", 3}}));
        const int status = engine.wait_for_exit(20);
        EXPECT_EQ(status, 0) << "signal " << signal;
        EXPECT_EQ(answers_in(engine.read_to_end()), std::vector<std::string>{}) << "signal " << signal;
        EXPECT_EQ(file_text(path), "the earlier export");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.mkv"});
    }
}

TEST(Interruption, SignalWhileIdleEndsAsTheEndOfInput) {
    EngineProcess engine;
    ASSERT_TRUE(engine.request(load_request(short_document(3))).ok());
    ASSERT_TRUE(engine.request({{"op", "frame"}, {"frame", 1}}).ok());
    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    EXPECT_EQ(engine.wait_for_exit(20), 0);
    EXPECT_EQ(engine.read_to_end(), "");
}

TEST(Interruption, ParentDeathStopsTheExport) {
    const std::string dir = folder("orphan");
    const std::string path = dir + "/out.mkv";
    const std::string output = dir + "/answers.txt";
    int requests[2];
    int report[2];
    int go_pipe[2];  // a pipe of its own, or the parent could read back its own report
    ASSERT_EQ(::pipe2(requests, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The engine's parent: starts it, reports its pid, then dies when told to.
        const pid_t engine = ::fork();
        if (engine == 0) {
            ::dup2(requests[0], 0);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::execl(VANTREL_ENGINE_PATH, VANTREL_ENGINE_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(report[1], &engine, sizeof engine);
        char go = 0;
        (void)!::read(go_pipe[0], &go, 1);
        ::_exit(0);
    }
    ::close(requests[0]);
    pid_t engine = 0;
    ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
    const std::string lines =
        request_line(load_request(long_document())) +
        request_line({{"op", "export"}, {"id", 2}, {"path", path}, {"codec", "ffv1"}});
    ASSERT_EQ(::write(requests[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Wait until the export is under way, then let the parent die.
    for (int i = 0; i < 400 && file_text(output).find("\"percent\":1") == std::string::npos; ++i) ::usleep(50 * 1000);
    ASSERT_NE(file_text(output).find("\"percent\":1"), std::string::npos);
    ASSERT_EQ(::write(go_pipe[1], "x", 1), 1);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    // The engine is not our child: wait for it to go.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = ::kill(engine, 0) != 0 || file_text("/proc/" + std::to_string(engine) + "/stat").find(") Z") != std::string::npos;
        if (!gone) ::usleep(50 * 1000);
    }
    ::close(requests[1]);
    ::close(report[0]);
    ::close(report[1]);
    ::close(go_pipe[0]);
    ::close(go_pipe[1]);
    EXPECT_TRUE(gone) << "the engine went on exporting for nobody";
    if (!gone) ::kill(engine, SIGKILL);
    const std::vector<std::string> answers = answers_in(file_text(output));
    ASSERT_EQ(answers.size(), 1u);  // the load's: the export is never answered
    EXPECT_EQ(json::parse(answers[0]).at("id"), 1);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"answers.txt"});
}

TEST(Interruption, ClosedInputLetsARunningExportFinish) {
    const std::string dir = folder("batch");
    const std::string path = dir + "/out.mkv";
    EngineProcess engine;
    // A batch session as a front end piping a file would send it: everything, then the end.
    engine.send_raw(request_line(load_request(short_document(300))) +
                    request_line({{"op", "export"}, {"id", 18446744073709551615ull}, {"path", path}, {"codec", "ffv1"}}));
    EXPECT_EQ(engine.close_and_wait(), 0);
    const std::vector<std::string> answers = answers_in(engine.read_to_end());
    ASSERT_EQ(answers.size(), 2u);
    const json done = json::parse(answers[1]);
    EXPECT_TRUE(done.at("ok").get<bool>()) << answers[1];
    EXPECT_EQ(done.at("id").get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(done.at("result").at("frames"), 300);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.mkv"});
    EXPECT_GT(fs::file_size(path), 0u);
}

TEST(Interruption, StandardErrorNobodyReadsNeverBlocks) {
    // A self-including concat script makes the media library log on every attempt to open it.
    const std::string dir = folder("stderr");
    std::ofstream(dir + "/self.mkv") << "ffconcat version 1.0\nfile self.mkv\n";
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    (void)::fcntl(err[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: a few lines fill it
    EngineProcess engine({}, err[1]);
    ::close(err[1]);
    engine.set_timeout(20);
    json document = short_document(30);
    document["tracks"] = json::array({{{"id", "t"}, {"clips", json::array({{{"id", "c"}, {"kind", "video"}, {"start", 0},
                                                                           {"duration", 30}, {"sourcePath", dir + "/self.mkv"}}})}}});
    ASSERT_TRUE(engine.request(load_request(document)).ok());
    for (int i = 0; i < 600; ++i) {
        const Reply r = engine.request({{"op", "frame"}, {"frame", i % 30}});
        ASSERT_EQ(r.error(), "open source: Invalid argument") << i;
    }
    // Lines dropped while the pipe was full are counted once lines fit again.
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    std::string drained;
    char chunk[4096];
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, static_cast<std::size_t>(n));
    EXPECT_FALSE(drained.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(engine.request({{"op", "frame"}, {"frame", 0}}).ok());
    EXPECT_EQ(engine.close_and_wait(), 0);
    std::string rest;
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) rest.append(chunk, static_cast<std::size_t>(n));
    ::close(err[0]);
    EXPECT_NE(rest.find(" media library log lines dropped"), std::string::npos) << rest;
}

}  // namespace
}  // namespace vantrel::test
