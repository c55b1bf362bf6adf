// The sessions whose side panel shows its Docs view now: there the save
// keys save the document, and the composer's draft stands aside.
import { createStore, useStore } from "../prefs/store";

export const docsInFront = createStore<ReadonlySet<string>>(new Set());

export function showDocsView(sessionId: string): () => void {
  docsInFront.set((s) => new Set([...s, sessionId]));
  return () =>
    docsInFront.set((s) => {
      const next = new Set(s);
      next.delete(sessionId);
      return next;
    });
}

export function useDocsInFront(sessionId: string | null | undefined): boolean {
  const shown = useStore(docsInFront);
  return !!sessionId && shown.has(sessionId);
}
