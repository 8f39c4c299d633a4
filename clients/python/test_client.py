"""End-to-end tests of the Python client against the real engine.

    VANTREL_ENGINE=build/vantrel-engine VANTREL_EXAMPLES_DIR=build/examples python3 clients/python/test_client.py
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from vantrel_client import Engine, EngineError, EngineExited  # noqa: E402

ENGINE = os.path.abspath(os.environ.get("VANTREL_ENGINE", os.path.join(ROOT, "build", "vantrel-engine")))
MEDIA = os.path.abspath(os.environ.get("VANTREL_EXAMPLES_DIR", os.path.join(os.path.dirname(ENGINE), "examples")))


def example(name):
    with open(os.path.join(ROOT, "examples", name + ".json")) as f:
        return json.load(f)


def setUpModule():
    subprocess.run([os.path.join(ROOT, "examples", "make-media.sh"), MEDIA], check=True, stdout=subprocess.DEVNULL)


class Client(unittest.TestCase):
    def engine(self):
        return Engine(ENGINE, cwd=MEDIA)

    def test_frames_audio_and_info_with_binary_payloads(self):
        with self.engine() as engine:
            info = engine.info()
            self.assertEqual(info["protocol"], 1)
            self.assertEqual(info["encoderTypes"]["mpeg4"], "video")
            self.assertEqual(engine.load(example("picture-in-picture"), width=320, height=180),
                             {"duration": 90, "gpu": False, "supported": True})
            frame = engine.frame(40)
            self.assertEqual((frame.width, frame.height, frame.format), (320, 180, "rgba"))
            self.assertEqual(len(frame.data), 320 * 180 * 4)
            self.assertIn(b"\n", frame.data)  # a line reader would have split this payload
            self.assertEqual(engine.frame(40).data, frame.data)
            nv12 = engine.frame(40, format="nv12")
            self.assertEqual(len(nv12.data), 320 * 180 * 3 // 2)
            block = engine.audio(48000, 1600)
            samples = block.floats()
            self.assertEqual(len(samples), 3200)
            self.assertTrue(any(abs(v) > 0.01 for v in samples))
            try:
                import numpy  # noqa: F401
            except ImportError:
                pass
            else:
                self.assertEqual(frame.array().shape, (180, 320, 4))
                luma, chroma = nv12.array()
                self.assertEqual((luma.shape, chroma.shape), ((180, 320), (90, 160, 2)))
                self.assertEqual(block.array().shape, (1600, 2))
            drafted = engine.frame(40, drafts=[{"clipId": "inset", "opacity": 0}])
            self.assertNotEqual(drafted.data, frame.data)
        self.assertEqual(engine.close(), 0)

    def test_errors_carry_the_engine_text(self):
        with self.engine() as engine:
            with self.assertRaises(EngineError) as caught:
                engine.frame(0)
            self.assertEqual(caught.exception.message, "load a supported timeline first")
            self.assertEqual(caught.exception.op, "frame")
            with self.assertRaisesRegex(EngineError, r"^\[json\.exception\.type_error\.302\] type must be number"):
                engine.load({"timebase": {"num": "30", "den": 1}, "duration": 1, "tracks": []})
            with self.assertRaisesRegex(EngineError, "^invalid render dimensions$"):
                engine.load(example("masks"), width=1, height=1000)
            self.assertTrue(engine.info()["engine"], "vantrel-cpp")

    def test_export_progress_and_playback_polling(self):
        with self.engine() as engine, tempfile.TemporaryDirectory() as tmp:
            document = example("word-captions")
            document["duration"] = 15
            engine.load(document, width=160, height=90)
            percents = []
            result = engine.export(os.path.join(tmp, "out.mkv"), codec="ffv1", on_progress=percents.append)
            self.assertEqual(result["frames"], 15)
            self.assertEqual((percents[0], percents[-1]), (0, 99))
            self.assertGreater(os.path.getsize(os.path.join(tmp, "out.mkv")), 1000)
            with self.assertRaisesRegex(EngineError, "^requested encoder has no crf option$"):
                engine.export(os.path.join(tmp, "out.mp4"), codec="mpeg4", crf=20)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out.mp4")))

            self.assertTrue(engine.play(0, test_sink=True).playing)
            with self.assertRaisesRegex(EngineError, "^native output owns audio while playback is running$"):
                engine.audio(0, 10)
            shown = []
            last = engine.poll_playback(lambda s: shown.append(s.presented_frame), interval=0.01, timeout=20)
            self.assertTrue(last.ended)
            self.assertEqual(last.error, "")
            self.assertGreaterEqual(len(set(shown)), 3)
            self.assertIsNone(engine.playback_frame(after=last.presented_frame).picture)

    def test_an_engine_that_dies_is_reported(self):
        engine = self.engine()
        engine.info()
        engine._proc.kill()
        with self.assertRaises(EngineExited):
            engine.info()
        self.assertNotEqual(engine.close(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
