// End-to-end tests of the client against the real engine.
//   VANTREL_ENGINE=build/vantrel-engine VANTREL_EXAMPLES_DIR=build/examples node --test test/
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Engine, EngineError, EngineExitedError } from "../dist/index.js";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const enginePath = resolve(process.env.VANTREL_ENGINE ?? join(root, "build", "vantrel-engine"));
const mediaDir = resolve(process.env.VANTREL_EXAMPLES_DIR ?? join(dirname(enginePath), "examples"));
execFileSync(join(root, "examples", "make-media.sh"), [mediaDir], { stdio: "ignore" });
const example = (name) => JSON.parse(readFileSync(join(root, "examples", `${name}.json`), "utf8"));
const start = () => new Engine({ path: enginePath, cwd: mediaDir });

test("info reports the protocol, operations, clip kinds and encoder types", async () => {
  const engine = start();
  const info = await engine.info();
  assert.equal(info.protocol, 1);
  assert.ok(info.operations.includes("playback_frame"));
  assert.deepEqual(info.clipKinds, ["video", "image", "gif", "text", "title", "audio"]);
  assert.equal(info.encoderTypes.mpeg4, "video");
  assert.equal(info.encoderTypes.aac, "audio");
  assert.equal(await engine.close(), 0);
});

test("pipelined requests each get their own answer; payloads holding 0x0A stay intact", async () => {
  const engine = start();
  assert.deepEqual(await engine.load(example("picture-in-picture"), { width: 320, height: 180 }), {
    duration: 90,
    gpu: false,
    supported: true,
  });
  // Sent without waiting: the answers come in order, each after the previous payload.
  const [frame, nv12, block, info, again] = await Promise.all([
    engine.frame(40),
    engine.frame(40, { format: "nv12" }),
    engine.audio(48000, 1600),
    engine.info(),
    engine.frame(40),
  ]);
  assert.equal(frame.data.length, 320 * 180 * 4);
  assert.ok(frame.data.includes(0x0a), "the picture holds line feed bytes");
  assert.deepEqual(again.data, frame.data);
  assert.equal(frame.sample, 40 * 1600);
  assert.equal(nv12.format, "nv12");
  assert.equal(nv12.data.length, (320 * 180 * 3) / 2);
  assert.equal(block.samples.length, 3200);
  assert.ok(block.samples.some((v) => Math.abs(v) > 0.01), "the clip's sound is mixed");
  assert.ok(block.samples.every((v) => v >= -1 && v <= 1));
  assert.equal(info.engine, "vantrel-cpp");
  assert.equal(await engine.close(), 0);
});

test("failures reject with the engine's text and leave the engine working", async () => {
  const engine = start();
  await assert.rejects(engine.frame(0), (e) => e instanceof EngineError && e.message === "load a supported timeline first");
  await assert.rejects(engine.request({ op: "Info" }), { message: "unknown native engine operation" });
  await assert.rejects(engine.load({ timebase: { num: 30, den: 1 }, duration: 1 }), /key 'tracks' not found/);
  const unsupported = await engine.load({
    timebase: { num: 30, den: 1 },
    duration: 10,
    tracks: [{ clips: [{ id: "s", kind: "sticker", start: 0, duration: 10 }] }],
  });
  assert.deepEqual(unsupported, { supported: false, unsupported: ["s: sticker"] });
  await engine.load(example("title-card"), { width: 64, height: 36 });
  await assert.rejects(engine.frame(90), { message: "frame outside timeline" });
  await assert.rejects(engine.audio(0, 96001), { message: "invalid audio block" });
  assert.equal((await engine.frame(89)).data.length, 64 * 36 * 4);
  assert.equal(await engine.close(), 0);
});

test("export reports progress before it resolves", async () => {
  const engine = start();
  const dir = mkdtempSync(join(tmpdir(), "vantrel-node-"));
  try {
    await engine.load(example("cross-dissolve"), { width: 160, height: 90 });
    const percents = [];
    const result = await engine.export(join(dir, "out.mp4"), { onProgress: (p) => percents.push(p) });
    assert.equal(result.frames, 120);
    assert.equal(result.samples, 192000);
    assert.equal(result.codec, "mpeg4");
    assert.equal(percents[0], 0);
    assert.equal(percents.at(-1), 99);
    assert.deepEqual([...percents].sort((a, b) => a - b), percents);
    assert.ok(statSync(join(dir, "out.mp4")).size > 1000);
    // Encoder options pass through; a constant-quality H.264 export writes a smaller file.
    await engine.export(join(dir, "crf.mp4"), { codec: "libx264", crf: 40, preset: "veryfast" });
    assert.ok(statSync(join(dir, "crf.mp4")).size < statSync(join(dir, "out.mp4")).size);
    await assert.rejects(engine.export(join(dir, "bad.mp4"), { crf: 20 }), {
      name: "EngineError",
      message: "requested encoder has no crf option",
    });
    assert.equal(existsSync(join(dir, "bad.mp4")), false);
  } finally {
    rmSync(dir, { recursive: true, force: true });
    await engine.close();
  }
});

test("playback on the test sink runs to the end while the client polls pictures", async () => {
  const engine = start();
  const doc = example("title-card");
  doc.duration = 15; // half a second
  await engine.load(doc, { width: 64, height: 36 });
  await assert.rejects(engine.play(-1, { testSink: true }), { message: "playback sample outside timeline" });
  const started = await engine.play(0, { testSink: true });
  assert.equal(started.sink, "test");
  await assert.rejects(engine.frame(0), { message: "use playback_frame while native playback is running" });
  const seen = new Set();
  const last = await engine.pollPlayback((p) => {
    assert.equal(p.picture.length, 64 * 36 * 4);
    seen.add(p.presentedFrame);
  }, { intervalMs: 10, timeoutMs: 20000 });
  assert.equal(last.ended, true);
  assert.equal(last.playing, false);
  assert.equal(last.error, "");
  assert.ok(seen.size >= 3, `pictures of several frames were presented (${[...seen]})`);
  // Asking again with the frame already shown sends no picture.
  const again = await engine.playbackFrame({ after: last.presentedFrame });
  assert.equal(again.picture, undefined);
  assert.equal((await engine.frame(3)).width, 64); // frames work again once playback ended
  assert.equal(await engine.close(), 0);
});

test("a killed engine rejects what is pending and everything after", async () => {
  const engine = start();
  await engine.load(example("cross-dissolve"), { width: 320, height: 180 });
  const dir = mkdtempSync(join(tmpdir(), "vantrel-node-"));
  let killed;
  const pending = engine.export(join(dir, "out.mp4"), { onProgress: () => (killed ??= engine.kill()) });
  await assert.rejects(pending, EngineExitedError);
  assert.equal(await killed, null); // ended by a signal
  rmSync(dir, { recursive: true, force: true });
  await assert.rejects(engine.info(), EngineExitedError);
  const missing = new Engine({ path: join(mediaDir, "no-such-engine") });
  await assert.rejects(missing.info(), EngineExitedError);
  assert.equal(existsSync(join(mediaDir, "no-such-engine")), false);
});
