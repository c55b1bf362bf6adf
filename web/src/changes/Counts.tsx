// The "+added −removed" counts and the note for a file with no text diff,
// shared by the changes view, the changes panel and pull-request cards.
import { unreadableNote } from "./changes";

export function Counts({ added, removed }: { added: number; removed: number }) {
  if (!added && !removed) return null;
  return (
    <span className="change-counts">
      {added > 0 && <span className="count-added">+{added}</span>}
      {added > 0 && removed > 0 && " "}
      {removed > 0 && <span className="count-removed">−{removed}</span>}
    </span>
  );
}

export function UnreadableNote({ reason }: { reason: string }) {
  return <p className="changes-note">{unreadableNote(reason)}</p>;
}
