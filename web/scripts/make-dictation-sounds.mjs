// Writes the dictation's start and stop sounds: two short soft blips, a
// rising pair to start and a falling pair to stop, synthesised here.
// Usage: node scripts/make-dictation-sounds.mjs OUT_DIR
import { writeFileSync } from "node:fs";
import { join } from "node:path";

const rate = 22050;

function blips(freqs) {
  const each = 0.07;
  const samples = Math.round(rate * each * freqs.length);
  const out = new Float32Array(samples);
  for (let i = 0; i < samples; i++) {
    const t = i / rate;
    const k = Math.min(freqs.length - 1, Math.floor(t / each));
    const since = t - k * each;
    const envelope = Math.min(1, since / 0.004) * Math.exp(-since * 38);
    out[i] = Math.sin(2 * Math.PI * freqs[k] * t) * 0.5 * envelope;
  }
  return out;
}

function wav(samples) {
  const data = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, samples[i])) * 32767), i * 2);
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
  return Buffer.concat([header, data]);
}

const dir = process.argv[2] ?? "public";
writeFileSync(join(dir, "dictation-start.wav"), wav(blips([660, 880])));
writeFileSync(join(dir, "dictation-stop.wav"), wav(blips([880, 660])));
