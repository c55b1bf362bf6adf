// What a task's delete takes with it, read while its "Are you sure?" shows;
// null until the answer is in, so the delete waits for the user to see it.
import { useEffect, useState } from "react";

import type { SessionStore } from "../store/sessionStore";

export function useDeleteNote(store: SessionStore, sessionId: string, confirming: boolean): string | null {
  const [note, setNote] = useState<{ id: string; text: string } | null>(null);
  useEffect(() => {
    if (!confirming) return;
    let live = true;
    void store.deleteNote(sessionId).then((text) => live && setNote({ id: sessionId, text }));
    return () => {
      live = false;
      setNote(null);
    };
  }, [store, sessionId, confirming]);
  return note && note.id === sessionId ? note.text : null;
}
