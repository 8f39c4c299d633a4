/*
 * Turns percent events into an estimated frame count and derives speed and remaining time from
 * that count and the time since construction. update() and finish() adjust the count, then both go
 * through show(), which decides separately for the status text and the report whether enough time
 * has passed to print. Status text goes to stderr, which keeps it apart from a report on standard
 * output. finish() bypasses the intervals and marks its block as the end, so it belongs after the
 * last update().
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vantrel::cli {

namespace {

constexpr double kTerminalRedraw = 0.1;  // seconds between redraws of the status line
constexpr double kPlainLineEvery = 5.0;  // seconds between lines when stderr is not a terminal
constexpr double kReportEvery = 0.5;     // seconds between key=value blocks

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60"; negative,
// infinite and NaN input shows as "0:00".
std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const long long s = std::llround(seconds);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

std::string ExportProgress::status_line(long long done, long long total, double seconds) {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    const double fps = seconds > 0 ? done / seconds : 0;
    std::string eta = "eta -:--";
    // With no frames or no elapsed time there is no speed to divide by, so the placeholder stays.
    // 405 of 900 frames in 9 seconds is 45 fps, leaving 495 / 45 = 11 seconds.
    if (fps > 0) eta = "eta " + clock_text((total - done) / fps);
    char text[160];
    std::snprintf(text, sizeof text, "exporting %3d%%  %lld/%lld frames  %.1f fps  %s elapsed  %s", percent, done, total,
                  fps, clock_text(seconds).c_str(), eta.c_str());
    return text;
}

ExportProgress::ExportProgress(long long frames, double frame_rate, const std::string& report)
    : total_(frames), rate_(frame_rate), terminal_(::isatty(2) != 0), start_(Clock::now()) {
    last_line_ = last_report_ = start_;
    if (report == "-") {
        // stdout is borrowed: report_owned_ stays false, so the destructor does not close it.
        report_ = stdout;
    } else if (!report.empty()) {
        report_ = std::fopen(report.c_str(), "w");
        if (!report_) throw std::runtime_error("cannot write " + report + ": " + std::strerror(errno));
        report_owned_ = true;
    }
}

ExportProgress::~ExportProgress() {
    if (report_owned_) std::fclose(report_);
}

void ExportProgress::update(int percent) {
    // The engine reports trunc(99 * frames / total): the first frame count with this value.
    const long long frames = (static_cast<long long>(percent) * total_ + 98) / 99;
    // Adding 98 before dividing by 99 rounds up: 45 percent of 900 frames gives 40598 / 99 = 410,
    // as 409 frames would still report 44. A lower percent arriving later cannot move the count
    // back.
    if (frames > done_) done_ = std::min(frames, total_);
    show(false, false);
}

void ExportProgress::finish(bool completed) {
    if (completed) done_ = total_;
    show(true, true);
}

void ExportProgress::show(bool force, bool end) {
    const Clock::time_point now = Clock::now();
    const double elapsed = seconds_between(start_, now);
    if (terminal_) {
        if (force || seconds_between(last_line_, now) >= kTerminalRedraw) {
            // The carriage return rewrites the same row, and the escape sequence erases what a
            // longer earlier line left behind.
            std::fprintf(stderr, "\r%s\x1b[K", status_line(done_, total_, elapsed).c_str());
            line_open_ = true;
            last_line_ = now;
        }
        if (end && line_open_) std::fputc('\n', stderr);
        std::fflush(stderr);
    } else if (force || seconds_between(last_line_, now) >= kPlainLineEvery) {
        std::fprintf(stderr, "%s\n", status_line(done_, total_, elapsed).c_str());
        std::fflush(stderr);
        last_line_ = now;
    }
    if (report_ && (force || seconds_between(last_report_, now) >= kReportEvery)) {
        const double fps = elapsed > 0 ? done_ / elapsed : 0;
        const long long out_us = rate_ > 0 ? std::llround(done_ / rate_ * 1e6) : 0;
        std::fprintf(report_,
                     "frame=%lld\nfps=%.2f\ntotal_frames=%lld\npercent=%d\nout_time_us=%lld\nout_time=%02lld:%02lld:%02lld.%06lld\n"
                     "elapsed_us=%lld\nprogress=%s\n",
                     done_, fps, total_, total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 0, out_us,
                     out_us / 3600000000LL, out_us / 60000000LL % 60, out_us / 1000000 % 60, out_us % 1000000,
                     std::llround(elapsed * 1e6), end ? "end" : "continue");
        std::fflush(report_);
        last_report_ = now;
    }
}

}  // namespace vantrel::cli
