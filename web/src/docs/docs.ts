// The page's documents: the one store of every scope, the "Close without
// saving?" question and the guard of Markdown file tabs.
import { call, listen } from "../bridge";
import { createStore } from "../prefs/store";
import { setFileCloseGuard } from "../files/session";
import { createDocStore, unsaved } from "./docStore";

export const docs = createDocStore({
  read: (path) => call<string>("read_doc", { path }),
  save: (path, text, expect) => call<string>("save_doc", { path, text, expect }),
});

// The files view's documents of a session.
export const filesScope = (sessionId: string) => `files\n${sessionId}`;

export interface CloseQuestion {
  name: string;
  answer: (discard: boolean) => void;
}
export const closeQuestion = createStore<CloseQuestion | null>(null);

// Asks before a document with unsaved edits closes; true to go on.
export function confirmClose(scope: string, path: string): Promise<boolean> {
  if (!unsaved(docs.find(scope, path))) return Promise.resolve(true);
  const name = path.split("/").pop() ?? path;
  return new Promise((resolve) => {
    closeQuestion.get()?.answer(false);
    closeQuestion.set({
      name,
      answer: (discard) => {
        closeQuestion.set(null);
        resolve(discard);
      },
    });
  });
}

// Closing a document drops its draft.
export async function closeDoc(scope: string, path: string): Promise<boolean> {
  if (!(await confirmClose(scope, path))) return false;
  docs.close(scope, path);
  return true;
}

export function installDocs(): void {
  void listen<unknown>("doc_changed", (e) => {
    if (typeof e.payload === "string") docs.changed(e.payload);
  });
  // A deleted session's documents go with it, drafts included.
  void listen<unknown>("session_deleted", (e) => {
    const p = e.payload as { sessionId?: unknown } | string | null;
    const id = typeof p === "string" ? p : typeof p?.sessionId === "string" ? p.sessionId : null;
    if (id) docs.drop([id, filesScope(id)]);
  });
  setFileCloseGuard(async (sessionId, path) => {
    if (!/\.(md|markdown)$/i.test(path)) return true;
    const closed = await closeDoc(filesScope(sessionId), path);
    return closed || !docs.find(filesScope(sessionId), path);
  });
}
