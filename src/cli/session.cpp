/*
 * Prepares an engine session from the command line: read_document() parses the timeline and
 * settles its media folder, start_engine() launches the engine process, and load_document() sends
 * the document with the chosen size and checks the answer. Failures surface as exceptions. The
 * engine's process id and the last signal received are file-level atomics, because a signal
 * handler has to reach them; start_engine() fills the first before installing the handler, and
 * interrupted_by() reads the second.
 */
#include "cli/session.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantrel::cli {

using nlohmann::json;

namespace {

std::atomic<int> g_engine_pid{0};
std::atomic<int> g_signal{0};

extern "C" void forward_signal(int sig) {
    g_signal.store(sig);
    // kill() with a pid of 0 would signal the whole process group, so nothing is forwarded until
    // an engine has been started.
    const int pid = g_engine_pid.load();
    if (pid > 0) ::kill(pid, sig);
}

void install_forwarding() {
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: reads return EINTR and check the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int interrupted_by() { return g_signal.load(); }

// Looked up only when called: read_document() accepts a document without a timebase, and at() then
// throws here.
long long Document::fps_num() const { return json.at("timebase").at("num").get<std::int64_t>(); }
long long Document::fps_den() const { return json.at("timebase").at("den").get<std::int64_t>(); }

Document read_document(const Arguments& args) {
    Document d;
    d.path = args.positional.at(0);
    std::ifstream in(d.path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + d.path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        d.json = json::parse(text.str());
    } catch (const json::exception& e) {
        throw std::runtime_error(d.path + ": " + e.what());
    }
    d.root = absolute_path(args.has("root") ? args.get("root") : folder_of(d.path));
    struct stat st {};
    if (::stat(d.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error("no folder " + d.root);
    return d;
}

std::unique_ptr<EngineClient> start_engine(const Arguments& args, const std::string& working_dir) {
    EngineOptions options;
    options.working_dir = working_dir;
    options.show_log = args.has("verbose");
    auto engine = std::make_unique<EngineClient>(engine_next_to_self(), options);
    g_engine_pid.store(engine->pid());
    install_forwarding();
    return engine;
}

Size output_size(const Arguments& args, const Document& doc) {
    Size size;
    long long base_w = 960;
    long long base_h = 540;
    const json& j = doc.json;
    const bool stated = j.is_object() && j.contains("width") && j.contains("height") && j["width"].is_number_integer() &&
                        j["height"].is_number_integer() && j["width"].get<std::int64_t>() > 0 &&
                        j["height"].get<std::int64_t>() > 0;
    if (stated) {
        base_w = j["width"].get<std::int64_t>();
        base_h = j["height"].get<std::int64_t>();
    }
    const bool w = args.has("width");
    const bool h = args.has("height");
    if (w) size.width = args.integer("width");
    if (h) size.height = args.integer("height");
    if ((w && size.width <= 0) || (h && size.height <= 0)) throw UsageError("--width and --height must be positive");
    // Even sizes, since video encoders need them.
    auto even = [](double v) { return std::max<long long>(2, 2 * std::llround(v / 2)); };
    // For a 1920x1080 document, a width of 1000 gives a height of 562.5, rounded to the even 562.
    // When both options are given they are used as they are, odd values included.
    if (w && !h) size.height = even(static_cast<double>(size.width) * base_h / base_w);
    if (h && !w) size.width = even(static_cast<double>(size.height) * base_w / base_h);
    if (!w && !h && stated) size = {base_w, base_h};
    return size;
}

const Answer& expect(const Answer& answer, const char* what) {
    if (!answer.ok()) throw std::runtime_error(std::string(what) + ": " + answer.line.value("error", std::string("failed")));
    return answer;
}

json load_document(EngineClient& engine, const Document& doc, const Arguments& args) {
    json request = {{"op", "load"}, {"document", doc.json}};
    const Size size = output_size(args, doc);
    if (size.width > 0) request["width"] = size.width;
    if (size.height > 0) request["height"] = size.height;
    if (args.has("alpha")) request["alpha"] = true;
    const Answer answer = engine.request(request);
    expect(answer, "load");
    const json& result = answer.result();
    // A successful answer can still describe a timeline the engine will not render, and a missing
    // "supported" field counts as a refusal.
    if (!result.value("supported", false)) {
        std::string reasons;
        for (const json& r : result.value("unsupported", json::array())) reasons += "\n  " + r.get<std::string>();
        throw std::runtime_error("the engine cannot render this timeline:" + reasons);
    }
    return result;
}

Overwrite overwrite_policy(const Arguments& args) {
    // When both options are given, "yes" wins because it is tested first.
    if (args.has("yes")) return Overwrite::always;
    if (args.has("no-overwrite")) return Overwrite::never;
    return Overwrite::ask;
}

// Rounds to the nearest sample at 48000 per second: one frame at 30000/1001 fps is 1601.6 samples
// and gives 1602. Computing from the total frame count keeps rounding errors from adding up, the
// 128-bit product leaves room for long timelines, and num must not be zero.
long long sample_boundary(long long frames, long long num, long long den) {
    return static_cast<long long>((static_cast<__int128>(frames) * den * 48000 + num / 2) / num);
}

}  // namespace vantrel::cli
