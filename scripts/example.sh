#!/usr/bin/env bash
# Example run of the engine through vantrel-cli: makes example media with the ffmpeg CLI,
# writes a timeline document (a video clip with sound, a still picture in picture, a title),
# renders one frame to PNG and exports the whole timeline to MP4.
#
#   scripts/example.sh [BUILD_DIR]      (default: build; the files go to BUILD_DIR/example)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
cli="$build/vantrel-cli"
out="$build/example"
if [ ! -x "$cli" ] || [ ! -x "$build/vantrel-engine" ]; then
  echo "build vantrel-engine and vantrel-cli first (cmake --build $build)" >&2
  exit 1
fi
mkdir -p "$out"

echo "== making example media in $out"
ffmpeg -nostdin -y -v error \
  -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=5" \
  -f lavfi -i "sine=frequency=330:sample_rate=48000:duration=5" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k -shortest "$out/clip.mp4"
ffmpeg -nostdin -y -v error -f lavfi -i "smptehdbars=size=640x360" -frames:v 1 "$out/bars.png"

cat > "$out/example.json" <<JSON
{
  "timebase": {"num": 30, "den": 1},
  "duration": 120,
  "tracks": [
    {"id": "main", "isMain": true, "clips": [
      {"id": "clip", "kind": "video", "start": 0, "duration": 120, "sourcePath": "$out/clip.mp4",
       "sourceIn": 0, "sourceOut": 4, "hasAudio": true, "fadeInFrames": 15, "fadeOutFrames": 30}
    ]},
    {"id": "pip", "order": 1, "clips": [
      {"id": "bars", "kind": "image", "start": 30, "duration": 90, "sourcePath": "$out/bars.png",
       "metadata": {"ovScale": 0.3, "ovX": 0.66, "ovY": 0.06, "ovRound": false}}
    ]},
    {"id": "titles", "order": 2, "clips": [
      {"id": "title", "kind": "title", "start": 0, "duration": 90,
       "text": {"text": "Vantrel example", "fontSize": 0.09, "bold": true, "color": "#ffffff",
                "strokeWidth": 0.05, "strokeColor": "#000000"},
       "transform": {"y": {"static": 0.3}}}
    ]}
  ]
}
JSON

echo "== rendering frame 45 to PNG"
"$cli" frame "$out/example.json" --frame 45 --width 1280 --height 720 -o "$out/frame45.png"

echo "== exporting the whole timeline to MP4"
"$cli" export "$out/example.json" --width 1280 --height 720 --bitrate 6000000 -o "$out/example.mp4"

echo
echo "timeline document: $out/example.json"
echo "rendered frame:    $out/frame45.png"
echo "exported video:    $out/example.mp4"
