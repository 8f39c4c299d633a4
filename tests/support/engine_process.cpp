/*
 * Runs the engine as a child process and exchanges JSON lines and raw payloads with it over two
 * pipes. Everything that comes back passes through one buffer, refilled by read_byte, so lines and
 * payloads that arrive together can be read in turn without loss. Replies have to be taken in the
 * order they were written. Once a wait has collected the child, pid_ is -1, which keeps later
 * calls from waiting for it or signalling it again.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantrel::test {

std::string request_line(const nlohmann::json& request) { return request.dump() + "\n"; }

EngineProcess::EngineProcess(const Env& env) : EngineProcess(env, -1) {}

EngineProcess::EngineProcess(const Env& env, int stderr_fd) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec leaves the engine only the dup2 copies on 0 and 1. If it kept the write end of
    // its own input, closing to_child_ would never reach it as end of input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
        // Set after the fork, so the variables reach the engine without changing the test's own
        // environment.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        const char* path = VANTREL_ENGINE_PATH;
        ::execl(path, path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
}

EngineProcess::~EngineProcess() {
    if (pid_ > 0) {
        // The engine now sees end of input and has 200 polls, 50 ms apart, or about ten seconds,
        // before SIGKILL.
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
        // Give the engine a moment to shut down cleanly, then make sure it is gone.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50 * 1000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (from_child_ >= 0) ::close(from_child_);
}

void EngineProcess::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from done. With SIGPIPE
        // ignored, a vanished reader gives an exception here instead of killing the test.
        const ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to engine failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

int EngineProcess::read_byte() {
    if (buffer_pos_ < buffer_.size()) return buffer_[buffer_pos_++];
    buffer_.resize(1 << 16);
    buffer_pos_ = 0;
    for (;;) {
        pollfd p{from_child_, POLLIN, 0};
        // The limit is in milliseconds and starts anew for each refill, so a long reply that keeps
        // arriving may take longer in total.
        const int r = ::poll(&p, 1, timeout_seconds_ * 1000);
        if (r == 0) throw std::runtime_error("timed out waiting for the engine");
        if (r < 0 && errno == EINTR) continue;
        const ssize_t n = ::read(from_child_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Drops the 65536 bytes sized for the read; otherwise the next call would hand them
            // out as data instead of meeting the end again.
            buffer_.clear();
            return -1;
        }
        buffer_.resize(static_cast<std::size_t>(n));
        return buffer_[buffer_pos_++];
    }
}

void EngineProcess::read_exact(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        // Copies whatever is buffered in one go; read_byte is called only on an empty buffer, to
        // refill it and give the first new byte.
        if (buffer_pos_ < buffer_.size()) {
            const std::size_t take = std::min(n - i, buffer_.size() - buffer_pos_);
            std::memcpy(out + i, buffer_.data() + buffer_pos_, take);
            buffer_pos_ += take;
            i += take;
            continue;
        }
        const int c = read_byte();
        if (c < 0) throw std::runtime_error("engine closed its output inside a payload");
        out[i++] = static_cast<std::uint8_t>(c);
    }
}

std::string EngineProcess::read_line() {
    std::string line;
    for (;;) {
        const int c = read_byte();
        if (c < 0) {
            if (line.empty()) throw std::runtime_error("engine closed its output");
            throw std::runtime_error("engine output ended inside a line: " + line.substr(0, 200));
        }
        if (c == '\n') return line;
        line.push_back(static_cast<char>(c));
    }
}

Reply EngineProcess::read_reply() {
    Reply reply;
    for (;;) {
        const std::string line = read_line();
        nlohmann::json object = nlohmann::json::parse(line);
        if (object.contains("event")) {
            reply.events.push_back(std::move(object));
            continue;
        }
        reply.answer = std::move(object);
        break;
    }
    // Each answer line must carry "bytes", 0 when no payload follows; at() throws when it is
    // missing.
    const std::size_t bytes = reply.answer.at("bytes").get<std::size_t>();
    reply.payload.resize(bytes);
    if (bytes > 0) read_exact(reply.payload.data(), bytes);
    return reply;
}

Reply EngineProcess::request(const nlohmann::json& request) {
    send_raw(request_line(request));
    return read_reply();
}

std::string EngineProcess::read_to_end() {
    std::string out;
    for (int c = read_byte(); c >= 0; c = read_byte()) out.push_back(static_cast<char>(c));
    return out;
}

int EngineProcess::close_and_wait() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    if (pid_ <= 0) return -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int EngineProcess::wait_for_exit(int seconds) {
    if (pid_ <= 0) return -1;
    // Twenty polls 50 ms apart make a second, so 3 seconds are 60 polls; 0 returns -1 without
    // looking.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        ::usleep(50 * 1000);
    }
    return -1;
}

}  // namespace vantrel::test
