"""A small client for vantrel-engine.

Starts the engine as a child process and speaks its protocol: one JSON request per line on
the engine's standard input; one JSON answer line per request on its standard output,
followed by exactly "bytes" raw payload bytes (pixels or samples). Payloads are binary and
may hold 0x0A, so answers are read as a line followed by an exact byte count, never by
iterating over lines.

    from vantrel_client import Engine

    with Engine("build/vantrel-engine") as engine:
        engine.load(document, width=640, height=360)
        frame = engine.frame(12)              # frame.data: width * height * 4 RGBA bytes
        block = engine.audio(0, 4800)          # block.data: interleaved float32 stereo
        engine.export("out.mp4", on_progress=print)

Everything is standard library; `Frame.array()` and `Audio.array()` return numpy views when
numpy is importable.
"""

from __future__ import annotations

import json
import os
import subprocess
import threading
import time
from array import array
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

__all__ = [
    "Engine",
    "EngineError",
    "EngineExited",
    "Reply",
    "Frame",
    "Audio",
    "PlaybackState",
]


class EngineError(Exception):
    """The engine answered "ok": false. `message` is the engine's own error text."""

    def __init__(self, message: str, op: str, request_id: Optional[int]):
        super().__init__(message)
        self.message = message
        self.op = op
        self.id = request_id


class EngineExited(Exception):
    """The engine process ended, or closed its output, while an answer was awaited."""


@dataclass
class Reply:
    """One answer: the answer object, its payload and the events written before it."""

    answer: Dict[str, Any]
    payload: bytes = b""
    events: List[Dict[str, Any]] = field(default_factory=list)

    @property
    def result(self) -> Dict[str, Any]:
        return self.answer.get("result", {})


