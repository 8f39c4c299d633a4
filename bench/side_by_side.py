#!/usr/bin/env python3
"""Side-by-side speed of the engine and its peers on three workloads, in one run.

W1  one 10 s 1080p30 clip
W2  two clips meeting with a 1 s cross-dissolve
W3  a main clip, a picture-in-picture 0.45 wide at the top right and a title over the first 5 s

For each workload and core count (each tool pinned with taskset to the same cores):
  export   the engine (load + "export", mpeg4 4 Mb/s + AAC, driven over its pipes) against the
           ffmpeg CLI (and melt, when installed) doing the same decode, compose and encode;
  rgba     a "frame" stream of every frame as RGBA, each payload read by this script (into one
           reused buffer, as a front end would) before the next request, against ffmpeg
           rendering RGBA to a null sink;
  nv12     the same stream in NV12 (no peer).
Figures are frames per second, medians of the repetitions; ratios are engine / peer. Peak
memory (maximum resident set) is reported for the exports.

  bench/side_by_side.py [--engine build/vantrel-engine] [--cores 7,2] [--reps 3]
                        [--work W1,W2,W3] [--kinds export,rgba,nv12]
"""
import argparse
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FRAMES = 300
FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"
ENCODE = ["-c:v", "mpeg4", "-b:v", "4M", "-g", "30", "-bf", "0", "-threads", "2", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000"]


def make_media(folder):
    os.makedirs(folder, exist_ok=True)
    made = {}
    for name, pattern, tone in (("a", "testsrc2", 440), ("b", "testsrc", 660)):
        path = os.path.join(folder, f"side_{name}.mp4")
        if not os.path.exists(path):
            tmp = path + ".tmp.mp4"
            subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error",
                            "-f", "lavfi", "-i", f"{pattern}=size=1920x1080:rate=30:duration=10",
                            "-f", "lavfi", "-i", f"sine=frequency={tone}:sample_rate=48000:duration=10",
                            "-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-shortest", tmp], check=True)
            os.rename(tmp, path)
        made[name] = path
    return made


def media_clip(cid, path, start, duration, source_in, source_out, **extra):
    clip = {"id": cid, "kind": "video", "start": start, "duration": duration, "sourcePath": path,
            "sourceIn": source_in, "sourceOut": source_out, "sourceDuration": 10, "hasAudio": True}
    clip.update(extra)
    return clip


def documents(media):
    a, b = media["a"], media["b"]
    doc = lambda tracks: {"timebase": {"num": 30, "den": 1}, "duration": FRAMES, "tracks": tracks}
    w1 = doc([{"id": "main", "isMain": True, "clips": [media_clip("a", a, 0, FRAMES, 0, 10)]}])
    w2 = doc([{"id": "main", "isMain": True, "clips": [
        media_clip("a", a, 0, 150, 0, 5, transitionOut={"kind": "crossDissolve", "durationFrames": 30}),
        media_clip("b", b, 150, 150, 0, 5)]}])
    w3 = doc([
        {"id": "main", "isMain": True, "clips": [media_clip("a", a, 0, FRAMES, 0, 10)]},
        {"id": "pip", "order": 1, "clips": [media_clip("p", b, 0, FRAMES, 0, 10, hasAudio=False,
                                                        metadata={"ovScale": 0.45, "ovX": 0.53, "ovY": 0.02})]},
        {"id": "titles", "order": 2, "clips": [{"id": "t", "kind": "title", "start": 0, "duration": 150,
                                                "text": {"text": "Side by side", "fontSize": 0.08,
                                                         "bold": True}}]}])
    return {"W1": w1, "W2": w2, "W3": w3}


