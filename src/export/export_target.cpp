#include "export/export_target.h"

#include "core/errors.h"
#include "media/ffmpeg_error.h"
#include "timeline/timeline.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel {

namespace {

constexpr const char* kTimelineFile = "open export: destination is a file of the loaded timeline";
constexpr const char* kNotRegular = "open export: destination is not a regular file";

// The muxer's file protocol reads "file:name" as "name".
std::string local_name(const std::string& path) { return path.rfind("file:", 0) == 0 ? path.substr(5) : path; }

bool is_file_protocol(const std::string& path) {
    const char* protocol = avio_find_protocol_name(path.c_str());
    return protocol && std::strcmp(protocol, "file") == 0;
}

struct FileId {
    dev_t dev;
    ino_t ino;
};

// Every string of a clip that names an existing file: sources, masks, photos and LUTs are
// all found this way, whatever member holds them.
void collect_files(const nlohmann::json& value, std::vector<FileId>& out) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > PATH_MAX || text.find('\0') != std::string::npos) return;
        struct stat info {};
        if (::stat(local_name(text).c_str(), &info) == 0) out.push_back({info.st_dev, info.st_ino});
    } else if (value.is_structured()) {
        for (const nlohmann::json& child : value) collect_files(child, out);
    }
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail_errno(const char* step, int code) { throw EngineError(ffmpeg_error_text(step, AVERROR(code))); }

}  // namespace

void check_export_destination(const std::string& path, const Timeline& timeline) {
    if (path.find('\0') != std::string::npos || !is_file_protocol(path)) return;  // refused when opened
    const std::string name = local_name(path);
    struct stat link {};
    if (::lstat(name.c_str(), &link) != 0) return;  // a new name (or a folder that is missing)
    struct stat target {};
    if (::stat(name.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) throw EngineError(kNotRegular);

    std::vector<FileId> inputs;
    for (const TimelineClip& clip : timeline.clips) collect_files(clip.clip, inputs);
    collect_files(timeline.global_look_json, inputs);
    for (const AudioSegment& segment : timeline.audio) collect_files(nlohmann::json(segment.path), inputs);
    for (const FileId& id : inputs) {
        if (id.dev == target.st_dev && id.ino == target.st_ino) throw EngineError(kTimelineFile);
    }
}

ExportTarget::ExportTarget(const std::string& path) {
    // Other protocols stay refused, with the media library's own answer.
    if (!is_file_protocol(path)) {
        AVIOContext* io = nullptr;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int opened = avio_open2(&io, path.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (io) avio_closep(&io);
        throw EngineError(ffmpeg_error_text("open export", opened < 0 ? opened : AVERROR(EINVAL)));
    }
    final_ = local_name(path);
    struct stat info {};
    if (::stat(final_.c_str(), &info) == 0) {
        // Replace what a link points at, not the link.
        if (char* resolved = ::realpath(final_.c_str(), nullptr)) {
            final_ = resolved;
            std::free(resolved);
        }
        // A file the user may not write stays refused, as opening it would be.
        if (::access(final_.c_str(), W_OK) != 0) fail_errno("open export", errno);
        existed_ = true;
        mode_ = info.st_mode & 07777;
        uid_ = info.st_uid;
        gid_ = info.st_gid;
    }
    // Hidden, and short enough for any filesystem's name limit.
    std::string base = name_of(final_).substr(0, 200);
    std::string pattern = folder_of(final_) + "/." + base + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd_ < 0) fail_errno("open export", errno);
    temp_ = buffer.data();
}

ExportTarget::~ExportTarget() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void ExportTarget::commit() {
    if (::fsync(fd_) != 0) fail_errno("finish export", errno);
    if (existed_) {
        (void)::fchown(fd_, uid_, gid_);  // kept where allowed
        if (::fchmod(fd_, mode_) != 0) fail_errno("finish export", errno);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_, 0666 & ~mask) != 0) fail_errno("finish export", errno);
    }
    if (::rename(temp_.c_str(), final_.c_str()) != 0) fail_errno("finish export", errno);
    committed_ = true;
    // The new name itself survives a crash once the folder is synced.
    const int folder = ::open(folder_of(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
}

}  // namespace vantrel
