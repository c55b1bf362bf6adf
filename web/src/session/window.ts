// Windowing of the drawn turns and the virtual list's geometry, as pure
// rules the timeline applies.

export const FIRST_TURNS = 24;
export const MORE_TURNS = 16;
export const STICK_PX = 40;
export const SMOOTH_LOCK_MS = 1500;
export const ESTIMATE_PX = 160;
export const OVERSCAN_PX = 1200;

export interface Drawn {
  start: number;
}

// The first drawn turn: pinned to a turn key, else the last `count` turns.
export function drawnStart(keys: string[], count: number, pin: string | null): number {
  if (pin !== null) {
    const at = keys.indexOf(pin);
    if (at >= 0) return at;
  }
  return Math.max(0, keys.length - count);
}

// Offsets of each item from the heights measured so far.
export function layout(keys: string[], heights: Map<string, number>): { tops: number[]; total: number } {
  const tops = new Array<number>(keys.length);
  let y = 0;
  for (let i = 0; i < keys.length; i++) {
    tops[i] = y;
    y += heights.get(keys[i]) ?? ESTIMATE_PX;
  }
  return { tops, total: y };
}

// The items overlapping the viewport with its overscan.
export function visibleRange(tops: number[], total: number, scrollTop: number, viewport: number, overscan = OVERSCAN_PX): [number, number] {
  const n = tops.length;
  if (n === 0) return [0, 0];
  const from = scrollTop - overscan;
  const to = scrollTop + viewport + overscan;
  let lo = 0;
  let hi = n - 1;
  // The last item starting at or above `from`.
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= from) lo = mid;
    else hi = mid - 1;
  }
  let end = lo;
  while (end < n && tops[end] < to) end++;
  void total;
  return [lo, Math.max(end, lo + 1)];
}

// The item at the top of the viewport and how far above it the view starts.
export function anchorAt(keys: string[], tops: number[], heights: Map<string, number>, scrollTop: number): { key: string; delta: number } | null {
  for (let i = 0; i < keys.length; i++) {
    const h = heights.get(keys[i]) ?? ESTIMATE_PX;
    if (tops[i] + h > scrollTop) return { key: keys[i], delta: scrollTop - tops[i] };
  }
  return null;
}
