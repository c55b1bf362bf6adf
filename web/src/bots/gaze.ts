// The look direction of a face that follows the pointer, one frame at a time.
export interface Look {
  x: number;
  y: number;
}

// How far the eyes travel, in the face's 100-unit box.
export const EYE_TRAVEL = 6;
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
