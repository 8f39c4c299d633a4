/*
 * Writes results to a temporary file first and moves it over the destination only on commit, so an
 * output that fails halfway leaves an existing file alone. The order is construct, write, commit;
 * destroying an OutputFile without a commit deletes the temporary file. Output for "-" takes the
 * same path and is copied to standard output at the end. OutputFile does not ask before replacing
 * anything, as that is the separate job of confirm_overwrite. The remaining functions are small
 * helpers for reading, writing, paths and FFmpeg errors.
 */
#include "cli/output_file.h"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace vantrel::cli {

namespace {

// Takes the reason from errno, so it has to be called before anything else can change that value.
std::runtime_error file_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void confirm_overwrite(const std::string& path, Overwrite policy) {
    if (path == "-") return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // Tested before the policy, so -y does not get past it.
    if (S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is a folder");
    if (policy == Overwrite::always) return;
    if (policy == Overwrite::never) throw std::runtime_error(path + " already exists; not overwriting it (-n)");
    // Asks only when both the answer and the question go through a terminal; a script falls
    // through to the error that suggests -y. The question uses standard error because standard
    // output may carry data.
    if (::isatty(0) && ::isatty(2)) {
        std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
        std::fflush(stderr);
        std::string answer;
        // An empty line, the end of input or any other word counts as no.
        if (std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes")) return;
        throw std::runtime_error("not overwriting " + path);
    }
    throw std::runtime_error(path + " already exists; use -y to overwrite it");
}

OutputFile::OutputFile(const std::string& destination) : destination_(destination) {
    std::string folder;
    std::string base = "output";
    if (destination == "-") {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
    } else {
        // The temporary file sits next to its destination because rename cannot move a file from
        // one file system to another.
        folder = folder_of(destination);
        base = std::filesystem::path(destination).filename().string();
    }
    // The temporary name keeps the extension, which names the format for FFmpeg's muxers.
    const std::string ext = std::filesystem::path(base).extension().string();
    const std::string stem = base.substr(0, base.size() - ext.size());
    // For "out.mp4" in the current folder this gives "./.out.XXXXXX.mp4".
    std::string pattern = folder + "/." + stem + ".XXXXXX" + ext;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps replaces the six X in place, so it needs a writable, terminated buffer and the
    // length of the suffix to skip, 4 for ".mp4".
    fd_ = ::mkstemps(name.data(), static_cast<int>(ext.size()));
    if (fd_ < 0) throw file_error("cannot write in", folder);
    temp_ = name.data();
}

// Also runs when an exception passes through the owner, which is how unfinished output gets
// cleaned up.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::write(const std::vector<std::uint8_t>& bytes) { write(bytes.data(), bytes.size()); }

void OutputFile::write(const void* data, std::size_t size) {
    try {
        write_fd(fd_, data, size);
    } catch (const std::exception&) {
        // Reports the destination, the name the user knows, instead of the temporary file.
        throw file_error("cannot write", destination_);
    }
}

void OutputFile::commit() {
    if (fd_ >= 0) {
        // The data is forced to disk before the rename, so a crash should not leave the final name
        // on a partly written file. EINVAL means the file does not support syncing and is let
        // through.
        if (::fsync(fd_) != 0 && errno != EINVAL) throw file_error("cannot write", destination_);
        ::close(fd_);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another file.
        fd_ = -1;
    }
    if (destination_ == "-") {
        // Nothing reaches standard output before this point, and the whole result is held in
        // memory while it is copied.
        const std::vector<std::uint8_t> bytes = read_file(temp_);
        write_fd(1, bytes.data(), bytes.size());
        ::unlink(temp_.c_str());
        committed_ = true;
        return;
    }
    // Keep the permissions of a file that is replaced; a new file gets the usual ones.
    struct stat st {};
    mode_t mode = 0;
    if (::stat(destination_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // a new file 0666 & ~022 = 0644. mkstemps creates files for the owner alone, so the mode
        // has to be set in any case.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::chmod(temp_.c_str(), mode);
    // The rename swaps the file in as one step. If it fails, committed_ is still false and the
    // destructor removes the temporary file.
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) throw file_error("cannot write", destination_);
    committed_ = true;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error("cannot read", path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the cause of the failed read is kept for the message.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw file_error("cannot read", path);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), block, block + n);
    }
    ::close(fd);
    return bytes;
}

// One write may take only part of the data. If 65536 of 100000 bytes are accepted, the next round
// offers the remaining 34464. A result of 0 counts as a failure, since retrying could loop for
// ever.
void write_fd(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string lower_extension(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder, so "v1.2/clip" has no extension.
    // "clip.tar.GZ" gives "gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which bytes above 127 become where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void check_av(int code, const char* step) {
    // FFmpeg reports errors as negative codes; zero and positive results are successes.
    if (code >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(std::string(step) + ": " + text);
}

std::string folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent. Returning "." keeps a path built as folder + "/" + name from
    // pointing at the root.
    return parent.empty() ? "." : parent.string();
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path == "-") return path;
    // Works on the text alone after prefixing the current folder: "a/../b" becomes "b" there,
    // symbolic links are not followed and the path need not exist.
    std::string full = std::filesystem::absolute(path).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

}  // namespace vantrel::cli
