// The look direction of a face that follows the pointer, one frame at a time.
export interface Look {
  x: number;
  y: number;
}

// How far the eyes travel, in the face's 100-unit box.
export const EYE_TRAVEL = 6;
// The head is sampled along this many rays, each edge found by this many
// halvings of the ray's length.
export const HEAD_RAYS = 16;
export const HEAD_STEPS = 12;
export const SMOOTHING_MS = 110;
export const MAX_FRAME_MS = 64;
export const NEAR = 0.55;
export const JUMP = 1.6;

const smoothstep = (t: number) => {
  const x = Math.max(0, Math.min(1, t));
  return x * x * (3 - 2 * x);
};

// The frame loop stops once the motion is below this, in look units.
export function stopThreshold(sizePx: number): number {
  return Math.max(0.002, Math.min(0.06, 0.15 / (sizePx / 100)));
}

// The direction toward a target given in face radii: eased near the centre,
// at most 1 long.
export function aim(target: Look): Look {
  const d = Math.hypot(target.x, target.y);
  if (d === 0) return { x: 0, y: 0 };
  const length = Math.min(1, d) * smoothstep(d / NEAR);
  return { x: (target.x / d) * length, y: (target.y / d) * length };
}

export function followStep(look: Look, target: Look, dtMs: number, threshold: number): { look: Look; settled: boolean } {
  const goal = aim(target);
  const far = Math.hypot(goal.x - look.x, goal.y - look.y);
  if (far > JUMP) return { look: goal, settled: false };
  const k = 1 - Math.exp(-Math.min(MAX_FRAME_MS, Math.max(0, dtMs)) / SMOOTHING_MS);
  const next = { x: look.x + (goal.x - look.x) * k, y: look.y + (goal.y - look.y) * k };
  const moved = Math.hypot(next.x - look.x, next.y - look.y);
  if (moved < threshold && far < threshold) return { look: goal, settled: true };
  return { look: next, settled: false };
}

// How close to the head's rim an eye may come before it would turn away.
export const RIM = 0.97;

// One eye's place as it follows the look: shifted, squashed toward the rim
// (each scale at most 1) and turned by the shear of the turn.
export interface EyeTurn {
  dx: number;
  dy: number;
  sx: number;
  sy: number;
  turn: number; // degrees
}

// The eye is a mark on a sphere: `at` is its centre from the head's, in
// units of the head's radii; the look turns the sphere by the eye travel
// over those radii, and the mark is projected back.
export function eyeOnSphere(at: Look, look: Look, radius: Look): EyeTurn {
  const ax = (look.x * EYE_TRAVEL) / radius.x;
  const ay = (look.y * EYE_TRAVEL) / radius.y;
  const u = at.x;
  const v = at.y;
  const w = Math.sqrt(Math.max(0, 1 - u * u - v * v));
  // Turned about the upright axis, then about the level one.
  const u1 = u * Math.cos(ax) + w * Math.sin(ax);
  const w1 = w * Math.cos(ax) - u * Math.sin(ax);
  const v2 = v * Math.cos(ay) + w1 * Math.sin(ay);
  const w2 = w1 * Math.cos(ay) - v * Math.sin(ay);
  let x = u1;
  let y = v2;
  const r = Math.hypot(x, y);
  if (w2 < 0 || r > RIM) {
    const k = r > 0 ? RIM / r : 0;
    x *= k;
    y *= k;
  }
  const foreshortened = (from: number, to: number) => {
    const before = Math.sqrt(Math.max(0, 1 - from * from));
    const after = Math.sqrt(Math.max(0, 1 - to * to));
    return before > 0 ? Math.min(1, after / before) : 1;
  };
  return {
    dx: (x - u) * radius.x,
    dy: (y - v) * radius.y,
    sx: foreshortened(u, x),
    sy: foreshortened(v, y),
    // + 0: a turn of zero is written 0, not -0.
    turn: (Math.atan2(-Math.sin(ax) * Math.sin(ay), Math.cos(ax)) * 180) / Math.PI + 0,
  };
}

export interface EyeEllipse {
  x: number;
  y: number;
}

interface EyeAt {
  cx: number;
  cy: number;
}

// The ellipse about the head's centre on which the eyes turn: the largest
// that fits the head as sampled along its rays, grown only as far as keeps
// both eyes inside its rim. `inside` tells a point of the head from one
// outside it; `far` bounds each ray.
export function eyeEllipse(inside: (x: number, y: number) => boolean, centre: [number, number], eyes: readonly EyeAt[], far = 60): EyeEllipse {
  const rays: { c: number; s: number; d: number }[] = [];
  for (let k = 0; k < HEAD_RAYS; k++) {
    const a = (2 * Math.PI * k) / HEAD_RAYS;
    const c = Math.cos(a);
    const s = Math.sin(a);
    let lo = 0;
    let hi = far;
    for (let step = 0; step < HEAD_STEPS; step++) {
      const mid = (lo + hi) / 2;
      if (inside(centre[0] + c * mid, centre[1] + s * mid)) lo = mid;
      else hi = mid;
    }
    rays.push({ c, s, d: lo });
  }
  // For each aspect the widest ellipse that stays within every sampled edge;
  // the one of most area wins.
  let best = { x: 0, y: 0 };
  for (let n = -80; n <= 80; n++) {
    const q = Math.pow(4, n / 80);
    let x = Infinity;
    for (const r of rays) x = Math.min(x, r.d * Math.sqrt(r.c * r.c + (r.s * r.s) / (q * q)));
    if (x * x * q > best.x * best.y) best = { x, y: x * q };
  }
  let grow = 1;
  for (const eye of eyes) {
    const at = Math.hypot((eye.cx - centre[0]) / best.x, (eye.cy - centre[1]) / best.y);
    grow = Math.max(grow, at / RIM);
  }
  if (!Number.isFinite(grow) || best.x <= 0 || best.y <= 0) return { x: EYE_TRAVEL, y: EYE_TRAVEL };
  return { x: best.x * grow, y: best.y * grow };
}

// Each eye's turn for a look: its centre normalised to the eye ellipse, and
// turned by the travel over that ellipse's radii.
export function eyeTurns(eyes: readonly EyeAt[], centre: [number, number], ellipse: EyeEllipse, look: Look): EyeTurn[] {
  return eyes.map((eye) => eyeOnSphere({ x: (eye.cx - centre[0]) / ellipse.x, y: (eye.cy - centre[1]) / ellipse.y }, look, ellipse));
}
