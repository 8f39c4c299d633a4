#pragma once

#include <string>

namespace vantrel {

class Timeline;

// Throws "open export: ..." when `path` must not be written: it names (directly, through a
// link or as a hard link) a file that the loaded timeline reads, or something other than a
// regular file or a new name (a device, FIFO, socket, directory, dangling link). Opens nothing.
void check_export_destination(const std::string& path, const Timeline& timeline);

// The file an export writes: a temporary file next to the destination (same filesystem),
// renamed over it by `commit` once the export is complete. Until then the destination is left
// as it was; destroying an uncommitted target removes the temporary file.
class ExportTarget {
public:
    // Creates the temporary file; throws "open export: <reason>" as opening the destination would.
    explicit ExportTarget(const std::string& path);
    ~ExportTarget();
    ExportTarget(const ExportTarget&) = delete;
    ExportTarget& operator=(const ExportTarget&) = delete;

    // The name to hand to the muxer.
    const std::string& temp_path() const { return temp_; }

    // Call after the muxer has closed the file: syncs it, gives it the destination's permissions
    // (or those of a new file) and renames it over the destination. Throws "finish export: ...".
    void commit();

private:
    std::string final_;  // the destination, links resolved
    std::string temp_;
    int fd_ = -1;
    bool existed_ = false;
    unsigned mode_ = 0;
    unsigned uid_ = 0;
    unsigned gid_ = 0;
    bool committed_ = false;
};

}  // namespace vantrel
