// The icon rail draws a project or a space as a badge of its first letter;
// the name itself is the tooltip.
export function letterOf(name: string): string {
  const first = new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(name.trim())[Symbol.iterator]().next();
  return first.done ? "?" : first.value.segment.toLocaleUpperCase();
}

// Where the space switcher and Settings sit: in the title strip while the
// sidebar is wider than its rail and no breadcrumb takes the room there,
// else at the sidebar's foot, so the rail keeps them too.
export function spaceControlsAt(opts: { collapsed: boolean; rail: boolean; crumb: boolean }): "title" | "foot" | "none" {
  if (opts.collapsed) return "none";
  return !opts.rail && !opts.crumb ? "title" : "foot";
}
