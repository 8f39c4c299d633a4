#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::cli {

enum class Overwrite { ask, always, never };

// Refuses an existing destination unless `policy` allows it; asks on a terminal when the
// policy is `ask`. "-" (standard output) is always allowed.
void confirm_overwrite(const std::string& path, Overwrite policy);

// An output written to a temporary file beside its destination and renamed over it by
// commit(), so that a failure or an interruption leaves the destination as it was. For "-"
// the bytes go to standard output at commit().
class OutputFile {
public:
    explicit OutputFile(const std::string& destination);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The temporary file, for writers that need a path.
    const std::string& temp_path() const { return temp_; }
    void write(const std::vector<std::uint8_t>& bytes);
    void write(const void* data, std::size_t size);
    void commit();

private:
    std::string destination_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Reads a whole file; throws with the path on failure.
std::vector<std::uint8_t> read_file(const std::string& path);

// Writes all bytes to a descriptor (standard output), retrying short writes.
void write_fd(int fd, const void* data, std::size_t size);

// The extension of a file name in lower case, without the dot ("" when it has none).
std::string lower_extension(const std::string& path);

// Throws "step: <FFmpeg's text for code>" when `code` is an FFmpeg error.
void check_av(int code, const char* step);

// The folder part of a path ("." when it has none) and a path made absolute.
std::string folder_of(const std::string& path);
std::string absolute_path(const std::string& path);

}  // namespace vantrel::cli
