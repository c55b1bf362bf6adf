// What waits to be sent: the saved drafts of new tasks, and the composer's
// choices for each open session (model, effort, agent, permission mode)
// kept until the session's own settings change.

import { Concern } from "./concern";
import type { ComposerOverride, Draft } from "./types";

export class DraftStore extends Concern {
  private list: readonly Draft[] = [];
  private overridesOf = new Map<string, ComposerOverride>();
  private reads = 0;
  private viewAsks = 0;

  get drafts(): readonly Draft[] {
    return this.list;
  }

  // Moves each time something asks for the drafts view to be shown.
  get viewAsked(): number {
    return this.viewAsks;
  }

  get overrides(): ReadonlyMap<string, ComposerOverride> {
    return this.overridesOf;
  }

  // ---- changes, by the session store ----------------------------------------

  // Numbers a read of the drafts: only the newest read's answer is taken.
  startRead(): number {
    return ++this.reads;
  }

  isNewestRead(read: number): boolean {
    return read === this.reads;
  }

  askView() {
    this.viewAsks++;
    this.touch();
  }

  setDrafts(drafts: readonly Draft[]) {
    this.list = drafts;
    this.touch();
  }

  dropDraft(id: string) {
    this.list = this.list.filter((d) => d.id !== id);
    this.touch();
  }

  setOverride(sessionId: string, patch: ComposerOverride) {
    this.overridesOf.set(sessionId, { ...(this.overridesOf.get(sessionId) ?? {}), ...patch });
    this.touch();
  }

  // The choices a change of the session's own settings made moot.
  dropOverrides(sessionId: string, keys: readonly (keyof ComposerOverride)[]): boolean {
    const cur = this.overridesOf.get(sessionId);
    if (!cur) return false;
    const next = { ...cur };
    for (const k of keys) delete next[k];
    this.overridesOf.set(sessionId, next);
    this.touch();
    return true;
  }
}

// What readers may use: no change goes through it.
export type DraftReads = Pick<DraftStore, "subscribe" | "revision" | "drafts" | "overrides" | "viewAsked">;
