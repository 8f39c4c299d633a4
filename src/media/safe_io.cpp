#include "media/safe_io.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantrel {

namespace {

constexpr std::intptr_t kMaxOpenFiles = 32;

// Files the context's demuxer holds open, kept in its user pointer (nothing else uses it).
std::intptr_t open_count(AVFormatContext* s) { return reinterpret_cast<std::intptr_t>(s->opaque); }
void set_open_count(AVFormatContext* s, std::intptr_t n) { s->opaque = reinterpret_cast<void*>(n); }

bool is_file_protocol(const char* url) {
    const char* protocol = avio_find_protocol_name(url);
    return protocol && std::strcmp(protocol, "file") == 0;
}

// Zero for a regular file (links followed) or a name that does not exist (the open then fails
// as usual); otherwise the code the source fails with.
int regular_file_check(const char* url) {
    const char* name = std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
    struct stat info {};
    if (::stat(name, &info) != 0 || S_ISREG(info.st_mode)) return 0;
    return S_ISDIR(info.st_mode) ? AVERROR(EISDIR) : AVERROR(EINVAL);
}

int checked_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    if (is_file_protocol(url)) {
        if (const int refused = regular_file_check(url)) return refused;
    }
    if (open_count(s) >= kMaxOpenFiles) return AVERROR(EMFILE);
    // The context's own list allows nothing (see below); this open is the checked one. Other
    // protocols are refused here with the library's own code.
    AVDictionary* local = nullptr;
    if (options && *options) av_dict_copy(&local, *options, 0);
    av_dict_set(&local, "protocol_whitelist", "file", 0);
    const int result = avio_open2(pb, url, flags, &s->interrupt_callback, &local);
    av_dict_free(&local);
    if (result >= 0) set_open_count(s, open_count(s) + 1);
    return result;
}

int checked_close(AVFormatContext* s, AVIOContext* pb) {
    if (open_count(s) > 0) set_open_count(s, open_count(s) - 1);
    return avio_close(pb);
}

}  // namespace

int open_checked_input(AVFormatContext** format, const std::string& path) {
    if (path.find('\0') != std::string::npos) return AVERROR(ENOENT);
    if (const int refused = regular_file_check(path.c_str()); refused && is_file_protocol(path.c_str())) return refused;
    AVFormatContext* s = avformat_alloc_context();
    if (!s) return AVERROR(ENOMEM);
    s->io_open = checked_open;
    s->io_close2 = checked_close;
    set_open_count(s, 0);
    // Nested inputs that bypass the hooks above copy this list and can open no protocol at all.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    const int result = avformat_open_input(&s, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result >= 0) *format = s;  // on failure the library has freed the context
    return result;
}

}  // namespace vantrel
