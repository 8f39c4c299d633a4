#!/usr/bin/env bash
# Makes the media that the example documents name, with the ffmpeg CLI, in DIR/media/
# (DIR defaults to build/examples). The documents use paths relative to DIR, so run the
# engine with DIR as its working directory, or rewrite the paths.
#
#   examples/make-media.sh [DIR]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$repo/build/examples}"
media="$dir/media"
mkdir -p "$media"
ff() { ffmpeg -nostdin -y -v error "$@"; }

# Two 4-second clips with sound, 30 frames per second.
[ -s "$media/clip-a.mp4" ] || ff -f lavfi -i "testsrc2=size=640x360:rate=30:duration=4" \
  -f lavfi -i "sine=frequency=330:sample_rate=48000:duration=4" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$media/clip-a.mp4"
[ -s "$media/clip-b.mp4" ] || ff -f lavfi -i "testsrc=size=640x360:rate=30:duration=4" \
  -f lavfi -i "sine=frequency=550:sample_rate=48000:duration=4" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$media/clip-b.mp4"
# A still picture and a 4-second stereo tone.
[ -s "$media/bars.png" ] || ff -f lavfi -i "smptehdbars=size=640x360" -frames:v 1 "$media/bars.png"
[ -s "$media/tone.wav" ] || ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" -ac 2 "$media/tone.wav"
# A matte for background removal: white (keep) ellipse on black, one frame per source frame.
[ -s "$media/matte.mp4" ] || ff -f lavfi -i "color=black:size=320x180:rate=30:duration=4" \
  -vf "format=gray,geq=lum='if(lt(hypot((X-W/2)/(W*0.28)\,(Y-H/2)/(H*0.42))\,1)\,255\,0)',format=yuv420p" \
  -c:v libx264 -preset veryfast "$media/matte.mp4"
# A warm 3D LUT (9 points per axis): red lifted, blue lowered.
if [ ! -s "$media/warm.cube" ]; then
  awk 'BEGIN {
    n = 9; print "TITLE \"warm\""; print "LUT_3D_SIZE " n
    for (b = 0; b < n; b++) for (g = 0; g < n; g++) for (r = 0; r < n; r++) {
      R = r / (n - 1); G = g / (n - 1); B = b / (n - 1)
      R = R * 0.9 + 0.1; B = B * 0.85
      printf "%.6f %.6f %.6f\n", R, G, B
    }
  }' > "$media/warm.cube"
fi
echo "$media"