def ffmpeg_graph(work, media, rgba=False):
    """Inputs and filter graph of the ffmpeg CLI doing the workload's composition; with `rgba`
    the pictures end as RGBA and the sound is left out."""
    a, b = media["a"], media["b"]
    if work == "W1":
        return ["-i", a], ["-vf", "scale=1920:1080:flags=bilinear" + (",format=rgba" if rgba else "")]
    if rgba:
        inputs, graph = ffmpeg_graph(work, media)
        video = ";".join(part for part in graph[1].split(";") if ":a]" not in part)
        return inputs, ["-filter_complex", video.replace("[v]", "[c]", 1) + ";[c]format=rgba[v]", "-map", "[v]"]
    if work == "W2":
        graph = ("[0:v][1:v]xfade=transition=fade:duration=1:offset=4.5[v];"
                 "[0:a][1:a]acrossfade=d=1[a]")
        return ["-t", "5.5", "-i", a, "-t", "5.5", "-i", b], ["-filter_complex", graph, "-map", "[v]", "-map", "[a]"]
    graph = ("[1:v]scale=864:-2:flags=bilinear[p];[0:v][p]overlay=1018:22[o];"
             f"[o]drawtext=fontfile={FONT}:text='Side by side':fontsize=86:fontcolor=white:"
             "x=(w-tw)/2:y=(h-th)/2:enable='lt(t,5)'[v]")
    return ["-i", a, "-i", b], ["-filter_complex", graph, "-map", "[v]", "-map", "0:a"]


def melt_command(work, media, out):
    a, b = media["a"], media["b"]
    consumer = ["-consumer", f"avformat:{out}", "vcodec=mpeg4", "vb=4M", "g=30", "bf=0", "threads=2",
                "acodec=aac", "ab=192k", "ar=48000", "channels=2", "real_time=-{threads}", "terminate_on_pause=1"]
    head = ["melt", "-quiet", "-profile", "atsc_1080p_30"]
    if work == "W1":
        return head + [a, "in=0", "out=299"] + consumer
    if work == "W2":
        return head + [a, "in=0", "out=164", b, "in=0", "out=164", "-mix", "30", "-mixer", "luma"] + consumer
    return head + [a, "in=0", "out=299", "-track", b, "in=0", "out=299",
                   "-transition", "composite", "a_track=0", "b_track=1", "geometry=53%/2%:45%x45%",
                   "-track", "-blank", "0",
                   "-attach-track", "dynamictext:Side by side", "geometry=0%/40%:100%x20%", "halign=centre",
                   "size=86", "fgcolour=white"] + consumer


