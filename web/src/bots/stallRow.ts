// What a row of the "Waiting on you" card does when it opens, and the hint
// of its "Open task".
import { chordLabel, withKeys } from "../shortcuts/render";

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
