// The face generator, shared with the overlay: one plain script, read here
// through the object it leaves on the window.
import "./face.js";
import type { Avatar } from "../botchat/face";

export interface FaceEye {
  side: -1 | 1;
  d: string;
  cx: number;
  cy: number;
  rx: number;
  ry: number;
  tilt: number;
}

export interface FaceModel {
  shape: string;
  hue: number;
  head: string;
  eye: string;
  background: string;
  petals: string[];
  extras: string[];
  body: string;
  centre: [number, number];
  radius: number;
  eyes: [FaceEye, FaceEye];
  motion: {
    blink: number;
    glance: number;
    breathePhase: number;
    bobPhase: number;
    blinkPhase: number;
    glancePhase: number;
    lookX: number;
    lookY: number;
  };
}

export interface FaceTraits {
  value(key: string): number;
  num(key: string, lo: number, hi: number): number;
  int(key: string, lo: number, hi: number): number;
  jitter(key: string, amount: number): number;
}

interface Colour {
  l: number;
  c: number;
  h: number;
  rgb: [number, number, number];
}

interface Faces {
  botFace(seed: string, avatar: Avatar | null, size: number): string;
  faceModel(seed: string, avatar: Avatar | null): FaceModel;
  faceText(model: FaceModel, size: number): string;
  faceDataUrl(svg: string): string;
  faceTraits(seed: string): FaceTraits;
  faceDefaultAvatar(seed: string): Avatar;
  facePalette(hue: number, tone?: number): { background: Colour; head: Colour; eye: Colour };
  faceHex(colour: Colour): string;
  faceContrast(a: Colour, b: Colour): number;
  faceColour(l: number, c: number, h: number): Colour;
}

const host = (typeof window === "object" ? window : globalThis) as unknown as { nolmFaces: Faces };
export const faces: Faces = host.nolmFaces;

// Models are cached: a list of rows draws the same few faces again and again.
const models = new Map<string, FaceModel>();
export function faceModel(seed: string, avatar: Avatar | null): FaceModel {
  const key = `${seed}\n${avatar ? `${avatar.shape}:${avatar.hue}` : ""}`;
  let model = models.get(key);
  if (!model) {
    model = faces.faceModel(seed, avatar);
    if (models.size > 2000) models.clear();
    models.set(key, model);
  }
  return model;
}
