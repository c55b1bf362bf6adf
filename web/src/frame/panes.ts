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
export function restingWidth(spec: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(spec.minimum, maximum);
  if (spec.rail !== undefined && wanted < (spec.rail + minimum) / 2) return spec.rail;
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  return Math.abs(kept - spec.initial) <= 12 ? spec.initial : kept;
}

// While dragging, widths near the initial one are drawn pulled towards it.
export function draggedWidth(spec: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(spec.minimum, maximum);
  if (spec.rail !== undefined && wanted < (spec.rail + minimum) / 2) return spec.rail;
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  const offset = kept - spec.initial;
  if (Math.abs(offset) < 40) return spec.initial + 10 * Math.tanh((1.5 * offset) / 40);
  return kept;
}

// Released within the detent, the pane returns to its initial width.
export function releasedWidth(spec: PaneSpec, wanted: number, maximum: number): number {
  const minimum = Math.min(spec.minimum, maximum);
  const kept = Math.max(minimum, Math.min(maximum, wanted));
  if (spec.rail === undefined || wanted >= (spec.rail + minimum) / 2) {
    if (Math.abs(kept - spec.initial) < 40) return spec.initial;
  }
  return restingWidth(spec, wanted, maximum);
}

// Arrow keys move by 16 pixels; from the rail growing jumps to the minimum,
// from the minimum shrinking jumps to the rail.
export function keyedWidth(spec: PaneSpec, width: number, grow: boolean, maximum: number): number {
  const minimum = Math.min(spec.minimum, maximum);
  if (spec.rail !== undefined && width <= spec.rail) return grow ? minimum : spec.rail;
  if (spec.rail !== undefined && !grow && width <= minimum) return spec.rail;
  return Math.max(minimum, Math.min(maximum, width + (grow ? 16 : -16)));
}

export const SIDEBAR_PANE: PaneSpec = { initial: 240, minimum: 240, rail: 56 };
export const RIGHT_PANEL_PANE: PaneSpec = { initial: 512, minimum: 320 };
