#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace vantrel::cli {

// Shows an export's progress: a status line redrawn on a terminal, a plain line every few
// seconds otherwise, and optionally key=value blocks (as ffmpeg's -progress writes them)
// to a file or standard output.
class ExportProgress {
public:
    // `frames` is the timeline's length, `frame_rate` its frames per second; `report` is
    // "" (none), "-" (standard output) or a file name.
    ExportProgress(long long frames, double frame_rate, const std::string& report);
    ~ExportProgress();
    ExportProgress(const ExportProgress&) = delete;
    ExportProgress& operator=(const ExportProgress&) = delete;

    // One "export-progress" event with its percent (0 to 99 of the frames encoded).
    void update(int percent);
    // The export ended: completed, failed or interrupted.
    void finish(bool completed);

    // Frames known to be encoded so far.
    long long frames_done() const { return done_; }

    // The status line for a state, e.g. "exporting  45%  405/900 frames  42.1 fps  0:09 elapsed  eta 0:12".
    static std::string status_line(long long done, long long total, double seconds);

private:
    void show(bool force, bool end);

    using Clock = std::chrono::steady_clock;
    long long total_;
    double rate_;
    long long done_ = 0;
    bool terminal_;
    bool line_open_ = false;
    Clock::time_point start_;
    Clock::time_point last_line_;
    Clock::time_point last_report_;
    std::FILE* report_ = nullptr;
    bool report_owned_ = false;
};

// "0:09", "12:05", "1:02:03".
std::string clock_text(double seconds);

}  // namespace vantrel::cli
