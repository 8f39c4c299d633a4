#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {

// One answer of the engine: the answer line and the payload that followed it.
struct Answer {
    nlohmann::json line;
    std::vector<std::uint8_t> payload;

    bool ok() const { return line.value("ok", false); }
    const nlohmann::json& result() const { return line.at("result"); }
};

// The engine as a child process, spoken to over its standard input and output the way a
// front end does: one request line, event lines, one answer line, then "bytes" bytes.
// Thrown when the engine's output ends before an answer is complete.
struct EngineStopped : std::runtime_error {
    EngineStopped() : std::runtime_error("the engine stopped answering") {}
};

struct EngineOptions {
    std::string working_dir;  // where relative media paths resolve; empty: the current folder
    bool show_log = false;    // pass the engine's standard error through (otherwise discarded)
};

class EngineClient {
public:
    explicit EngineClient(const std::string& engine_path, const EngineOptions& options = {});
    ~EngineClient();  // sends "close" and waits for the engine to exit
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    // Sends the request (an "id" is added) and returns its answer; `on_event` receives
    // every event line that comes before it. Throws when the engine stops answering.
    Answer request(nlohmann::json request, const std::function<void(const nlohmann::json&)>& on_event = {});

    // Sends a signal to the engine process.
    void signal(int sig) const;
    int pid() const { return pid_; }

private:
    std::string read_line();
    void read_exact(std::uint8_t* out, std::size_t n);

    int pid_ = -1;
    int to_engine_ = -1;
    int from_engine_ = -1;
    std::int64_t next_id_ = 1;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The vantrel-engine executable next to the running program.
std::string engine_next_to_self();

}  // namespace vantrel::cli
