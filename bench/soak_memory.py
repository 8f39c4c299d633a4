#!/usr/bin/env python3
"""Memory soak: random valid requests over the pipes for a bounded time, sampling the engine's
resident size. The resident size must come back near the idle working set after bursts and stay
flat over the run.

    bench/soak_memory.py [--engine build/vantrel-engine] [--seconds 300] [--seed 1]
                         [--bound-mb 400]

Prints a sample every 15 s (more often in short runs; each taken 1 s after the answer to an
ordinary request: a huge line's parse needs several hundred MB for a moment) and a
summary: resident size after the warm-up (first 20 % of the run),
the highest sample after it, the last one and the idle size (after the engine has been idle for
3 s). Fails (exit 1) when a sample after the warm-up exceeds the warm-up's highest by more than
--bound-mb, or when the idle size does.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time


def make_media(folder):
    def ffmpeg(args, name):
        path = os.path.join(folder, name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [path], check=True)
        return path

    video = ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest"], "soak_av.mp4")
    small = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=10", "-c:v", "mpeg4"], "soak_small.mp4")
    still = ffmpeg(["-f", "lavfi", "-i", "color=c=0x336699:s=640x360", "-frames:v", "1"], "soak_still.png")
    return video, small, still


def document(rng, media):
    video, small, still = media
    frames = rng.choice([30, 90, 300])
    clips = [{"id": "main", "kind": "video", "start": 0, "duration": frames, "sourcePath": video,
              "sourceIn": 0, "sourceOut": 10, "hasAudio": True}]
    if rng.random() < 0.7:
        clips.append({"id": "pip", "kind": "video", "start": 0, "duration": frames, "sourcePath": small,
                      "sourceIn": rng.random() * 5, "sourceOut": 10,
                      "metadata": {"ovScale": 0.3, "ovX": 0.6, "ovY": 0.1}})
    if rng.random() < 0.5:
        clips.append({"id": "still", "kind": "image", "start": 0, "duration": frames, "sourcePath": still,
                      "transform": {"rotation": {"static": rng.uniform(-30, 30)}, "scale": {"static": 0.5}}})
    if rng.random() < 0.6:
        clips.append({"id": "title", "kind": "title", "start": 0, "duration": frames,
                      "text": {"text": "Soak %d" % rng.randrange(1000), "fontSize": 0.08, "bold": True}})
    tracks = [{"id": "t%d" % i, "order": i, "isMain": i == 0, "clips": [c]} for i, c in enumerate(clips)]
    return {"timebase": {"num": 30, "den": 1}, "duration": frames, "tracks": tracks}


class Engine:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)

    def request(self, req, raw=None):
        line = raw if raw is not None else json.dumps(req, separators=(",", ":")).encode()
        self.proc.stdin.write(line + b"\n")
        while True:
            answer = json.loads(self.proc.stdout.readline())
            if "event" not in answer:
                break
        if answer["bytes"]:
            left = answer["bytes"]
            while left:
                left -= len(self.proc.stdout.read(min(left, 1 << 20)))
        return answer

    def rss_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default=os.path.join(os.path.dirname(__file__), "..", "build", "vantrel-engine"))
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--bound-mb", type=float, default=400)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    folder = tempfile.mkdtemp(prefix="vantrel-soak-")
    media = make_media(folder)
    engine = Engine(args.engine)
    sizes = [(320, 180), (640, 360), (1280, 720), (1920, 1080)]
    loaded = None
    start = time.time()
    next_sample = start
    samples = []
    counts = {}
    while time.time() - start < args.seconds:
        kind = rng.choices(["load", "frame", "nv12", "audio", "export", "big", "info"],
                           weights=[4, 50, 10, 20, 1, 1, 4])[0]
        if loaded is None:
            kind = "load"
        if kind == "export" and loaded["duration"] > 30:
            kind = "frame"  # exports of the short timelines only: the soak is about requests
        if kind == "load":
            w, h = rng.choices(sizes, weights=[4, 3, 2, 1])[0]
            loaded = document(rng, media)
            answer = engine.request({"op": "load", "id": 1, "document": loaded, "width": w, "height": h,
                                     "sessions": rng.choice([2, 4, 8])})
        elif kind == "frame" or kind == "nv12":
            req = {"op": "frame", "id": 2, "frame": rng.randrange(loaded["duration"])}
            if kind == "nv12":
                req["format"] = "nv12"
            answer = engine.request(req)
        elif kind == "audio":
            answer = engine.request({"op": "audio", "id": 3, "sample": rng.randrange(48000 * 10),
                                     "count": rng.choice([1600, 4800, 96000])})
        elif kind == "export":
            answer = engine.request({"op": "export", "id": 4, "path": os.path.join(folder, "out.mp4")})
        elif kind == "big":
            # A huge line (refused), as a broken front end may send one.
            depth = rng.choice([10 ** 6, 10 ** 7])
            answer = engine.request(None, raw=b"[" * depth + b"]" * depth)
        else:
            answer = engine.request({"op": "info", "id": 5})
        counts[kind] = counts.get(kind, 0) + 1
        if not answer.get("ok") and kind not in ("big",):
            print("request failed:", kind, answer.get("error"), file=sys.stderr)
        now = time.time()
        if now >= next_sample and kind != "big":
            # The resident size between requests: a moment after the answer, as the engine
            # returns what the request used once the answer is out.
            time.sleep(1.0)
            samples.append((now - start, engine.rss_mb()))
            print("%6.0f s  %8.1f MB  %d requests" % (samples[-1][0], samples[-1][1], sum(counts.values())),
                  flush=True)
            next_sample += min(15.0, args.seconds / 40)
    # Idle: one small request after 3 s of quiet lets the engine trim.
    time.sleep(3)
    engine.request({"op": "info", "id": 6})
    time.sleep(0.5)
    idle = engine.rss_mb()
    engine.close()

    warm_end = args.seconds * 0.2
    warm = [mb for t, mb in samples if t <= warm_end] or [samples[0][1]]
    after = [mb for t, mb in samples if t > warm_end] or [warm[-1]]
    print("requests: %s" % json.dumps(counts, sort_keys=True))
    print("warm-up peak %.1f MB, highest after %.1f MB, last %.1f MB, idle %.1f MB" %
          (max(warm), max(after), after[-1], idle))
    limit = max(warm) + args.bound_mb
    if max(after) > limit or idle > limit:
        print("FAIL: resident size grew above %.1f MB" % limit)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
