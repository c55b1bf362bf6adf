// Where the stepping shortcuts go: rows and sections of the sidebar, the
// project filter's places.
import type { Chord } from "./table";

interface HeldKeys {
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// Whether a key event holds exactly the modifiers of a chord that has any
// (the row steps' pre-loading follows their current chords).
export function holdsChordModifiers(chord: Chord | null, e: HeldKeys): boolean {
  if (!chord || !(chord.meta || chord.shift || chord.alt)) return false;
  return (e.ctrlKey || e.metaKey) === chord.meta && e.shiftKey === chord.shift && e.altKey === chord.alt;
}

// The next or previous row id: forward wraps to the first, backward stops at
// the first; with nothing selected forward starts at the first row.
export function stepRow(rows: string[], selected: string | null, dir: 1 | -1): string | null {
  if (rows.length === 0) return null;
  const at = selected === null ? -1 : rows.indexOf(selected);
  if (at < 0) return dir === 1 ? rows[0] : null;
  if (dir === 1) return rows[(at + 1) % rows.length];
  return rows[Math.max(0, at - 1)];
}

// The first row of the neighbouring section: forward wraps, backward stops at
// the first section.
export function stepSection(sections: string[][], selected: string | null, dir: 1 | -1): string | null {
  const filled = sections.filter((s) => s.length > 0);
  if (filled.length === 0) return null;
  const at = selected === null ? -1 : filled.findIndex((s) => s.includes(selected));
  if (at < 0) return dir === 1 ? filled[0][0] : null;
  const next = dir === 1 ? (at + 1) % filled.length : Math.max(0, at - 1);
  return filled[next][0];
}

// The unfiltered place (null) followed by each project key, wrapping.
export function stepFilter(keys: string[], current: string | null, dir: 1 | -1): string | null {
  const places: (string | null)[] = [null, ...keys];
  const at = Math.max(0, places.indexOf(current));
  return places[(at + dir + places.length) % places.length];
}

// The first ten rows carry the digits 1 to 9 and 0.
export function jumpDigit(index: number): string | null {
  if (index < 0 || index > 9) return null;
  return index === 9 ? "0" : String(index + 1);
}
