/*
 * Makes and finds the files that tests read, all below one fixture folder that is created on
 * demand. Shared files are written under a temporary name holding the process id and then renamed
 * within the folder, so another process sees a whole file or none. Scratch folders carry the
 * process id instead and are emptied on each call.
 */
#include "media_fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantrel::test {

namespace fs = std::filesystem;

std::string fixture_dir() {
    const fs::path dir(VANTREL_FIXTURE_DIR);
    fs::create_directories(dir);
    return dir.string();
}

std::string fixture(const std::string& name, const std::string& ffmpeg_args) {
    const fs::path path = fs::path(fixture_dir()) / name;
    // The name alone decides reuse: new ffmpeg_args under an old name still return the old file.
    if (fs::exists(path)) return path.string();
    // The name comes last so that its extension still tells ffmpeg the output format.
    const fs::path temp = fs::path(fixture_dir()) / (".tmp-" + std::to_string(::getpid()) + "-" + name);
    const std::string command =
        "ffmpeg -nostdin -y -v error " + ffmpeg_args + " '" + temp.string() + "' </dev/null";
    if (std::system(command.c_str()) != 0) {
        fs::remove(temp);
        throw std::runtime_error("could not make test media: " + command);
    }
    fs::rename(temp, path);
    return path.string();
}

std::string scratch_folder(const std::string& prefix, const std::string& name) {
    const fs::path p = fs::path(fixture_dir()) / (prefix + "-" + std::to_string(::getpid())) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

std::string write_fixture(const std::string& name, const std::string& contents) {
    const fs::path path = fs::path(fixture_dir()) / name;
    const fs::path temp = fs::path(fixture_dir()) / (".tmp-" + std::to_string(::getpid()) + "-" + name);
    {
        // The inner block closes the stream, which flushes it, before the rename makes the file
        // visible.
        std::ofstream out(temp, std::ios::binary);
        out << contents;
    }
    fs::rename(temp, path);
    return path.string();
}

}  // namespace vantrel::test
