// The few Node.js interfaces this package uses, declared here so that it builds with the
// TypeScript compiler alone (no @types/node download).

declare class Buffer extends Uint8Array {
  static concat(list: readonly Uint8Array[], totalLength?: number): Buffer;
  static alloc(size: number): Buffer;
  subarray(start?: number, end?: number): Buffer;
  indexOf(value: number, byteOffset?: number): number;
  toString(encoding?: string, start?: number, end?: number): string;
}

declare function setTimeout(callback: () => void, ms?: number): unknown;
declare function clearTimeout(handle: unknown): void;

declare const process: {
  env: { [name: string]: string | undefined };
  platform: string;
};

declare module "node:child_process" {
  interface Readable {
    on(event: "data", listener: (chunk: Buffer) => void): this;
    on(event: "end" | "close", listener: () => void): this;
    on(event: "error", listener: (error: Error) => void): this;
  }
  interface Writable {
    write(data: string | Uint8Array, callback?: (error?: Error | null) => void): boolean;
    end(callback?: () => void): void;
    on(event: "error", listener: (error: Error) => void): this;
    destroyed: boolean;
  }
  export interface ChildProcess {
    readonly pid?: number;
    readonly stdin: Writable;
    readonly stdout: Readable;
    exitCode: number | null;
    signalCode: string | null;
    kill(signal?: string): boolean;
    on(event: "exit", listener: (code: number | null, signal: string | null) => void): this;
    on(event: "error", listener: (error: Error) => void): this;
    once(event: "exit" | "close", listener: (code: number | null, signal: string | null) => void): this;
  }
  export function spawn(
    command: string,
    args: readonly string[],
    options: { cwd?: string; env?: { [name: string]: string | undefined }; stdio: readonly string[] },
  ): ChildProcess;
}

declare module "node:path" {
  export function resolve(...paths: string[]): string;
}
