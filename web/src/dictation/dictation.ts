// The window's one dictation control: recording, transcribing and what each
// answer of the recorder does. The shortcut, the composer's button and its
// Escape all drive this one.
import { useSyncExternalStore } from "react";

export type DictationState = "idle" | "recording" | "transcribing";

export type RecorderAnswer =
  | { kind: "text"; value: string }
  | { kind: "needsModel"; value?: { audioPath?: string | null } }
  | { kind: "needsPermission" }
  | { kind: "noAudio" }
  | { kind: "empty" }
  | { kind: "failed"; value?: { audioPath?: string | null; message?: string } };

export const LEVEL_POLL_MS = 50;

export const PERMISSION_TEXT = "Nolm needs microphone access. Turn it on in System Settings › Privacy & Security › Microphone.";

export function noAudioText(platform: "mac" | "windows" | "linux" | null): string {
  if (platform === "mac") return "No sound was recorded. Check microphone access in System Settings › Privacy & Security › Microphone.";
  if (platform === "windows") return "No sound was recorded. Check that desktop apps may use the microphone in Settings › Privacy & security › Microphone.";
  return "No sound was recorded. Check the microphone is connected and not muted in your sound settings.";
}

export interface DictationDeps {
  call: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, fn: () => void) => Promise<() => void>;
  play: (sound: "start" | "stop") => void;
  log: (line: string) => void;
  errorText: (err: unknown) => string;
  platform: "mac" | "windows" | "linux" | null;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export interface DictationTargets {
  // The composer key that is current now.
  current: () => string;
  text: (value: string, target: string) => void;
  needsModel: () => void;
  message: (text: string | null) => void;
}

export interface DictationView {
  state: DictationState;
  level: number;
  saved: string | null;
}

export class Dictation {
  private view: DictationView = { state: "idle", level: 0, saved: null };
  private busy = false;
  private target: string | null = null;
  private poll: unknown = null;
  private listeners = new Set<() => void>();
  private targets: DictationTargets | null = null;
  private watching = false;

  constructor(private readonly deps: DictationDeps) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  get = () => this.view;
  private set(patch: Partial<DictationView>) {
    const next = { ...this.view, ...patch };
    if (next.state !== "recording") next.level = 0;
    this.view = next;
    if (next.state === "recording" && this.poll === null) {
      this.poll = this.deps.setInterval(() => this.readLevel(), LEVEL_POLL_MS);
    } else if (next.state !== "recording" && this.poll !== null) {
      this.deps.clearInterval(this.poll);
      this.poll = null;
    }
    for (const fn of [...this.listeners]) fn();
  }

  // The window says where text and messages go.
  attach(targets: DictationTargets) {
    this.targets = targets;
    if (this.watching) return;
    this.watching = true;
    void this.deps.listen("transcription_interrupted", () => {
      if (this.view.state === "recording") void this.stop(true);
    });
  }

  private message(text: string | null) {
    this.targets?.message(text);
  }

  private readLevel() {
    this.deps.call("transcription_level").then(
      (level) => {
        if (this.view.state !== "recording" || typeof level !== "number") return;
        this.set({ level: Math.max(0, Math.min(1, level)) });
      },
      () => {},
    );
  }

  toggle() {
    if (this.view.state === "idle") void this.start();
    else if (this.view.state === "recording") void this.stop();
  }

  async start() {
    if (this.busy || this.view.state !== "idle" || !this.targets) return;
    this.busy = true;
    this.message(null);
    this.target = this.targets.current();
    try {
      const answer = (await this.deps.call("start_transcription")) as RecorderAnswer | null;
      if (answer?.kind === "needsModel") {
        this.targets.needsModel();
        return;
      }
      if (answer?.kind === "needsPermission") {
        this.message(PERMISSION_TEXT);
        return;
      }
      this.set({ state: "recording", saved: null });
      this.deps.play("start");
    } catch (err) {
      this.deps.log("could not start recording");
      this.message(this.deps.errorText(err));
    } finally {
      this.busy = false;
    }
  }

  // `interrupted`: the recorder stopped by itself; what it has is transcribed.
  async stop(interrupted = false) {
    if ((this.busy && !interrupted) || this.view.state !== "recording") return;
    this.busy = true;
    this.set({ state: "transcribing" });
    try {
      this.handle((await this.deps.call("stop_transcription")) as RecorderAnswer);
    } catch (err) {
      this.deps.log("transcription failed");
      this.message(this.deps.errorText(err));
    } finally {
      this.busy = false;
      this.set({ state: "idle" });
    }
  }

  async retry() {
    const path = this.view.saved;
    if (this.busy || this.view.state !== "idle" || !path) return;
    this.busy = true;
    this.set({ state: "transcribing" });
    this.message(null);
    try {
      this.handle((await this.deps.call("retry_transcription", { path })) as RecorderAnswer);
    } catch (err) {
      this.deps.log("retrying the transcription failed");
      this.view = { ...this.view, saved: null };
      this.message(this.deps.errorText(err));
    } finally {
      this.busy = false;
      this.set({ state: "idle" });
    }
  }

  // Busy until the recorder has dropped the recording: a start in between
  // would reach it before the cancel is done.
  async cancel() {
    if (this.busy || this.view.state !== "recording") return;
    this.busy = true;
    this.set({ state: "idle" });
    this.message(null);
    try {
      await this.deps.call("cancel_transcription").catch(() => {});
    } finally {
      this.busy = false;
    }
  }

  private handle(answer: RecorderAnswer | null) {
    switch (answer?.kind) {
      case "text":
        this.deps.play("stop");
        this.view = { ...this.view, saved: null };
        this.targets?.text(answer.value, this.target ?? this.targets.current());
        return;
      case "needsModel":
        this.view = { ...this.view, saved: answer.value?.audioPath ?? null };
        this.targets?.needsModel();
        return;
      case "noAudio":
        this.message(noAudioText(this.deps.platform));
        return;
      case "empty":
        this.view = { ...this.view, saved: null };
        this.message("Nothing was said.");
        return;
      case "failed": {
        const path = answer.value?.audioPath ?? null;
        const text = answer.value?.message ?? "";
        this.view = { ...this.view, saved: path };
        this.message(path ? `Transcription failed: ${text}` : `Transcription failed, and the recording could not be saved: ${text}`);
        return;
      }
      default:
        return;
    }
  }
}

// Bar i of nine: the middle one is the tallest.
export function barWeight(i: number): number {
  return 1 - (Math.abs(i - 4) / 4) * 0.55;
}

// One animation frame: up to the target at once, down a quarter of the way.
export function easeLevel(shown: number, level: number): number {
  const target = Math.min(1, level * 1.6);
  return target >= shown ? target : shown + (target - shown) / 4;
}

export function barHeight(shown: number, i: number): number {
  return 0.18 + shown * barWeight(i) * 0.82;
}

export function useDictation(d: Dictation): DictationView {
  return useSyncExternalStore(d.subscribe, d.get, d.get);
}