@dataclass
class Frame:
    """A rendered picture. RGBA: rows top to bottom, 4 bytes per pixel (R, G, B, A).
    NV12: the luma plane (width bytes per row), then height / 2 rows of interleaved U, V."""

    width: int
    height: int
    format: str
    data: bytes
    result: Dict[str, Any]

    def array(self):
        """A numpy view of the pixels: (height, width, 4) for RGBA; for NV12 a tuple of the
        (height, width) luma plane and the (height / 2, width / 2, 2) chroma plane."""
        import numpy as np  # optional

        raw = np.frombuffer(self.data, dtype=np.uint8)
        if self.format == "nv12":
            luma = raw[: self.width * self.height].reshape(self.height, self.width)
            chroma = raw[self.width * self.height :].reshape(self.height // 2, self.width // 2, 2)
            return luma, chroma
        return raw.reshape(self.height, self.width, 4)


@dataclass
class Audio:
    """A block of mixed sound: `count` stereo sample frames at 48000 Hz starting at timeline
    sample `sample`, as little-endian float32, interleaved left, right."""

    sample: int
    count: int
    data: bytes
    result: Dict[str, Any]

    def floats(self) -> array:
        values = array("f")
        values.frombytes(self.data)
        if values.itemsize != 4:
            raise RuntimeError("this Python has no 32-bit float array type")
        import sys

        if sys.byteorder != "little":
            values.byteswap()
        return values

    def array(self):
        """A numpy view of shape (count, 2), dtype little-endian float32."""
        import numpy as np  # optional

        return np.frombuffer(self.data, dtype="<f4").reshape(self.count, 2)


@dataclass
class PlaybackState:
    """The playback answer. `picture` holds the RGBA bytes of "playback_frame" when one was
    sent (None otherwise); everything else is the answer's result."""

    result: Dict[str, Any]
    picture: Optional[bytes] = None

    def __getattr__(self, name: str) -> Any:
        try:
            return self.result[name]
        except KeyError:
            raise AttributeError(name) from None

    @property
    def presented_frame(self) -> int:
        return self.result["presentedFrame"]


def _default_engine_path() -> str:
    return os.environ.get("VANTREL_ENGINE", "vantrel-engine")


class Engine:
    """One engine child process. Requests are answered strictly in order; this object is safe
    to use from one thread at a time (a lock serializes requests)."""

    def __init__(
        self,
        path: Optional[str] = None,
        *,
        env: Optional[Dict[str, str]] = None,
        cwd: Optional[str] = None,
        stderr=None,
    ):
        self.path = path or _default_engine_path()
        if os.sep in self.path:
            # A relative path names a file from here, not from the engine's working directory.
            self.path = os.path.abspath(self.path)
        self._next_id = 1
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(
            [self.path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=env,
            cwd=cwd,
            bufsize=0,
        )
        self._out = self._proc.stdout

    # -- lifetime ---------------------------------------------------------------------------

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self, timeout: float = 30.0) -> int:
        """Sends "close" (no answer comes), waits for the process and returns its exit status."""
        if self._proc.poll() is None:
            try:
                self._proc.stdin.write(b'{"op":"close"}\n')
                self._proc.stdin.flush()
                self._proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        for stream in (self._proc.stdin, self._out):
            try:
                stream.close()
            except OSError:
                pass
        return self._proc.returncode

    @property
    def pid(self) -> int:
        return self._proc.pid

    # -- framing ----------------------------------------------------------------------------

    def _read_exact(self, n: int) -> bytes:
        chunks = []
        while n > 0:
            chunk = self._out.read(n)
            if not chunk:
                raise EngineExited("engine output ended inside a payload")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def _read_line(self) -> Dict[str, Any]:
        # The answer line itself is JSON and holds no raw line feed; only payloads do.
        line = self._out.readline()
        if not line.endswith(b"\n"):
            raise EngineExited("engine ended without answering (exit status %s)" % self._proc.poll())
        return json.loads(line)

    def request(
        self,
        op: str,
        members: Optional[Dict[str, Any]] = None,
        *,
        on_event: Optional[Callable[[Dict[str, Any]], None]] = None,
    ) -> Reply:
        """Sends one request and returns its reply; raises EngineError when "ok" is false."""
        with self._lock:
            request_id = self._next_id
            self._next_id += 1
            body = {"op": op, "id": request_id}
            if members:
                body.update({k: v for k, v in members.items() if v is not None})
            line = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            try:
                self._proc.stdin.write(line + b"\n")
                self._proc.stdin.flush()
            except (BrokenPipeError, OSError) as e:
                raise EngineExited("engine does not take requests: %s" % e) from None
            events = []
            while True:
                answer = self._read_line()
                if "event" in answer:
                    events.append(answer)
                    if on_event:
                        on_event(answer)
                    continue
                payload = self._read_exact(answer.get("bytes", 0))
                break
        if not answer.get("ok"):
            raise EngineError(answer.get("error", ""), op, answer.get("id"))
        return Reply(answer, payload, events)

    # -- operations -------------------------------------------------------------------------

    def info(self) -> Dict[str, Any]:
        return self.request("info").result

    def load(
        self,
        document: Dict[str, Any],
        *,
        width: Optional[int] = None,
        height: Optional[int] = None,
        sessions: Optional[int] = None,
        fonts: Optional[List[Dict[str, str]]] = None,
        renderer: Optional[str] = None,
        hw_decode: Optional[bool] = None,
        alpha: Optional[bool] = None,
    ) -> Dict[str, Any]:
        """Loads a document. Returns the result: {"supported": True, "duration", "gpu"} or
        {"supported": False, "unsupported": [reasons]} (not an error)."""
        return self.request(
            "load",
            {
                "document": document,
                "width": width,
                "height": height,
                "sessions": sessions,
                "fonts": fonts,
                "renderer": renderer,
                "hwDecode": hw_decode,
                "alpha": alpha,
            },
        ).result

    def frame(self, frame: int, *, format: str = "rgba", drafts: Optional[List[Dict[str, Any]]] = None) -> Frame:
        reply = self.request("frame", {"frame": frame, "format": format, "drafts": drafts})
        r = reply.result
        return Frame(r["width"], r["height"], r.get("format", "rgba"), reply.payload, r)

    def audio(self, sample: int, count: int) -> Audio:
        reply = self.request("audio", {"sample": sample, "count": count})
        return Audio(sample, count, reply.payload, reply.result)

    def export(
        self,
        path: str,
        *,
        codec: Optional[str] = None,
        bitrate: Optional[int] = None,
        audio_codec: Optional[str] = None,
        audio_bitrate: Optional[int] = None,
        crf: Optional[float] = None,
        preset: Optional[str] = None,
        pix_fmt: Optional[str] = None,
        on_progress: Optional[Callable[[int], None]] = None,
    ) -> Dict[str, Any]:
        """Exports the loaded timeline; `on_progress(percent)` runs for every progress event.
        Members left as None take the engine's defaults."""

        def event(e: Dict[str, Any]) -> None:
            if on_progress and e.get("event") == "export-progress":
                on_progress(e["result"]["percent"])

        members = {
            "path": path,
            "codec": codec,
            "bitrate": bitrate,
            "audioCodec": audio_codec,
            "audioBitrate": audio_bitrate,
            "crf": crf,
            "preset": preset,
            "pixFmt": pix_fmt,
        }
        return self.request("export", members, on_event=event).result

    def play(self, sample: int = 0, *, test_sink: bool = False) -> PlaybackState:
        return PlaybackState(self.request("play", {"sample": sample, "testSink": test_sink}).result)

    def pause(self) -> PlaybackState:
        return PlaybackState(self.request("pause").result)

    def playback_state(self) -> PlaybackState:
        return PlaybackState(self.request("playback_state").result)

    def playback_frame(self, *, lead: int = 0, after: Optional[int] = None) -> PlaybackState:
        reply = self.request("playback_frame", {"lead": lead, "after": after})
        return PlaybackState(reply.result, reply.payload if reply.answer["bytes"] else None)

    def poll_playback(
        self,
        on_picture: Callable[[PlaybackState], Any],
        *,
        interval: float = 1 / 60,
        lead: int = 0,
        timeout: Optional[float] = None,
    ) -> PlaybackState:
        """Polls "playback_frame" until playback stops (ended, paused or failed), calling
        `on_picture` for every newly presented picture. Returns the last state; a playback
        error is raised as EngineError."""
        shown = None
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.playback_frame(lead=lead, after=shown)
            if state.picture is not None:
                shown = state.presented_frame
                if on_picture(state) is False:
                    return state
            if state.result["error"]:
                raise EngineError(state.result["error"], "playback_frame", None)
            if not state.result["playing"]:
                return state
            if deadline is not None and time.monotonic() > deadline:
                return state
            time.sleep(interval)