def run_timed(command, cpus):
    """Runs a command pinned to `cpus`; returns (seconds, peak resident MiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cpus] + command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({proc.returncode}): {err[-400:]}")
    return seconds, usage.ru_maxrss / 1024.0


class Engine:
    def __init__(self, path, cpus):
        self.proc = subprocess.Popen(["taskset", "-c", cpus, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        # Buffered, so that an answer line costs one read rather than one per byte; payloads are
        # read straight into one reused buffer (large readinto calls bypass the buffer), so the
        # reader costs what a front end's copy of each picture costs and no more.
        self.out = io.BufferedReader(self.proc.stdout, buffer_size=1 << 16)
        self.payload = bytearray()

    def request(self, req):
        self.proc.stdin.write((json.dumps(req, separators=(",", ":")) + "\n").encode())
        while True:
            answer = json.loads(self.out.readline())
            if "event" not in answer:
                break
        n = answer.get("bytes", 0)
        if len(self.payload) < n:
            self.payload = bytearray(n)
        view = memoryview(self.payload)
        got = 0
        while got < n:
            count = self.out.readinto(view[got:n])
            if not count:
                raise RuntimeError("engine closed its output")
            got += count
        if not answer.get("ok"):
            raise RuntimeError(f"engine: {answer.get('error')}")
        return answer

    def close(self):
        self.proc.stdin.close()
        _, status, usage = os.wait4(self.proc.pid, 0)
        return usage.ru_maxrss / 1024.0


def engine_export(engine_path, doc, cpus, out):
    start = time.monotonic()
    engine = Engine(engine_path, cpus)
    engine.request({"op": "load", "document": doc, "width": 1920, "height": 1080})
    engine.request({"op": "export", "path": out, "codec": "mpeg4", "bitrate": 4000000})
    seconds = time.monotonic() - start
    return seconds, engine.close()


def engine_stream(engine_path, doc, cpus, fmt):
    engine = Engine(engine_path, cpus)
    engine.request({"op": "load", "document": doc, "width": 1920, "height": 1080})
    start = time.monotonic()
    for f in range(FRAMES):
        engine.request({"op": "frame", "frame": f, "format": fmt})
    seconds = time.monotonic() - start
    engine.close()
    return seconds


def median_fps(runs):
    return FRAMES / statistics.median(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "vantrel-engine"))
    parser.add_argument("--cores", default="7,2", help="core counts to pin to, e.g. 7,2")
    parser.add_argument("--first-core", type=int, default=int(os.environ.get("BENCH_FIRST_CORE", "0")))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--work", default="W1,W2,W3")
    parser.add_argument("--kinds", default="export,rgba,nv12")
    parser.add_argument("--media", default=os.path.join(ROOT, "build", "fixtures", "bench"))
    args = parser.parse_args()

    media = make_media(os.path.abspath(args.media))
    docs = documents(media)
    out_dir = os.path.join(args.media, "side_out")
    os.makedirs(out_dir, exist_ok=True)
    have_melt = shutil.which("melt") is not None
    kinds = args.kinds.split(",")
    works = args.work.split(",")
    print(f"{FRAMES} frames 1920x1080 at 30 fps; medians of {args.reps}; {os.cpu_count()} hardware threads; "
          f"melt {'present' if have_melt else 'not installed'}")
    print(f"{'work':4} {'kind':6} {'cores':>5} {'engine':>8} {'ffmpeg':>8} {'melt':>8} {'eng/ff':>7} {'eng/melt':>8}"
          f" {'eng/best':>8}  peak MiB engine/ffmpeg/melt")
    for cores in (int(c) for c in args.cores.split(",")):
        cpus = f"{args.first_core}-{args.first_core + cores - 1}"
        for work in works:
            doc = docs[work]
            if "export" in kinds:
                eng, ff, mlt = [], [], []
                mem = {"e": 0.0, "f": 0.0, "m": 0.0}
                for _ in range(args.reps):
                    s, m = engine_export(args.engine, doc, cpus, os.path.join(out_dir, f"engine_{work}.mp4"))
                    eng.append(s)
                    mem["e"] = max(mem["e"], m)
                    inputs, graph = ffmpeg_graph(work, media)
                    s, m = run_timed(["ffmpeg", "-nostdin", "-y", "-v", "error"] + inputs + graph + ENCODE +
                                     [os.path.join(out_dir, f"ffmpeg_{work}.mp4")], cpus)
                    ff.append(s)
                    mem["f"] = max(mem["f"], m)
                    if have_melt:
                        command = [c.replace("{threads}", str(cores)) for c in
                                   melt_command(work, media, os.path.join(out_dir, f"melt_{work}.mp4"))]
                        try:
                            s, m = run_timed(command, cpus)
                            mlt.append(s)
                            mem["m"] = max(mem["m"], m)
                        except RuntimeError as e:
                            print(f"  melt: {e}", file=sys.stderr)
                e_fps, f_fps = median_fps(eng), median_fps(ff)
                m_fps = median_fps(mlt) if mlt else float("nan")
                best = max(f_fps, m_fps) if mlt else f_fps
                print(f"{work:4} {'export':6} {cores:5} {e_fps:8.1f} {f_fps:8.1f} {m_fps:8.1f} {e_fps / f_fps:7.2f} "
                      f"{e_fps / m_fps:8.2f} {e_fps / best:8.2f}  {mem['e']:.0f}/{mem['f']:.0f}/{mem['m']:.0f}",
                      flush=True)
            rgba_fps = None
            for fmt in ("rgba", "nv12"):
                if fmt not in kinds:
                    continue
                eng, ff = [], []
                for _ in range(args.reps):
                    eng.append(engine_stream(args.engine, doc, cpus, fmt))
                    if fmt == "rgba":
                        inputs, graph = ffmpeg_graph(work, media, rgba=True)
                        s, _ = run_timed(["ffmpeg", "-nostdin", "-y", "-v", "error"] + inputs + graph +
                                         ["-an", "-f", "null", "-"], cpus)
                        ff.append(s)
                e_fps = median_fps(eng)
                if fmt == "rgba":
                    rgba_fps = e_fps
                    f_fps = median_fps(ff)
                    print(f"{work:4} {fmt:6} {cores:5} {e_fps:8.1f} {f_fps:8.1f} {'':8} {e_fps / f_fps:7.2f}", flush=True)
                else:
                    note = f"  nv12/rgba {e_fps / rgba_fps:.2f}" if rgba_fps else ""
                    print(f"{work:4} {fmt:6} {cores:5} {e_fps:8.1f} {'':8} {'':8}{note}", flush=True)


if __name__ == "__main__":
    main()
