// A small client for vantrel-engine: starts the engine as a child process, frames requests
// and answers, and gives one promise per request. See README.md and docs/protocol.md.
import { spawn, type ChildProcess } from "node:child_process";
import { resolve } from "node:path";
import type { TimelineDocument } from "./document.js";
import type {
  Answer,
  AudioResult,
  Draft,
  ExportOptions,
  ExportResult,
  FrameResult,
  InfoResult,
  LoadOptions,
  LoadResult,
  PlaybackResult,
  ProgressEvent,
  Request,
} from "./protocol.js";

export * from "./document.js";
export * from "./protocol.js";

/** The engine answered "ok": false; `message` is the engine's own text. */
export class EngineError extends Error {
  constructor(message: string, readonly op: string, readonly id: number | undefined) {
    super(message);
    this.name = "EngineError";
  }
}

/** The engine process ended (or could not start) while answers were awaited. */
export class EngineExitedError extends Error {
  constructor(message: string, readonly exitCode: number | null, readonly signal: string | null) {
    super(message);
    this.name = "EngineExitedError";
  }
}

export interface Reply<R> {
  answer: Answer;
  result: R;
  /** The raw payload that followed the answer line (empty when "bytes" was 0). */
  payload: Buffer;
}

export interface Frame extends Omit<FrameResult, "format"> {
  format: "rgba" | "nv12";
  /** RGBA: rows top to bottom, 4 bytes per pixel. NV12: luma plane, then interleaved U, V. */
  data: Buffer;
}

export interface AudioBlock extends AudioResult {
  /** Interleaved left, right samples at 48000 Hz (a copy of the little-endian payload). */
  samples: Float32Array;
}

export interface PlaybackPicture extends PlaybackResult {
  /** RGBA bytes of the presented picture, when one was sent. */
  picture?: Buffer;
}

export interface EngineOptions {
  /** The engine executable. Default: $VANTREL_ENGINE or "vantrel-engine" on the PATH. */
  path?: string;
  /** Working directory of the engine (relative media paths resolve against it). */
  cwd?: string;
  env?: { [name: string]: string | undefined };
  /** What to do with the engine's standard error (media library errors). Default "inherit". */
  stderr?: "inherit" | "ignore";
}

interface Pending {
  op: string;
  resolve: (reply: Reply<unknown>) => void;
  reject: (error: Error) => void;
  onEvent?: (event: ProgressEvent) => void;
}

const NEWLINE = 0x0a;

/**
 * One engine child process. Requests may be sent without waiting: the engine answers them in
 * order, and each promise settles with its own answer.
 */
export class Engine {
  private readonly child: ChildProcess;
  private readonly pending: Pending[] = [];
  private chunks: Buffer[] = [];
  private buffered = 0;
  private payloadNeeded = -1; // bytes of payload still awaited for `answerAwaitingPayload`
  private answerAwaitingPayload: Answer | null = null;
  private nextId = 1;
  private exited: EngineExitedError | null = null;
  private readonly exitPromise: Promise<number | null>;

  constructor(options: EngineOptions = {}) {
    let path = options.path ?? process.env.VANTREL_ENGINE ?? "vantrel-engine";
    // A relative path names a file from here, not from the engine's working directory.
    if (path.includes("/") && !path.startsWith("/")) path = resolve(path);
    this.child = spawn(path, [], {
      cwd: options.cwd,
      env: options.env,
      stdio: ["pipe", "pipe", options.stderr ?? "inherit"],
    });
    this.exitPromise = new Promise((resolve) => {
      this.child.on("error", (error) => {
        this.fail(new EngineExitedError(`engine could not run: ${error.message}`, null, null));
        resolve(null);
      });
      this.child.once("close", (code, signal) => {
        this.fail(new EngineExitedError(`engine exited (status ${code}, signal ${signal})`, code, signal));
        resolve(code);
      });
    });
    this.child.stdin.on("error", () => {}); // a closed pipe shows up as the exit above
    this.child.stdout.on("data", (chunk) => this.receive(chunk));
  }

  /** Sends one request; the promise resolves with its answer or rejects with EngineError. */
  request<R = unknown>(
    request: Request | ({ op: string } & Record<string, unknown>),
    onEvent?: (event: ProgressEvent) => void,
  ): Promise<Reply<R>> {
    if (this.exited) return Promise.reject(this.exited);
    const id = this.nextId++;
    const line = JSON.stringify({ ...request, id }) + "\n";
    return new Promise<Reply<R>>((resolve, reject) => {
      this.pending.push({ op: request.op, resolve: resolve as (r: Reply<unknown>) => void, reject, onEvent });
      this.child.stdin.write(line);
    });
  }

  info(): Promise<InfoResult> {
    return this.request<InfoResult>({ op: "info" }).then((r) => r.result);
  }

  load(document: TimelineDocument, options: LoadOptions = {}): Promise<LoadResult> {
    return this.request<LoadResult>({ op: "load", document, ...options }).then((r) => r.result);
  }

  async frame(frame: number, options: { format?: "rgba" | "nv12"; drafts?: Draft[] } = {}): Promise<Frame> {
    const reply = await this.request<FrameResult>({ op: "frame", frame, ...options });
    return { ...reply.result, format: reply.result.format ?? "rgba", data: reply.payload };
  }

