// What a row of the "Waiting on you" card does when it opens, and the hint
// of its "Open task".
import { repoSlug } from "../pulls/state";
import { cantMergeReason, type MergeAccess } from "../session/mergeCard";
import { chordLabel, withKeys } from "../shortcuts/render";
import type { Stall } from "./stallWatch";

// An expanded row shows the bot's last word; with none, a task that can be
// reached opens instead and the row folds again.
export async function expandStall(row: {
  ask: () => Promise<string | null>;
  reachable: boolean;
  show: (reply: string | null) => void;
  collapse: () => void;
  openTask: () => void;
}): Promise<void> {
  const reply = await row.ask();
  row.show(reply);
  if (reply !== null || !row.reachable) return;
  row.collapse();
  row.openTask();
}

// "Open task" with the primary modifier and Enter.
export function openTaskHint(mac: boolean): string {
  return withKeys("Open task", chordLabel({ key: "Enter", meta: true, shift: false, alt: false }, mac));
}

// The repository through which this machine merges a ready stall of an
// unreachable task; none for other stalls.
export function mergeFromHere(stall: Stall): string | null {
  if (stall.kind !== "ready" || !stall.offline || !stall.pr) return null;
  return repoSlug(stall.pr.url);
}

// Why a ready stall cannot be merged from here, or null when it can: a task
// of an unreachable machine merges through its repository only when this
// machine's GitHub account may merge there.
export function stallMergeBlocked(stall: Stall, access: MergeAccess | undefined): string | null {
  if (stall.kind !== "ready" || !stall.offline) return null;
  const repo = mergeFromHere(stall);
  if (!repo) return stall.offline;
  return cantMergeReason({ machine: stall.machine ?? "its machine", repo, access });
}
