"""The example documents, the document schema and the engine agree.

- Every example validates against schema/timeline.schema.json (a real JSON Schema 2020-12
  validator: python3-jsonschema) and loads and renders in the real engine.
- A corpus made by mutating the examples (each member replaced by values of other JSON
  types, removed, or joined by an unknown member) goes to both the engine and the schema:
  every document the engine loads and renders must pass the schema, and every document
  the engine refuses with a JSON type or missing-member error must fail it.

    python3 tests/docs/test_documents.py ENGINE [MEDIA_DIR] [EXAMPLE | --skip-corpus]

With EXAMPLE, only the corpus made from that example runs; with --skip-corpus, everything
but the corpus (ctest runs the corpus as one test per example, in parallel).
"""

import copy
import glob
import json
import os
import subprocess
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

import jsonschema  # noqa: E402
from vantrel_client import Engine, EngineError  # noqa: E402

ENGINE = os.environ.get("VANTREL_ENGINE", "")
ONLY = None  # the one example whose corpus runs
MEDIA_DIR = os.environ.get("VANTREL_EXAMPLES_DIR", "")
SCHEMA = json.load(open(os.path.join(ROOT, "schema", "timeline.schema.json")))
EXAMPLES = {
    os.path.basename(p)[:-5]: json.load(open(p)) for p in sorted(glob.glob(os.path.join(ROOT, "examples", "*.json")))
}
TYPE_ERRORS = ("[json.exception.type_error.", "[json.exception.out_of_range.403]")


def validator():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    return jsonschema.Draft202012Validator(SCHEMA)


