#pragma once

#include <string>
#include <vector>

namespace vantrel::test {

// Folder of the media that tests make for themselves.
std::string fixture_dir();

// Makes `name` once with the ffmpeg CLI (`ffmpeg -y -v error <ffmpeg_args> <path>`; the
// output format follows the name's extension) and returns its path. Safe to call from
// several test processes at once: the file appears complete or not at all.
std::string fixture(const std::string& name, const std::string& ffmpeg_args);

// An empty folder `name` below a folder of this test process named `prefix`-<pid>.
std::string scratch_folder(const std::string& prefix, const std::string& name);

// A file's whole contents ("" when it cannot be read), and a folder's entry names, sorted.
std::string file_text(const std::string& path);
std::vector<std::string> names_in(const std::string& dir);

// Writes `contents` to a file of that name in the fixture folder and returns its path.
std::string write_fixture(const std::string& name, const std::string& contents);

}  // namespace vantrel::test
