#pragma once

#include <string>
#include <vector>

namespace vantrel::cli {

// True for the extensions that `write_audio_file` writes (.wav, .flac, .m4a, .mp3, .opus, .ogg).
bool is_audio_file_name(const std::string& path);

// Encodes interleaved stereo 32-bit float samples at 48000 Hz into `temp_path` in the
// format that `destination`'s extension names ("-": WAV). A .wav without `codec` is
// written as 32-bit float WAV; otherwise the encoder is `codec` or the extension's usual one
// (FLAC, AAC, MP3, Opus) at `bitrate` bits per second (0: the encoder's usual rate).
void write_audio_file(const std::string& destination, const std::string& temp_path, const std::vector<float>& samples,
                      const std::string& codec, long long bitrate);

}  // namespace vantrel::cli
