// The split groups as stored (`ulo.splitGroups`), shared by the list and the
// chat area, and the session being dragged from the list.
import { PREFS, prefStore, writePref } from "../prefs";
import type { SplitGroup } from "../store/types";
import { groupOf, pruneGroups } from "./splitGroups";

export const splitGroupsStore = prefStore(PREFS.splitGroups);

function isGroup(v: unknown): v is SplitGroup {
  const g = v as SplitGroup;
  return !!g && typeof g.id === "number" && Array.isArray(g.columns) && g.columns.every((c) => Array.isArray(c) && c.every((s) => typeof s === "string"));
}

export function readGroups(): SplitGroup[] {
  return (splitGroupsStore.get() as unknown[]).filter(isGroup);
}

export function writeGroups(groups: SplitGroup[]) {
  splitGroupsStore.set(groups);
  if (groups.length) writePref(PREFS.splitLearned, true);
}

// A session that no longer exists leaves its group (and a group of one goes).
export function dropGoneSession(sessionId: string) {
  const before = readGroups();
  if (!groupOf(before, sessionId)) return;
  splitGroupsStore.set(pruneGroups(before, (id) => id !== sessionId));
}

export function selectedGroup(selected: string | null, space: string | null): SplitGroup | undefined {
  if (!selected) return undefined;
  const g = groupOf(readGroups(), selected);
  return g && (space === null || (g.space ?? null) === space) ? g : undefined;
}

// What the list is dragging (a drag's data cannot be read before the drop).
export const SESSION_DRAG_TYPE = "application/x-nolm-session";
export const dragging: { sessionId: string | null } = { sessionId: null };
