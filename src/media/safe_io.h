#pragma once

#include <string>

struct AVFormatContext;

namespace vantrel {

// Opens a source for demuxing as avformat_open_input does, allowing only regular local files,
// at every depth: the source itself and every file its demuxer opens of its own (playlist
// entries and segments, image sequences, external references) must be a regular file reached
// through the file protocol; devices, FIFOs, sockets, directories and other protocols are
// refused. Nested inputs that a demuxer would open behind the engine's back (concat scripts
// open theirs without the context's hooks) cannot open anything, and at most 32 files are open
// at once for one source. Returns the media library's result code.
int open_checked_input(AVFormatContext** format, const std::string& path);

}  // namespace vantrel
