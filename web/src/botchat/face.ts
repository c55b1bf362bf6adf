// A bot's (or task's) likeness from a seed text: the shape and hue its
// avatar would take when it has none.
export const FACE_SHAPES = ["round", "organic", "boxy", "capsule", "nub", "cloud", "hexagon", "sun", "triangle"] as const;
export type FaceShape = (typeof FACE_SHAPES)[number];
export const FACE_HUES = [25, 50, 80, 145, 185, 250, 295, 340];

export interface Avatar {
  shape: FaceShape;
  hue: number;
}

export function seedAvatar(seed: string): Avatar {
  let t = 0;
  for (const ch of seed) t = (Math.imul(t, 31) + ch.charCodeAt(0)) >>> 0;
  t = Math.imul((t ^ (t >>> 16)) >>> 0, 0x45d9f3b) >>> 0;
  t = (t ^ (t >>> 16)) >>> 0;
  return { shape: FACE_SHAPES[t % 9], hue: FACE_HUES[(t >>> 8) % 8] };
}

export function swatch(hue: number): string {
  return `oklch(0.68 0.16 ${hue})`;
}
