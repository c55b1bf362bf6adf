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

// The head's outline in a 100 × 100 box.
export function headPath(shape: FaceShape): string {
  switch (shape) {
    case "boxy":
      return "M22 18h56a8 8 0 0 1 8 8v48a8 8 0 0 1-8 8H22a8 8 0 0 1-8-8V26a8 8 0 0 1 8-8z";
    case "capsule":
      return "M30 14h40a20 20 0 0 1 20 20v32a20 20 0 0 1-20 20H30a20 20 0 0 1-20-20V34a20 20 0 0 1 20-20z";
    case "hexagon":
      return "M50 10l36 20v40L50 90 14 70V30z";
    case "triangle":
      return "M50 12l40 72a4 4 0 0 1-3.5 6h-73a4 4 0 0 1-3.5-6z";
    case "sun":
      return "M50 8l9 12 15-4 1 15 14 6-8 13 8 13-14 6-1 15-15-4-9 12-9-12-15 4-1-15-14-6 8-13-8-13 14-6 1-15 15 4z";
    case "cloud":
      return "M28 84a18 18 0 0 1-4-35 22 22 0 0 1 38-22 18 18 0 0 1 26 20 18 18 0 0 1-6 37z";
    case "nub":
      return "M50 14c22 0 36 14 36 36s-14 36-36 36-36-14-36-36c0-12 4-20 10-26l-4-8 10 2c6-3 12-4 20-4z";
    case "organic":
      return "M52 12c20 2 34 16 34 38 0 20-16 36-36 36S14 72 14 50c0-24 16-40 38-38z";
    default:
      return "M50 14a36 36 0 1 1 0 72 36 36 0 1 1 0-72z";
  }
}
