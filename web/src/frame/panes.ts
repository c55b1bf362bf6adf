// Resizable panes: the width bounds, the snap to the rail, and the soft
// detent at the initial width.
export interface PaneSpec {
  initial: number;
  minimum: number;
  rail?: number;
}

// The widest a pane may be: the window less the panes before it and the room
// kept for the main area (none while a split group fills it).
export function paneMaximum(windowWidth: number, before: number, split = false): number {
  return Math.max(0, windowWidth - before - (split ? 0 : 360));
}

// The width at rest for a wanted width.
export function restingWidth(pane: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(pane.minimum, maximum);
  if (pane.rail !== undefined && wanted < (pane.rail + minimum) / 2) return pane.rail;
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  return Math.abs(kept - pane.initial) <= 12 ? pane.initial : kept;
}

// While dragging, widths near the initial one are drawn pulled towards it.
export function draggedWidth(pane: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(pane.minimum, maximum);
  if (pane.rail !== undefined && wanted < (pane.rail + minimum) / 2) return pane.rail;
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  const offset = kept - pane.initial;
  if (Math.abs(offset) < 40) return pane.initial + 10 * Math.tanh((1.5 * offset) / 40);
  return kept;
}

// Released within the detent, the pane returns to its initial width.
export function releasedWidth(pane: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(pane.minimum, maximum);
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  if (pane.rail === undefined || wanted >= (pane.rail + minimum) / 2) {
    if (Math.abs(kept - pane.initial) < 40) return pane.initial;
  }
  return restingWidth(pane, wanted, maximum);
}

// Arrow keys move by 16 pixels; from the rail growing jumps to the minimum,
// from the minimum shrinking jumps to the rail.
export function keyedWidth(pane: PaneSpec, width: number, grow: boolean, maximum: number): number {
  const minimum = Math.min(pane.minimum, maximum);
  if (pane.rail !== undefined && width <= pane.rail) return grow ? minimum : pane.rail;
  if (pane.rail !== undefined && !grow && width <= minimum) return pane.rail;
  return Math.max(minimum, Math.min(maximum, width + (grow ? 16 : -16)));
}

export const SIDEBAR_PANE: PaneSpec = { initial: 240, minimum: 240, rail: 56 };
export const RIGHT_PANEL_PANE: PaneSpec = { initial: 512, minimum: 320 };

// Dragging the divider after pane `i` by `dx` pixels: the two panes beside it
// trade width, each keeping at least its minimum (a pane already under it
// may only grow).
export function resizeNeighbours(widths: number[], i: number, dx: number, minimums: number[]): number[] {
  if (i < 0 || i + 1 >= widths.length) return widths;
  const least = Math.min(0, (minimums[i] ?? 0) - widths[i]);
  const most = Math.max(0, widths[i + 1] - (minimums[i + 1] ?? 0));
  const d = Math.max(least, Math.min(most, dx));
  if (d === 0) return widths;
  const out = [...widths];
  out[i] += d;
  out[i + 1] -= d;
  return out;
}

// The shares of a row of panes kept for its id while the window lives; a
// row whose count of panes changed starts even again.
const shares = new Map<string, number[]>();

export function paneShares(id: string, count: number): number[] {
  const kept = shares.get(id);
  return kept && kept.length === count ? kept : Array.from({ length: count }, () => 1);
}

export function keepPaneShares(id: string, widths: number[]) {
  const total = widths.reduce((a, b) => a + b, 0);
  if (total > 0)
    shares.set(
      id,
      widths.map((w) => (w * widths.length) / total),
    );
}