def frames_to_render(document):
    """The first frame of every clip and the middle of the timeline."""
    duration = int(document["duration"])
    frames = {duration // 2}
    for track in document["tracks"]:
        for clip in track.get("clips", []):
            frames.add(int(clip["start"]))
    return sorted(f for f in frames if 0 <= f < duration)


def engine_verdict(engine, document, frames):
    """("ok", None), ("type", error) or ("other", error)."""
    try:
        result = engine.load(document, width=64, height=36)
        if result.get("supported"):
            for f in frames:
                engine.frame(f)
        return "ok", None
    except EngineError as e:
        kind = "type" if e.message.startswith(TYPE_ERRORS) else "other"
        return kind, e.message


def other_values(value):
    """Values of other JSON types; 2.5 only where an integer stands, [] only for objects."""
    values = ["x", 7, True, None, [] if isinstance(value, dict) else {}]
    if isinstance(value, int) and not isinstance(value, bool):
        values.append(2.5)
    return values


def same_kind(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool)
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return True
    return type(a) is type(b)


def mutants(document):
    """(description, mutated document) pairs."""
    out = []

    def nodes(node, path):
        yield path, node
        if isinstance(node, dict):
            for key, child in node.items():
                yield from nodes(child, path + [key])
        elif isinstance(node, list):
            for index, child in list(enumerate(node))[:2]:  # the first two stand for the rest
                yield from nodes(child, path + [index])

    def parent(doc, path):
        for key in path[:-1]:
            doc = doc[key]
        return doc

    for path, value in nodes(document, []):
        where = "/".join(map(str, path))
        if isinstance(value, dict):
            d = copy.deepcopy(document)
            (parent(d, path + [None]))["unknownMember"] = "x"
            out.append((where + "/+unknownMember", d))
        if not path:
            continue
        for other in other_values(value):
            if not same_kind(other, value):
                d = copy.deepcopy(document)
                parent(d, path)[path[-1]] = other
                out.append((where + " = " + json.dumps(other), d))
        if isinstance(path[-1], str):
            d = copy.deepcopy(document)
            del parent(d, path)[path[-1]]
            out.append((where + " removed", d))
    return out


class Documents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.validator = validator()
        cls.engine = Engine(ENGINE, cwd=MEDIA_DIR)

    @classmethod
    def tearDownClass(cls):
        status = cls.engine.close()
        assert status == 0, "engine exit status %s" % status

    def test_examples_validate_load_and_render(self):
        self.assertEqual(len(EXAMPLES), 8)
        for name, document in EXAMPLES.items():
            with self.subTest(example=name):
                errors = [e.message for e in self.validator.iter_errors(document)]
                self.assertEqual(errors, [])
                result = self.engine.load(document, width=320, height=180)
                self.assertEqual(result, {"duration": document["duration"], "gpu": False, "supported": True})
                frame = self.engine.frame(int(document["duration"]) // 2)
                self.assertEqual(len(frame.data), 320 * 180 * 4)
                if name != "audio-fades":  # the only example without pictures
                    self.assertGreater(len(set(frame.data[0::4])), 8, "the frame shows a picture")
                block = self.engine.audio(48000, 4800)
                self.assertEqual(len(block.data), 4800 * 8)

    def test_audio_example_sounds_and_fades(self):
        self.engine.load(EXAMPLES["audio-fades"], width=64, height=36)
        samples = self.engine.audio(0, 96000).floats()
        first = max(abs(v) for v in samples[:960])  # 10 ms into a one-second fade-in
        later = max(abs(v) for v in samples[2 * 48000 - 2 * 960 :])
        self.assertGreater(later, 0.05)
        self.assertLess(first, later / 20)

    def test_corpus_schema_agrees_with_the_engine(self):
        started = time.monotonic()
        checked = {"ok": 0, "type": 0, "other": 0}
        too_strict, too_loose = [], []
        for name, document in EXAMPLES.items():
            if ONLY and name != ONLY:
                continue
            frames = frames_to_render(document)
            for description, mutant in mutants(document):
                verdict, error = engine_verdict(self.engine, mutant, frames)
                checked[verdict] += 1
                valid = self.validator.is_valid(mutant)
                if verdict == "ok" and not valid:
                    too_strict.append("%s: %s (%s)" % (name, description, next(self.validator.iter_errors(mutant)).message))
                if verdict == "type" and valid:
                    too_loose.append("%s: %s -> %s" % (name, description, error))
        print("corpus: %s in %.1f s" % (checked, time.monotonic() - started), file=sys.stderr)
        self.assertGreater(checked["type"], 100 if not ONLY else 20)
        self.assertGreater(checked["ok"], 100 if not ONLY else 10)
        self.maxDiff = None
        self.assertEqual(too_strict, [], "the schema rejects documents the engine loads")
        self.assertEqual(too_loose, [], "the schema accepts documents the engine rejects for their types")

    def test_the_silent_traps_of_the_reference(self):
        """What docs/document.md warns about: no sound without "hasAudio", a still picture
        without "sourceOut", and "sourceIn"/"sourceOut" in seconds against frames."""
        def video(**members):
            clip = {"id": "v", "kind": "video", "start": 0, "duration": 90, "sourcePath": "media/clip-a.mp4"}
            clip.update(members)
            return {"timebase": {"num": 30, "den": 1}, "duration": 90, "tracks": [{"clips": [clip]}]}

        def loudest(document):
            self.engine.load(document, width=64, height=36)
            return max(abs(v) for v in self.engine.audio(48000, 4800).floats())

        self.assertEqual(loudest(video(sourceOut=3)), 0.0)
        self.assertGreater(loudest(video(sourceOut=3, hasAudio=True)), 0.05)
        audio_clip = video(hasAudio=False)
        audio_clip["tracks"][0]["clips"][0]["kind"] = "audio"
        self.assertEqual(loudest(audio_clip), 0.0)

        def frames(document, *indices):
            self.engine.load(document, width=64, height=36)
            return [self.engine.frame(i).data for i in indices]

        held = frames(video(), 0, 60)
        self.assertEqual(held[0], held[1], "without sourceOut the first picture is held")
        moving = frames(video(sourceOut=3), 0, 60)
        self.assertNotEqual(moving[0], moving[1])
        # Two seconds into the source is frame 60 of the clip, whatever its start.
        later = frames(video(sourceIn=2, sourceOut=3), 0)[0]
        self.assertEqual(later, moving[1])

    def test_members_the_engine_skips_are_not_checked(self):
        """Disabled clips, hidden tracks, tracks left out by solo and the picture members of
        audio clips are not read by the engine, so the schema lets them hold anything."""
        garbage = {"start": "x", "duration": None, "transform": 5, "masks": {}, "crop": 1}
        video = EXAMPLES["picture-in-picture"]["tracks"][0]
        base = {"timebase": {"num": 30, "den": 1}, "duration": 30}
        cases = [
            ("disabled clip", dict(base, tracks=[{"clips": [dict(garbage, enabled=False)]}]), "ok"),
            ("enabled clip", dict(base, tracks=[{"clips": [dict(garbage, enabled=True)]}]), "type"),
            ("hidden track", dict(base, tracks=[{"hidden": True, "clips": 5, "order": "x"}]), "ok"),
            ("visible track", dict(base, tracks=[{"clips": 5}]), "type"),
            ("solo elsewhere", dict(base, tracks=[{"clips": 5}, dict(video, solo=True)]), "ok"),
            ("solo here", dict(base, tracks=[{"clips": 5, "solo": True}, video]), "type"),
            ("hidden solo", dict(base, tracks=[{"clips": 5, "solo": True, "hidden": True}, video]), "ok"),
            ("audio clip", dict(base, tracks=[{"clips": [{"kind": "audio", "start": 0, "duration": 30,
                                                          "transform": 5, "masks": 1, "caption": 2}]}]), "ok"),
            ("solo as a string", dict(base, tracks=[{"clips": [], "solo": "yes"}]), "type"),
            ("duration as a string", dict(EXAMPLES["picture-in-picture"], duration="90"), "type"),
            ("tracks as an object", dict(base, tracks={}), "type"),
            ("no timebase", {"duration": 1, "tracks": []}, "type"),
        ]
        for label, document, expected in cases:
            with self.subTest(case=label):
                verdict, error = engine_verdict(self.engine, document, [0])
                self.assertEqual(verdict, expected, error)
                self.assertEqual(self.validator.is_valid(document), expected == "ok")


def main():
    global ENGINE, MEDIA_DIR, ONLY
    args = sys.argv[1:]
    if args:
        ENGINE = os.path.abspath(args.pop(0))
    if args:
        MEDIA_DIR = os.path.abspath(args.pop(0))
    tests = []
    if args and args[0] == "--skip-corpus":
        tests = ["Documents." + t for t in dir(Documents) if t.startswith("test_") and "corpus" not in t]
    elif args:
        ONLY = args.pop(0)
        if ONLY not in EXAMPLES:
            sys.exit("no example " + ONLY)
        tests = ["Documents.test_corpus_schema_agrees_with_the_engine"]
    if not ENGINE:
        sys.exit("usage: test_documents.py ENGINE [MEDIA_DIR]")
    if not MEDIA_DIR:
        MEDIA_DIR = os.path.join(os.path.dirname(ENGINE), "examples")
    subprocess.run([os.path.join(ROOT, "examples", "make-media.sh"), MEDIA_DIR], check=True, stdout=subprocess.DEVNULL)
    unittest.main(argv=[sys.argv[0], "-v"] + tests)


if __name__ == "__main__":
    main()
