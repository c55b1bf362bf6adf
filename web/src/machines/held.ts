// Messages held while their machine wakes up, kept in "ulo.boatHeld" so that
// a restart before delivery gives them back to their composers.
import type { Store } from "../prefs/store";

export interface HeldMessage {
  id: string;
  // The session id, or null for the new-task composer.
  key: string | null;
  message: string;
}

export function readHeld(list: readonly unknown[]): HeldMessage[] {
  return list.flatMap((v) => {
    if (!v || typeof v !== "object") return [];
    const r = v as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.message !== "string") return [];
    return [{ id: r.id, key: typeof r.key === "string" ? r.key : null, message: r.message }];
  });
}

// Holding appends a record; the answer removes exactly that one.
export function holdMessage(store: Store<unknown[]>, key: string | null, message: string, uuid: () => string): () => void {
  const id = uuid();
  store.set((list) => [...list, { id, key, message }]);
  return () => store.set((list) => readHeld(list).filter((h) => h.id !== id));
}

// "a" then "b" after a blank line; either alone as it is.
export function appendAfterBlank(text: string, added: string): string {
  return text ? `${text}\n\n${added}` : added;
}

export interface ComposerTexts {
  text(key: string | null): string;
  setText(key: string | null, text: string): void;
}

// At the window's start: every message left from the last run goes back to
// its composer, and the list is emptied in the same step, so a second
// restart cannot put them in twice.
// `only` names the records left from the last run, when holds of this run
// may already be in the list.
export function restoreHeldMessages(store: Store<unknown[]>, composers: ComposerTexts, only?: ReadonlySet<string>): HeldMessage[] {
  const all = readHeld(store.get());
  const held = only ? all.filter((h) => only.has(h.id)) : all;
  const texts = new Map<string | null, string>();
  for (const h of held) texts.set(h.key, appendAfterBlank(texts.get(h.key) ?? composers.text(h.key), h.message));
  store.set(only ? all.filter((h) => !only.has(h.id)) : []);
  for (const [key, text] of texts) composers.setText(key, text);
  return held;
}

// The held messages of one session (or of the new task), drawn as queued.
export function heldFor(list: readonly unknown[], key: string | null): HeldMessage[] {
  return readHeld(list).filter((h) => h.key === key);
}
