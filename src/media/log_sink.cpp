#include "media/log_sink.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vantrel {

namespace {

constexpr double kBurst = 200;
constexpr double kPerSecond = 20;

struct Sink {
    std::mutex mutex;
    int fd = 2;
    bool socket = false;  // written with send(), which can be told not to wait
    int print_prefix = 1;
    double tokens = kBurst;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    std::uint64_t dropped = 0;
    std::uint64_t announced = 0;
};

Sink& sink() {
    static Sink* s = new Sink();  // used by library threads until the very end
    return *s;
}

// Whole line or nothing: pipe writes of up to 4096 bytes are atomic.
bool write_now(Sink& s, const char* text, std::size_t n) {
    ssize_t w;
    do {
        w = s.socket ? ::send(s.fd, text, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(s.fd, text, n);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(n);
}

void log_line(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    char line[1024];
    av_log_format_line2(object, level, format, args, line, sizeof line, &s.print_prefix);
    const std::size_t length = std::strlen(line);
    if (length == 0) return;

    const auto now = std::chrono::steady_clock::now();
    s.tokens = std::min(kBurst, s.tokens + kPerSecond * std::chrono::duration<double>(now - s.refilled).count());
    s.refilled = now;
    if (s.tokens < 1) {
        ++s.dropped;
        return;
    }
    if (s.dropped > s.announced) {
        char note[96];
        const int n = std::snprintf(note, sizeof note, "[vantrel] %llu media library log lines dropped\n",
                                    static_cast<unsigned long long>(s.dropped - s.announced));
        if (!write_now(s, note, static_cast<std::size_t>(n))) {
            ++s.dropped;
            return;
        }
        s.announced = s.dropped;
    }
    s.tokens -= 1;
    if (!write_now(s, line, length)) ++s.dropped;
}

}  // namespace

void install_media_log() {
    Sink& s = sink();
    struct stat info {};
    if (::fstat(2, &info) == 0) {
        if (S_ISSOCK(info.st_mode)) {
            s.socket = true;
        } else if (S_ISFIFO(info.st_mode)) {
            // A description of our own, so that not waiting changes nothing for anyone else
            // who writes to the same pipe.
            const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) s.fd = fd;
        }
    }
    av_log_set_callback(log_line);
}

std::uint64_t media_log_dropped() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.dropped;
}

}  // namespace vantrel
