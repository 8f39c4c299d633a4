// Requests and results of the engine's operations (see docs/protocol.md).
import type { TimelineDocument } from "./document.js";

/** A custom font for text clips: a family name and the font file in standard base64. */
export interface CustomFont {
  family: string;
  data: string;
}

export interface LoadOptions {
  /** Output width in pixels, 2 to 8192 (width x height at most 33554432). Default 960. */
  width?: number;
  /** Output height in pixels. Default 540. */
  height?: number;
  /** Video decoder sessions, 1 to 8. Default 4. */
  sessions?: number;
  /** At most 32 custom fonts. */
  fonts?: CustomFont[];
  /** "cpu" or "gpu" (this build always composes on the CPU). Default "cpu". */
  renderer?: "cpu" | "gpu";
  /** Allow hardware video decoding. Default false. */
  hwDecode?: boolean;
  /** Keep transparency (straight colour) in frames, playback pictures and export. Default false. */
  alpha?: boolean;
}

export interface LoadRequest extends LoadOptions {
  op: "load";
  document: TimelineDocument;
}

export type LoadResult =
  | { supported: true; duration: number; gpu: boolean }
  | { supported: false; unsupported: string[] };

/** A live-edit override for one frame request (see docs/protocol.md, drafts). */
export interface Draft {
  clipId: string;
  [property: string]: unknown;
}

export interface FrameRequest {
  op: "frame";
  frame: number;
  format?: "rgba" | "nv12";
  drafts?: Draft[];
}

export interface FrameResult {
  audioSessions: number;
  cacheBytes: number;
  frame: number;
  height: number;
  /** The frame's first sample on the 48000 Hz clock. */
  sample: number;
  seeks: number;
  videoSessions: number;
  width: number;
  /** "nv12" answers only. */
  format?: "nv12";
  gpu?: boolean;
}

export interface AudioRequest {
  op: "audio";
  sample: number;
  /** Stereo sample frames, 0 to 96000. */
  count: number;
}

export interface AudioResult {
  channels: 2;
  count: number;
  rate: 48000;
  sample: number;
}

export interface ExportRequest {
  op: "export";
  path: string;
  /** A video encoder of the media library. Default "mpeg4". */
  codec?: string;
  /** Bits per second, 100000 to 200000000. Default 4000000. */
  bitrate?: number;
  /** An audio encoder. Default PCM float with "ffv1", AAC otherwise. */
  audioCodec?: string;
  /** Audio bits per second, 8000 to 2000000. Default 192000. */
  audioBitrate?: number;
  /** Constant quality 0 to 63 for encoders with a crf option; the bit rate is then not set. */
  crf?: number;
  /** The encoder's preset option. */
  preset?: string;
  /** The video encoder's pixel format. Default BGRA with "ffv1", yuv420p otherwise. */
  pixFmt?: string;
}

export type ExportOptions = Omit<ExportRequest, "op" | "path">;

export interface ExportResult {
  codec: string;
  frames: number;
  path: string;
  samples: number;
}

export interface StageTiming {
  frames: number;
  hwFrames: number;
  decoded: number;
  decodeMs: number;
  downloadMs: number;
  convertMs: number;
  compositeMs: number;
  audioMs: number;
  frameMs: number;
}

export interface PlaybackResult {
  generation: number;
  sample: number;
  frame: number;
  presentedFrame: number;
  playing: boolean;
  buffering: boolean;
  ended: boolean;
  queuedFrames: number;
  queuedAudioSamples: number;
  queuedBytes: number;
  underruns: number;
  /** "test" or "wasapi" (the platform output), empty before the first play. */
  sink: string;
  /** A failure of the playback threads; empty when none. */
  error: string;
  width: number;
  height: number;
  timing: StageTiming;
}

export interface PlayRequest {
  op: "play";
  sample?: number;
  testSink?: boolean;
}

export interface PlaybackFrameRequest {
  op: "playback_frame";
  lead?: number;
  after?: number;
}

export interface InfoResult {
  audioRate: 48000;
  clipKinds: string[];
  clock: string;
  configuration: string;
  decoders: string[];
  demuxers: string[];
  /** Encoder name to its media type: "video", "audio", "subtitle", ... */
  encoderTypes: { [encoder: string]: string };
  encoders: string[];
  engine: string;
  ffmpeg: string;
  license: string;
  muxers: string[];
  operations: string[];
  protocol: number;
  version: string;
}

export type Request =
  | { op: "info" }
  | LoadRequest
  | FrameRequest
  | AudioRequest
  | ExportRequest
  | PlayRequest
  | { op: "pause" }
  | { op: "playback_state" }
  | PlaybackFrameRequest;

/** An answer line as written by the engine. */
export interface Answer {
  bytes: number;
  id?: number;
  ok: boolean;
  error?: string;
  result?: unknown;
}

/** An event line written during an export. */
export interface ProgressEvent {
  bytes: 0;
  event: "export-progress";
  id: number;
  result: { percent: number };
}
