// The onboarding's music (one short file, faded in through the page's audio
// engine) and its chime (four sine tones through a reverb). Audio failures
// are ignored: the screens work silently.
import { createStore } from "../prefs/store";
import musicUrl from "./music.wav?url";

export interface MusicState {
  played: boolean;
  playing: boolean;
  muted: boolean;
}

export const musicState = createStore<MusicState>({ played: false, playing: false, muted: false });

export const MUSIC_PATH = musicUrl;

let context: AudioContext | null = null;
let muteGain: GainNode | null = null;
let source: AudioBufferSourceNode | null = null;
let buffer: Promise<AudioBuffer> | null = null;

// A page no gesture has reached may not start sound (the browser warns for
// each try): the music waits for the first key or press instead.
function mayStart(): boolean {
  const activation = typeof navigator === "undefined" ? undefined : (navigator as { userActivation?: { hasBeenActive: boolean } }).userActivation;
  return activation?.hasBeenActive !== false;
}

let waiting: (() => void) | null = null;
function stopWaiting(): void {
  if (!waiting) return;
  window.removeEventListener("pointerdown", waiting, true);
  window.removeEventListener("keydown", waiting, true);
  waiting = null;
}
function onFirstGesture(run: () => void): void {
  stopWaiting();
  const go = () => {
    stopWaiting();
    run();
  };
  waiting = go;
  window.addEventListener("pointerdown", go, true);
  window.addEventListener("keydown", go, true);
}

function audio(): AudioContext | null {
  try {
    context ??= new AudioContext();
    return context;
  } catch {
    return null;
  }
}

function loadMusic(ctx: AudioContext): Promise<AudioBuffer> {
  buffer ??= fetch(MUSIC_PATH)
    .then((r) => r.arrayBuffer())
    .then((b) => ctx.decodeAudioData(b));
  buffer.catch(() => (buffer = null));
  return buffer;
}

// Starts the music so that its fade, which begins one second before
// `fullAt` (a page time in ms), reaches full volume at `fullAt`.
export function playMusic(fullAt: number = performance.now()): void {
  if (!mayStart()) return onFirstGesture(() => playMusic(Math.max(fullAt, performance.now() + 1000)));
  const ctx = audio();
  if (!ctx) return;
  void ctx.resume().catch(() => {});
  loadMusic(ctx)
    .then((decoded) => {
      source?.stop();
      const fade = ctx.createGain();
      muteGain = ctx.createGain();
      const muted = musicState.get().muted;
      muteGain.gain.value = muted ? 0 : 1;
      const full = ctx.currentTime + Math.max(0, (fullAt - performance.now()) / 1000);
      fade.gain.setValueAtTime(0, ctx.currentTime);
      fade.gain.setValueAtTime(0, Math.max(ctx.currentTime, full - 1));
      fade.gain.linearRampToValueAtTime(1, Math.max(ctx.currentTime, full));
      const s = ctx.createBufferSource();
      s.buffer = decoded;
      s.connect(fade).connect(muteGain).connect(ctx.destination);
      s.onended = () => {
        if (source === s) musicState.set({ ...musicState.get(), playing: false });
      };
      source = s;
      s.start();
      musicState.set({ played: true, playing: true, muted });
    })
    .catch(() => {});
}

export function setMuted(muted: boolean): void {
  musicState.set({ ...musicState.get(), muted });
  if (muteGain && context) muteGain.gain.setTargetAtTime(muted ? 0 : 1, context.currentTime, 0.03);
}

// "Play music again" plays it at once, unmuted.
export function playAgain(): void {
  setMuted(false);
  playMusic();
}

export function stopMusic(): void {
  stopWaiting();
  try {
    source?.stop();
  } catch {
    // already ended
  }
  source = null;
}

export const CHIME_TONES = [880, 1174.66, 1318.51, 1760] as const;

// Four tones 0.12 s apart from 0.2 s before `at` (seconds from now, at least
// 0.05 s away), each up to 0.05 in 0.5 s and down again by 3 s.
export function chimeStarts(at: number): number[] {
  const first = Math.max(0.05, at - 0.2);
  return CHIME_TONES.map((_, i) => first + i * 0.12);
}

export function playChime(atSeconds: number): void {
  // The chime marks a moment: one that passed before any gesture is let go.
  if (!mayStart()) return;
  let ctx: AudioContext;
  try {
    ctx = new AudioContext();
  } catch {
    return;
  }
  try {
    const now = ctx.currentTime;
    const compressor = ctx.createDynamicsCompressor();
    compressor.threshold.value = -20;
    compressor.ratio.value = 2.5;
    compressor.connect(ctx.destination);
    // A 4-second stereo impulse of noise falling with the cube of the time left.
    const length = Math.floor(ctx.sampleRate * 4);
    const impulse = ctx.createBuffer(2, length, ctx.sampleRate);
    for (let ch = 0; ch < 2; ch++) {
      const data = impulse.getChannelData(ch);
      for (let i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / length, 3);
    }
    const reverb = ctx.createConvolver();
    reverb.buffer = impulse;
    const wet = ctx.createGain();
    wet.gain.value = 0.45;
    reverb.connect(wet).connect(compressor);
    chimeStarts(atSeconds).forEach((start, i) => {
      const t = now + start;
      const osc = ctx.createOscillator();
      osc.type = "sine";
      osc.frequency.value = CHIME_TONES[i];
      const gain = ctx.createGain();
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.05, t + 0.5);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 3);
      osc.connect(gain);
      gain.connect(compressor);
      gain.connect(reverb);
      osc.start(t);
      osc.stop(t + 3.05);
    });
    setTimeout(() => void ctx.close().catch(() => {}), 9000);
  } catch {
    void ctx.close().catch(() => {});
  }
}
