// The rows of a two-text diff, unified or side by side, with the unchanged
// stretches far from any change folded into one gap row.
import { diffLines } from "diff";

export const CONTEXT_LINES = 3;
// A line diff of wholly different texts costs seconds; past this the texts
// are compared coarsely: shared first and last lines, the middle replaced.
export const DIFF_TIMEOUT_MS = 250;

export interface LineRef {
  // Index into the side's own lines, for its tokens.
  index: number;
  text: string;
}

export type UnifiedRow = { kind: "same"; old: LineRef; new: LineRef } | { kind: "del"; old: LineRef } | { kind: "add"; new: LineRef } | { kind: "gap" };

export interface SplitRow {
  kind: "pair" | "gap";
  old?: LineRef & { changed: boolean };
  new?: LineRef & { changed: boolean };
}

export function textLines(text: string | null): string[] {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

export function unifiedRows(oldText: string | null, newText: string | null, context = CONTEXT_LINES): UnifiedRow[] {
  const oldLines = textLines(oldText);
  const newLines = textLines(newText);
  const rows: UnifiedRow[] = [];
  let o = 0;
  let n = 0;
  const parts = diffLines(oldText ?? "", newText ?? "", { timeout: DIFF_TIMEOUT_MS }) ?? coarseParts(oldLines, newLines);
  for (const part of parts) {
    const count = part.count ?? textLines(part.value ?? "").length;
    for (let i = 0; i < count; i++) {
      if (part.removed) rows.push({ kind: "del", old: { index: o, text: oldLines[o++] ?? "" } });
      else if (part.added) rows.push({ kind: "add", new: { index: n, text: newLines[n++] ?? "" } });
      else rows.push({ kind: "same", old: { index: o, text: oldLines[o++] ?? "" }, new: { index: n, text: newLines[n++] ?? "" } });
    }
  }
  return fold(rows, (r) => r.kind !== "same", context, { kind: "gap" });
}

// Removed lines beside the added lines that follow them.
export function splitRows(unified: UnifiedRow[]): SplitRow[] {
  const rows: SplitRow[] = [];
  for (let i = 0; i < unified.length;) {
    const r = unified[i];
    if (r.kind === "gap") {
      rows.push({ kind: "gap" });
      i++;
    } else if (r.kind === "same") {
      rows.push({ kind: "pair", old: { ...r.old, changed: false }, new: { ...r.new, changed: false } });
      i++;
    } else {
      const dels: LineRef[] = [];
      const adds: LineRef[] = [];
      while (i < unified.length && unified[i].kind === "del") dels.push((unified[i++] as { old: LineRef }).old);
      while (i < unified.length && unified[i].kind === "add") adds.push((unified[i++] as { new: LineRef }).new);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++)
        rows.push({
          kind: "pair",
          old: dels[k] ? { ...dels[k], changed: true } : undefined,
          new: adds[k] ? { ...adds[k], changed: true } : undefined,
        });
    }
  }
  return rows;
}

interface Part {
  count: number;
  added?: boolean;
  removed?: boolean;
  value?: string;
}

export function coarseParts(oldLines: string[], newLines: string[]): Part[] {
  let head = 0;
  while (head < oldLines.length && head < newLines.length && oldLines[head] === newLines[head]) head++;
  let tail = 0;
  while (tail < oldLines.length - head && tail < newLines.length - head && oldLines[oldLines.length - 1 - tail] === newLines[newLines.length - 1 - tail])
    tail++;
  const parts: Part[] = [
    { count: head },
    { count: oldLines.length - head - tail, removed: true },
    { count: newLines.length - head - tail, added: true },
    { count: tail },
  ];
  return parts.filter((p) => p.count > 0);
}

function fold<T>(rows: T[], changed: (r: T) => boolean, context: number, gap: T): T[] {
  const keep = new Uint8Array(rows.length);
  rows.forEach((r, i) => {
    if (!changed(r)) return;
    for (let k = Math.max(0, i - context); k <= Math.min(rows.length - 1, i + context); k++) keep[k] = 1;
  });
  if (!rows.some(changed)) return rows;
  const out: T[] = [];
  for (let i = 0; i < rows.length; i++) {
    if (keep[i]) out.push(rows[i]);
    else if (i === 0 || keep[i - 1]) out.push(gap);
  }
  return out;
}
