#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::test {

// One answer as the front end sees it: the answer line, the payload that followed it,
// and the event lines ("export-progress") written before it.
struct Reply {
    nlohmann::json answer;
    std::vector<std::uint8_t> payload;
    std::vector<nlohmann::json> events;

    bool ok() const { return answer.value("ok", false); }
    std::string error() const { return answer.value("error", std::string()); }
    const nlohmann::json& result() const { return answer.at("result"); }
};

// Starts the built engine as a child process and talks to it over its pipes.
class EngineProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    EngineProcess() : EngineProcess(Env{}) {}
    explicit EngineProcess(const Env& env);
    EngineProcess(std::initializer_list<std::pair<std::string, std::string>> env) : EngineProcess(Env(env)) {}
    // The engine's standard error goes to `stderr_fd` (which the child then owns a copy of).
    EngineProcess(const Env& env, int stderr_fd);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Sends one request line and reads its answer (with events and payload).
    Reply request(const nlohmann::json& request);
    // Writes bytes as they are (add "\n" yourself).
    void send_raw(const std::string& bytes);
    // Reads lines until an answer (a line without "event"), then its payload.
    Reply read_reply();
    // Reads one raw line from standard output (without the line feed).
    std::string read_line();
    // Reads everything until the engine closes its standard output.
    std::string read_to_end();
    // Closes the engine's standard input and waits; returns the exit status
    // (128 + signal number when it was killed by a signal).
    int close_and_wait();

    // The engine's process id (for signals).
    int pid() const { return pid_; }
    // Waits up to `seconds` for the engine to exit; its status as close_and_wait gives it, or
    // -1 when it is still running.
    int wait_for_exit(int seconds);

    // Seconds any single read may wait before the test fails (default 120).
    void set_timeout(int seconds) { timeout_seconds_ = seconds; }

private:
    void read_exact(std::uint8_t* out, std::size_t n);
    int read_byte();

    int pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int timeout_seconds_ = 120;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_pos_ = 0;
};

// A JSON request as the front end writes it: compact, one line.
std::string request_line(const nlohmann::json& request);

}  // namespace vantrel::test
