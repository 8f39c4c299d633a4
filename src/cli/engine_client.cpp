/*
 * Starts the engine as a child process and exchanges requests and answers with it over two pipes.
 * The constructor forks and connects the pipes, request() writes one JSON line and reads until the
 * answer is complete, and the destructor asks the engine to close and waits for it. read_line()
 * and read_exact() share one buffer, so bytes read past a line are kept for the payload or the
 * next line. Requests run strictly one after another.
 */
#include "cli/engine_client.h"

#include <csignal>
#include <cstring>
#include <limits.h>
#include <stdexcept>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::cli {

using nlohmann::json;

namespace {

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A pipe may accept only part of the data, so this repeats from where the last write stopped.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_error("writing to the engine");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// readlink() adds no terminating zero, so the length comes from its result. /opt/bin/vantrel-cli
// gives /opt/bin/vantrel-engine.
std::string engine_next_to_self() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw system_error("locating vantrel-cli");
    std::string path(self, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + "vantrel-engine";
}

EngineClient::EngineClient(const std::string& engine_path, const EngineOptions& options) : buffer_(1 << 20) {
    // Checked before the fork so that the caller gets a clear reason; a failed exec in the child
    // would only show up as an engine that stopped answering.
    if (::access(engine_path.c_str(), X_OK) != 0) throw system_error("cannot run " + engine_path);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0) throw system_error("pipe");
    if (::pipe(out_pipe) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw system_error("pipe");
    }
    // Writing to an engine that has exited then fails with an error that write_all() throws,
    // instead of killing this program. The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw system_error("fork");
    if (pid_ == 0) {
        // The engine never outlives this program: it is told to stop when we die.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come, so the child
        // leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        if (!options.show_log) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
        }
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::execl(engine_path.c_str(), engine_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // With the child's ends closed here, a read reports end of file once the engine exits.
    to_engine_ = in_pipe[1];
    from_engine_ = out_pipe[0];
}

// An engine that is already gone makes the write fail, which is ignored because a destructor must
// not throw. The wait has no time limit.
EngineClient::~EngineClient() {
    if (to_engine_ >= 0) {
        try {
            write_all(to_engine_, "{\"op\":\"close\"}\n");
        } catch (...) {
        }
        ::close(to_engine_);
    }
    if (from_engine_ >= 0) ::close(from_engine_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void EngineClient::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// A refused request is returned like any other answer, so callers must check it. The payload is
// read completely before returning; leftover bytes would be taken for the next line.
Answer EngineClient::request(json request, const std::function<void(const json&)>& on_event) {
    request["id"] = next_id_++;
    write_all(to_engine_, request.dump() + "\n");
    for (;;) {
        json line = json::parse(read_line());
        if (line.contains("event")) {
            if (on_event) on_event(line);
            continue;
        }
        Answer answer;
        const std::uint64_t bytes = line.value("bytes", std::uint64_t{0});
        answer.payload.resize(bytes);
        if (bytes > 0) read_exact(answer.payload.data(), bytes);
        answer.line = std::move(line);
        return answer;
    }
}

std::string EngineClient::read_line() {
    std::string line;
    for (;;) {
        if (pos_ == end_) {
            const ssize_t n = ::read(from_engine_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw EngineStopped();
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        // If a read brings 100 bytes with the newline at offset 40, the line is 40 characters,
        // pos_ becomes 41 and 59 bytes stay buffered. Without a newline, the piece is kept and
        // reading goes on.
        const char* start = buffer_.data() + pos_;
        const void* nl = std::memchr(start, '\n', end_ - pos_);
        if (nl) {
            const std::size_t len = static_cast<const char*>(nl) - start;
            line.append(start, len);
            pos_ += len + 1;
            return line;
        }
        line.append(start, end_ - pos_);
        pos_ = end_;
    }
}

void EngineClient::read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (pos_ < end_) {
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
            continue;
        }
        // Once the buffer is drained, the rest goes straight into the caller's memory. Asking for
        // at most n bytes leaves whatever follows the payload in the pipe.
        const ssize_t r = ::read(from_engine_, out, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw EngineStopped();
        out += r;
        n -= static_cast<std::size_t>(r);
    }
}

}  // namespace vantrel::cli
