// Sounds: one cached audio element per path; playing rewinds and plays, and
// any failure is ignored.
import { pcmWav, tickSamples } from "./wav";

const cache = new Map<string, HTMLAudioElement>();

function element(path: string, volume: number): HTMLAudioElement | null {
  if (typeof Audio === "undefined") return null;
  let audio = cache.get(path);
  if (!audio) {
    audio = new Audio(path);
    audio.preload = "auto";
    cache.set(path, audio);
  }
  audio.volume = volume;
  return audio;
}

export function playSound(path: string, volume = 1): void {
  try {
    const audio = element(path, volume);
    if (!audio) return;
    audio.currentTime = 0;
    void audio.play()?.catch(() => {});
  } catch {
    // sound failures are ignored
  }
}

export function preloadSounds(): void {
  for (const path of ["/celebration.wav", "/notification.wav", "/dictation-start.wav", "/dictation-stop.wav"]) {
    try {
      element(path, 1)?.load();
    } catch {
      // ignored
    }
  }
}

// Four elements share the tick so that fast repeats overlap.
let ticks: HTMLAudioElement[] = [];
let nextTick = 0;

export function prepareTick(): void {
  if (ticks.length || typeof Audio === "undefined" || typeof URL === "undefined") return;
  try {
    const bytes = pcmWav(tickSamples(), 44100);
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/wav" }));
    ticks = Array.from({ length: 4 }, () => {
      const audio = new Audio(url);
      audio.volume = 0.2;
      return audio;
    });
  } catch {
    ticks = [];
  }
}

export function playTick(): void {
  prepareTick();
  const audio = ticks[nextTick];
  if (!audio) return;
  nextTick = (nextTick + 1) % ticks.length;
  try {
    audio.currentTime = 0;
    void audio.play()?.catch(() => {});
  } catch {
    // ignored
  }
}
