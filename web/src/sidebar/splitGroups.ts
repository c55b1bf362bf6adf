import type { SplitGroup } from "../store/types";

// Dropping a row of the list onto the chat area: five regions of the target
// pane, each with its label, and what each does to the split groups.
export type DropRegion = "center" | "top" | "bottom" | "left" | "right";

const OPEN: Record<DropRegion, string> = {
  center: "Replace",
  top: "Open above",
  bottom: "Open below",
  left: "Open on the left",
  right: "Open on the right",
};
const MOVE: Record<DropRegion, string> = {
  center: "Swap",
  top: "Move above",
  bottom: "Move below",
  left: "Move to the left",
  right: "Move to the right",
};

export function groupOf(groups: SplitGroup[], id: string): SplitGroup | undefined {
  return groups.find((g) => g.columns.some((c) => c.includes(id)));
}

// `target` is the session the pane shows, null for an empty chat ("Open").
export function dropLabel(groups: SplitGroup[], dragged: string, target: string | null, region: DropRegion): string {
  if (target === null) return "Open";
  const g = groupOf(groups, dragged);
  const together = !!g && g === groupOf(groups, target);
  return (together ? MOVE : OPEN)[region];
}

// The region under a point of a pane: the nearer edge within a quarter of the
// pane's size, else the centre.
export function regionAt(x: number, y: number, width: number, height: number): DropRegion {
  const fx = x / width;
  const fy = y / height;
  const edges: [DropRegion, number][] = [
    ["left", fx],
    ["right", 1 - fx],
    ["top", fy],
    ["bottom", 1 - fy],
  ];
  edges.sort((a, b) => a[1] - b[1]);
  return edges[0][1] < 0.25 ? edges[0][0] : "center";
}

function clone(groups: SplitGroup[]): SplitGroup[] {
  return groups.map((g) => ({ ...g, columns: g.columns.map((c) => [...c]) }));
}

function tidy(groups: SplitGroup[], exists?: (id: string) => boolean): SplitGroup[] {
  const out: SplitGroup[] = [];
  for (const g of groups) {
    const columns = g.columns.map((c) => (exists ? c.filter(exists) : c)).filter((c) => c.length > 0);
    if (columns.reduce((n, c) => n + c.length, 0) >= 2) out.push({ ...g, columns });
  }
  return out;
}

// Groups keep only sessions that still exist; one left over is no group.
export function pruneGroups(groups: SplitGroup[], exists: (id: string) => boolean): SplitGroup[] {
  return tidy(groups, exists);
}

function remove(groups: SplitGroup[], id: string): void {
  for (const g of groups) g.columns = g.columns.map((c) => c.filter((s) => s !== id));
}

// The groups after dropping `dragged` on `target`'s pane at `region`.
// `space` is the space a new group belongs to.
export function applyDrop(groups: SplitGroup[], dragged: string, target: string, region: DropRegion, space: string | null): SplitGroup[] {
  if (dragged === target) return groups;
  let next = clone(groups);
  const from = groupOf(next, dragged);
  const to = groupOf(next, target);
  if (region === "center") {
    if (to && from === to) {
      // Swap the two places inside their group.
      for (const c of to.columns)
        for (let i = 0; i < c.length; i++) {
          if (c[i] === dragged) c[i] = target;
          else if (c[i] === target) c[i] = dragged;
        }
      return tidy(next);
    }
    // Replace: the dragged session takes the target's place.
    remove(next, dragged);
    if (to) {
      for (const c of to.columns) for (let i = 0; i < c.length; i++) if (c[i] === target) c[i] = dragged;
    }
    return tidy(next);
  }
  remove(next, dragged);
  next = next.map((g) => ({ ...g, columns: g.columns.filter((c) => c.length > 0) }));
  let group = groupOf(next, target);
  if (!group) {
    const id = Math.max(0, ...next.map((g) => g.id)) + 1;
    group = { id, columns: [[target]], space };
    next.push(group);
  }
  const col = group.columns.findIndex((c) => c.includes(target));
  if (region === "top" || region === "bottom") {
    const column = group.columns[col];
    const at = column.indexOf(target) + (region === "bottom" ? 1 : 0);
    column.splice(at, 0, dragged);
  } else {
    group.columns.splice(col + (region === "right" ? 1 : 0), 0, [dragged]);
  }
  return tidy(next);
}

// "Close pane": the session leaves its group (a group of one disappears).
export function removeFromGroups(groups: SplitGroup[], id: string): SplitGroup[] {
  const next = clone(groups);
  remove(next, id);
  return tidy(next);
}

// Sessions of a group in `pane.focus` order: row by row across the columns.
export function paneOrder(group: SplitGroup): string[] {
  const out: string[] = [];
  const rows = Math.max(0, ...group.columns.map((c) => c.length));
  for (let r = 0; r < rows; r++) for (const c of group.columns) if (r < c.length) out.push(c[r]);
  return out;
}

export function groupTitle(group: SplitGroup): string {
  return `Group ${group.id}`;
}
