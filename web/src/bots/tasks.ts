// A bot's tasks as its chat's "Tasks" panel groups them: the sessions its
// chats started (followed down), each with a state from its run and its
// pull request.
import { badgeOf, repoSlug, type PrMark } from "../pulls/state";
import { cantMergeReason, type MergeAccess } from "../session/mergeCard";
import type { SessionIndexItem, SessionStatus } from "../store/types";

export type TaskState = "asking" | "ready" | "soon" | "busy" | "idle";
export const STATE_ORDER: TaskState[] = ["asking", "ready", "soon", "idle", "busy"];

export interface TaskRow {
  item: SessionIndexItem;
  busy: boolean;
  background: boolean;
  asking: boolean;
  unread: boolean;
  serving: number[];
  // Started by another task, not by a chat.
  nested: boolean;
}

export interface TaskFacts {
  status: (item: SessionIndexItem) => SessionStatus;
  asking: ReadonlySet<string>;
  background: (sessionId: string) => boolean;
  serving: (sessionId: string) => readonly unknown[];
}

const portOf = (p: unknown): number | null => {
  if (typeof p === "number") return p;
  if (p && typeof p === "object" && typeof (p as { port?: unknown }).port === "number") return (p as { port: number }).port;
  return null;
};

// The tasks under the given chats, newest first: each session whose parent
// (else its adopter) is a chat or another such task. Settled tasks and
// routine runs are left out.
export function botTaskRows(items: SessionIndexItem[], chatIds: string[], facts: TaskFacts): TaskRow[] {
  const chats = new Set(chatIds);
  const children = new Map<string, SessionIndexItem[]>();
  for (const i of items) {
    const parent = i.parentSessionId || i.adoptedBy;
    if (!parent) continue;
    children.set(parent, [...(children.get(parent) ?? []), i]);
  }
  const out: TaskRow[] = [];
  const seen = new Set<string>();
  const walk = (id: string, nested: boolean) => {
    for (const i of children.get(id) ?? []) {
      if (seen.has(i.sessionId) || chats.has(i.sessionId)) continue;
      seen.add(i.sessionId);
      if (i.archived || i.routineRun) continue;
      const status = facts.status(i);
      out.push({
        item: i,
        busy: status === "in_progress",
        background: facts.background(i.sessionId),
        asking: facts.asking.has(i.sessionId),
        unread: status === "completed",
        serving: facts
          .serving(i.sessionId)
          .map(portOf)
          .filter((p): p is number => p !== null),
        nested,
      });
      walk(i.sessionId, true);
    }
  };
  for (const id of chatIds) walk(id, false);
  return out.sort((a, b) => Date.parse(b.item.modified) - Date.parse(a.item.modified));
}

export function taskState(row: TaskRow, pr: PrMark | undefined): TaskState {
  if (row.asking) return "asking";
  if (pr && pr.state === "OPEN" && !pr.isDraft) {
    const badge = badgeOf(pr);
    if (badge === "ready") return "ready";
    if (badge === "checksRunning" || badge === "needsReview" || badge === "unknown") return "soon";
  }
  if (row.busy || row.background) return "busy";
  return "idle";
}

export interface TaskGroup {
  key: "pinned" | TaskState | "aside";
  rows: TaskRow[];
}

// Pinned first (in state order), then by state, then the tasks set aside.
export function taskGroups(rows: TaskRow[], stateOf: (row: TaskRow) => TaskState): TaskGroup[] {
  const rank = (r: TaskRow) => STATE_ORDER.indexOf(stateOf(r));
  const pinned = rows.filter((r) => r.item.pinned && !r.item.aside).sort((a, b) => rank(a) - rank(b));
  const rest = rows.filter((r) => !(r.item.pinned && !r.item.aside));
  const groups: TaskGroup[] = [];
  if (pinned.length) groups.push({ key: "pinned", rows: pinned });
  for (const state of STATE_ORDER) {
    const inState = rest.filter((r) => !r.item.aside && stateOf(r) === state);
    if (inState.length) groups.push({ key: state, rows: inState });
  }
  const aside = rest.filter((r) => r.item.aside);
  if (aside.length) groups.push({ key: "aside", rows: aside });
  return groups;
}

// The panel's count: the tasks not set aside.
export const taskCount = (rows: TaskRow[]) => rows.filter((r) => !r.item.aside).length;

// Shown beside the number only when it says more than the icon does.
const QUIET_BADGES = new Set(["merged", "closed", "draft", "checksFailing", "checksRunning", "ready", "unknown"]);
export function prLabelShown(pr: PrMark): boolean {
  return !QUIET_BADGES.has(badgeOf(pr));
}

export function servingTitle(ports: number[]): string {
  return "Serving on " + ports.map((p) => `localhost:${p}`).join(", ");
}

// What a row offers for merging: nothing unless the task is ready to merge;
// then the merge control, blocked (with the reason) while its machine is
// away and this machine may not merge into the repository for it.
export function rowMerge(
  state: TaskState,
  pr: PrMark | undefined,
  away: { machine: string; note: string; access: MergeAccess | undefined } | null,
): { blocked: string | null } | null {
  if (state !== "ready" || !pr) return null;
  if (!away) return { blocked: null };
  const repo = repoSlug(pr.url);
  return { blocked: repo ? cantMergeReason({ machine: away.machine, repo, access: away.access }) : away.note };
}
