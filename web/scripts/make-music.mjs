// Writes the onboarding's music: seven seconds of a soft arpeggio over a
// held chord, synthesised here so the build carries no outside recording.
// Usage: node scripts/make-music.mjs OUT.wav
import { writeFileSync } from "node:fs";

const rate = 16000;
const seconds = 7;
const samples = rate * seconds;
const out = new Float32Array(samples);
const note = (semitones) => 261.63 * 2 ** (semitones / 12);
const pad = [0, 4, 7, 11].map(note);
const arpeggio = [0, 7, 12, 16, 19, 16, 12, 7, 4, 11, 16, 19, 24, 19, 16, 11].map(note);

for (let i = 0; i < samples; i++) {
  const t = i / rate;
  // the pad swells in and fades out
  const swell = Math.min(1, t / 1.5) * Math.min(1, (seconds - t) / 1.5);
  let v = 0;
  for (const f of pad) v += Math.sin(2 * Math.PI * f * t) * 0.05 * swell;
  const step = 0.4;
  const k = Math.floor(t / step);
  const since = t - k * step;
  const f = arpeggio[k % arpeggio.length];
  v += Math.sin(2 * Math.PI * f * t) * 0.18 * Math.exp(-since * 5) * Math.min(1, (seconds - t) / 1);
  out[i] = v;
}

const data = Buffer.alloc(samples * 2);
for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, out[i])) * 32767), i * 2);
const header = Buffer.alloc(44);
header.write("RIFF", 0);
header.writeUInt32LE(36 + data.length, 4);
header.write("WAVE", 8);
header.write("fmt ", 12);
header.writeUInt32LE(16, 16);
header.writeUInt16LE(1, 20);
header.writeUInt16LE(1, 22);
header.writeUInt32LE(rate, 24);
header.writeUInt32LE(rate * 2, 28);
header.writeUInt16LE(2, 32);
header.writeUInt16LE(16, 34);
header.write("data", 36);
header.writeUInt32LE(data.length, 40);
writeFileSync(process.argv[2], Buffer.concat([header, data]));
