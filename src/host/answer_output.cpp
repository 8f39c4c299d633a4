#include "host/answer_output.h"

#include "core/spin_wait.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace vantrel {

namespace {

// Smaller payloads are copied: splicing them saves little and would hold their buffers.
constexpr std::size_t kSpliceAtLeast = 1 << 18;
// Spliced buffers waiting for the reader; beyond this, payloads are copied into the pipe.
constexpr std::size_t kMaxInPipe = 4;
constexpr std::size_t kMaxSpares = 2;

// Buffers still referenced by the pipe when the output goes away: their memory must never be
// reused while a reader may still receive it, so it stays reachable until the process ends.
std::vector<Payload>& kept_until_exit() {
    static auto* kept = new std::vector<Payload>;  // NOLINT: deliberately never destroyed
    return *kept;
}

// While the reader drains a large payload from the pipe, the writer waits for room many times
// per picture: with processors to spare it keeps trying for a moment instead of sleeping, since
// being woken can take longer than the reader takes to drain the pipe.
constexpr auto kSpinForRoom = std::chrono::milliseconds(2);

bool wait_writable(int fd) {
    pollfd target{fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&target, 1, -1);
        if (n > 0) return (target.revents & (POLLERR | POLLNVAL)) == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

AnswerOutput::AnswerOutput(std::FILE* out) : out_(out), fd_(::fileno(out)) {
    struct stat info {};
    splice_ = fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISFIFO(info.st_mode);
}

AnswerOutput::~AnswerOutput() {
    collect_read_buffers();
    for (Payload& bytes : in_pipe_) kept_until_exit().push_back(std::move(bytes));
}

void AnswerOutput::line(const nlohmann::json& object) {
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
}

void AnswerOutput::flush() { std::fflush(out_); }

void AnswerOutput::payload(Payload bytes) {
    flush();
    if (bytes.empty()) {
        recycle(std::move(bytes));
        return;
    }
    collect_read_buffers();
    std::size_t done = 0;
    bool spliced = false;
    if (splice_ && bytes.size() >= kSpliceAtLeast && in_pipe_.size() < kMaxInPipe) {
        spliced = splice_bytes(bytes.data(), bytes.size(), done);
    }
    write_bytes(bytes.data(), bytes.size(), done);
    if (spliced) {
        in_pipe_.push_back(std::move(bytes));
    } else {
        recycle(std::move(bytes));
    }
}

// Returns whether any byte went into the pipe by reference; `done` counts the bytes handled
// (all of them after a write failure, since nothing more can be written).
bool AnswerOutput::splice_bytes(const std::uint8_t* data, std::size_t size, std::size_t& done) {
    bool any = false;
    const bool spin = spinning_pays();
    auto last_progress = std::chrono::steady_clock::now();
    while (done < size) {
        iovec part{const_cast<std::uint8_t*>(data + done), size - done};
        const ssize_t n = ::vmsplice(fd_, &part, 1, spin ? SPLICE_F_NONBLOCK : 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            any = true;
            if (spin) last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && spin && std::chrono::steady_clock::now() - last_progress < kSpinForRoom) {
            spin_pause();
            continue;
        }
        if (n < 0 && errno == EAGAIN && wait_writable(fd_)) {
            if (spin) last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && !any && (errno == EINVAL || errno == ENOSYS || errno == EBADF || errno == EPERM)) {
            splice_ = false;  // not a pipe that takes pages: copy from now on
            return false;
        }
        done = size;  // the reader is gone
        return any;
    }
    return any;
}

void AnswerOutput::write_bytes(const std::uint8_t* data, std::size_t size, std::size_t done) {
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_writable(fd_)) continue;
        return;
    }
}

// A pipe that holds no byte holds none of the spliced pages either.
void AnswerOutput::collect_read_buffers() {
    if (in_pipe_.empty()) return;
    int unread = -1;
    if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return;
    for (Payload& bytes : in_pipe_) recycle(std::move(bytes));
    in_pipe_.clear();
}

Payload AnswerOutput::spare() {
    collect_read_buffers();
    if (spares_.empty()) return {};
    Payload bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
}

void AnswerOutput::recycle(Payload bytes) {
    if (bytes.capacity() == 0 || spares_.size() >= kMaxSpares) return;
    spares_.push_back(std::move(bytes));
}

void AnswerOutput::release_spares() {
    collect_read_buffers();
    spares_.clear();
}

}  // namespace vantrel
