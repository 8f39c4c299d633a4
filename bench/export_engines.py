#!/usr/bin/env python3
"""Export time of two engine builds side by side, over the pipes: the same 1080p30 timeline
(one H.264 clip with sound, a picture-in-picture copy and a title, 300 frames) exported to
mpeg4 + AAC by each engine in turn, alternating, under `taskset` on the given cores.

    bench/export_engines.py OLD_ENGINE NEW_ENGINE [--cores 0,1] [--runs 3]

Prints each run and the ratio of the medians (new / old); below 1 is faster.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def make_clip(folder):
    path = os.path.join(folder, "export_1080p.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=30:duration=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest", path], check=True)
    return path


def document(clip):
    frames = 300
    main = {"id": "main", "kind": "video", "start": 0, "duration": frames, "sourcePath": clip, "sourceIn": 0,
            "sourceOut": 10, "hasAudio": True}
    pip = {"id": "pip", "kind": "video", "start": 0, "duration": frames, "sourcePath": clip, "sourceIn": 0,
           "sourceOut": 10, "metadata": {"ovScale": 0.3, "ovX": 0.65, "ovY": 0.05}}
    title = {"id": "title", "kind": "title", "start": 0, "duration": frames,
             "text": {"text": "Export benchmark", "fontSize": 0.08, "bold": True}}
    return {"timebase": {"num": 30, "den": 1}, "duration": frames,
            "tracks": [{"id": "main", "isMain": True, "clips": [main]}, {"id": "pip", "order": 1, "clips": [pip]},
                       {"id": "titles", "order": 2, "clips": [title]}]}


def export_seconds(engine, cores, doc, out):
    proc = subprocess.Popen(["taskset", "-c", cores, engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)

    def request(req):
        proc.stdin.write(json.dumps(req).encode() + b"\n")
        while True:
            answer = json.loads(proc.stdout.readline())
            if "event" not in answer:
                return answer

    assert request({"op": "load", "document": doc, "width": 1920, "height": 1080})["ok"]
    start = time.perf_counter()
    answer = request({"op": "export", "path": out})
    seconds = time.perf_counter() - start
    assert answer["ok"], answer
    proc.stdin.close()
    proc.wait()
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vantrel-export-bench-")
    doc = document(make_clip(folder))
    out = os.path.join(folder, "out.mp4")
    times = {"old": [], "new": []}
    for run in range(args.runs):
        for name in ("old", "new"):
            seconds = export_seconds(getattr(args, name), args.cores, doc, out)
            times[name].append(seconds)
            print("run %d %s: %.2f s" % (run + 1, name, seconds), flush=True)
    old, new = statistics.median(times["old"]), statistics.median(times["new"])
    print("cores %s: old %.2f s, new %.2f s, new/old %.3f" % (args.cores, old, new, new / old))
    return 0


if __name__ == "__main__":
    sys.exit(main())
