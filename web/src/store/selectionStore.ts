// What the page shows: the selected session, those shown beside it in a
// split group, and the error line. Readers get read-only views; the session
// store changes them and tells.

import { Concern } from "./concern";

export class SelectionStore extends Concern {
  private current: string | null = null;
  private beside: ReadonlySet<string> = new Set();
  private errorNow: string | null = null;
  private count = 0;

  get selected(): string | null {
    return this.current;
  }

  // Shown beside the selected one (split groups).
  get onScreen(): ReadonlySet<string> {
    return this.beside;
  }

  get error(): string | null {
    return this.errorNow;
  }

  // Raised by every selection, also of the session already selected.
  get selections(): number {
    return this.count;
  }

  isOnScreen(sessionId: string): boolean {
    return this.current === sessionId || this.beside.has(sessionId);
  }

  // ---- changes, by the session store ----------------------------------------

  select(sessionId: string | null, counted = true) {
    this.current = sessionId;
    if (counted) this.count++;
    this.touch();
  }

  setOnScreen(ids: ReadonlySet<string>) {
    this.beside = ids;
    this.touch();
  }

  dropOnScreen(sessionId: string) {
    if (!this.beside.has(sessionId)) return;
    const next = new Set(this.beside);
    next.delete(sessionId);
    this.beside = next;
    this.touch();
  }

  setError(text: string | null) {
    this.errorNow = text;
    this.touch();
  }
}

// What readers may use: no change goes through it.
export type SelectionReads = Pick<SelectionStore, "subscribe" | "revision" | "selected" | "onScreen" | "error" | "selections" | "isOnScreen">;
