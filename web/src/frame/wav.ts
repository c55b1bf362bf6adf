// 16-bit PCM mono WAV files made in the page.
export function pcmWav(samples: Float32Array, rate: number): Uint8Array {
  const data = samples.length * 2;
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, "RIFF");
  view.setUint32(4, 36 + data, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, data, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, Math.round(Math.max(-1, Math.min(1, s)) * 32767), true));
  return bytes;
}

// The tick: 0.06 s of white noise at 44,100 Hz through a 5,000 Hz high-pass
// (Q 0.8), its gain rising to 0.8 in 0.001 s and decaying to 0.0001 by 0.005 s.
export function tickSamples(random: () => number = Math.random): Float32Array {
  const rate = 44100;
  const out = new Float32Array(Math.round(0.06 * rate));
  // A biquad high-pass (the usual cookbook coefficients).
  const w = (2 * Math.PI * 5000) / rate;
  const alpha = Math.sin(w) / (2 * 0.8);
  const cos = Math.cos(w);
  const a0 = 1 + alpha;
  const b0 = (1 + cos) / 2 / a0;
  const b1 = -(1 + cos) / a0;
  const b2 = b0;
  const a1 = (-2 * cos) / a0;
  const a2 = (1 - alpha) / a0;
  let x1 = 0,
    x2 = 0,
    y1 = 0,
    y2 = 0;
  for (let i = 0; i < out.length; i++) {
    const t = i / rate;
    const gain = t < 0.001 ? (0.8 * t) / 0.001 : t < 0.005 ? 0.8 * Math.pow(0.0001 / 0.8, (t - 0.001) / 0.004) : 0.0001;
    const x = (random() * 2 - 1) * gain;
    const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = y;
  }
  return out;
}