  async audio(sample: number, count: number): Promise<AudioBlock> {
    const reply = await this.request<AudioResult>({ op: "audio", sample, count });
    const samples = new Float32Array(reply.payload.length / 4);
    const bytes = new Uint8Array(samples.buffer);
    bytes.set(reply.payload);
    if (new Uint8Array(new Uint16Array([1]).buffer)[0] !== 1) {
      for (let i = 0; i < bytes.length; i += 4) bytes.subarray(i, i + 4).reverse(); // big-endian host
    }
    return { ...reply.result, samples };
  }

  /** Exports the loaded timeline; `onProgress` gets each "export-progress" percent (0 to 99). */
  export(
    path: string,
    options: ExportOptions & { onProgress?: (percent: number) => void } = {},
  ): Promise<ExportResult> {
    const { onProgress, ...members } = options;
    return this.request<ExportResult>({ op: "export", path, ...members }, (event) =>
      onProgress?.(event.result.percent),
    ).then((r) => r.result);
  }

  play(sample = 0, options: { testSink?: boolean } = {}): Promise<PlaybackResult> {
    return this.request<PlaybackResult>({ op: "play", sample, ...options }).then((r) => r.result);
  }

  pause(): Promise<PlaybackResult> {
    return this.request<PlaybackResult>({ op: "pause" }).then((r) => r.result);
  }

  playbackState(): Promise<PlaybackResult> {
    return this.request<PlaybackResult>({ op: "playback_state" }).then((r) => r.result);
  }

  async playbackFrame(options: { lead?: number; after?: number } = {}): Promise<PlaybackPicture> {
    const reply = await this.request<PlaybackResult>({ op: "playback_frame", ...options });
    return reply.answer.bytes > 0 ? { ...reply.result, picture: reply.payload } : reply.result;
  }

  /**
   * Polls "playback_frame" every `intervalMs` until playback stops (ended, paused, failed),
   * calling `onPicture` for each newly presented picture (return false to stop polling).
   * Resolves with the last state; a playback failure rejects with EngineError.
   */
  async pollPlayback(
    onPicture: (picture: PlaybackPicture) => boolean | void,
    options: { intervalMs?: number; lead?: number; timeoutMs?: number } = {},
  ): Promise<PlaybackPicture> {
    const interval = options.intervalMs ?? 16;
    const deadline = options.timeoutMs === undefined ? Infinity : Date.now() + options.timeoutMs;
    let shown: number | undefined;
    for (;;) {
      const state = await this.playbackFrame({ lead: options.lead ?? 0, after: shown });
      if (state.picture) {
        shown = state.presentedFrame;
        if (onPicture(state) === false) return state;
      }
      if (state.error) throw new EngineError(state.error, "playback_frame", undefined);
      if (!state.playing || Date.now() > deadline) return state;
      await new Promise<void>((resolve) => setTimeout(resolve, interval));
    }
  }

  /** Sends "close" (no answer comes) and resolves with the exit status. */
  close(): Promise<number | null> {
    if (!this.exited && !this.child.stdin.destroyed) {
      this.child.stdin.write('{"op":"close"}\n');
      this.child.stdin.end();
    }
    return this.exitPromise;
  }

  /** Ends the engine at once (pending requests reject). */
  kill(): Promise<number | null> {
    this.child.kill("SIGKILL");
    return this.exitPromise;
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  // Binary-safe framing: a line, then exactly "bytes" bytes, which may hold 0x0A.
  private receive(chunk: Buffer): void {
    this.chunks.push(chunk);
    this.buffered += chunk.length;
    for (;;) {
      if (this.answerAwaitingPayload) {
        if (this.buffered < this.payloadNeeded) return;
        const payload = this.take(this.payloadNeeded);
        const answer = this.answerAwaitingPayload;
        this.answerAwaitingPayload = null;
        this.settle(answer, payload);
        continue;
      }
      const data = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
      this.chunks = [data];
      const end = data.indexOf(NEWLINE);
      if (end < 0) return;
      const line = this.take(end + 1).toString("utf8", 0, end);
      const message = JSON.parse(line) as Answer & Partial<ProgressEvent>;
      if (message.event !== undefined) {
        this.pending[0]?.onEvent?.(message as ProgressEvent);
        continue;
      }
      if (message.bytes > 0) {
        this.answerAwaitingPayload = message;
        this.payloadNeeded = message.bytes;
        continue;
      }
      this.settle(message, Buffer.alloc(0));
    }
  }

  private take(n: number): Buffer {
    const data = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
    const head = data.subarray(0, n);
    const rest = data.subarray(n);
    this.chunks = rest.length ? [rest] : [];
    this.buffered = rest.length;
    return head;
  }

  private settle(answer: Answer, payload: Buffer): void {
    const pending = this.pending.shift();
    if (!pending) return;
    if (answer.ok) pending.resolve({ answer, result: answer.result, payload });
    else pending.reject(new EngineError(answer.error ?? "", pending.op, answer.id));
  }

  private fail(error: EngineExitedError): void {
    if (this.exited) return;
    this.exited = error;
    for (const pending of this.pending.splice(0)) pending.reject(error);
  }
}
