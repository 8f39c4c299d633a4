#pragma once

// Media for the benchmarks, made once with the ffmpeg CLI in the build's fixture folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantrel::bench {

// The file `name` in the fixture folder, made with `ffmpeg <ffmpeg_args> <file>` when missing.
inline std::string bench_media(const std::string& name, const std::string& ffmpeg_args) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(VANTREL_FIXTURE_DIR) / "bench";
    fs::create_directories(dir);
    const fs::path path = dir / name;
    if (!fs::exists(path)) {
        const fs::path temp = dir / (".tmp-" + name);
        const std::string command =
            "ffmpeg -nostdin -y -v error " + ffmpeg_args + " '" + temp.string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not make %s: %s\n", path.c_str(), command.c_str());
            std::exit(1);
        }
        fs::rename(temp, path);
    }
    return path.string();
}

// 10 s of 1080p30 H.264 test pattern with a 440 Hz stereo tone.
inline std::string clip_1080p_with_sound() {
    return bench_media("clip1080.mp4",
                       "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -b:v 10M "
                       "-pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k -shortest");
}

// 6 s of 1080p30 H.264 test pattern without sound.
inline std::string clip_1080p_silent() {
    return bench_media("render_1080p.mp4",
                       "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=6 -c:v libx264 -preset veryfast "
                       "-b:v 10M -pix_fmt yuv420p");
}

}  // namespace vantrel::bench
