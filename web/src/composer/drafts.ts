// Drafts from the composer: Primary+S saves the text as a new draft; an open
// draft restores its settings, saves its edits 400 ms after the last change
// and is discarded when left empty. Saves and deletes go out one at a time.

import { call, errorText } from "../bridge";
import { COMPOSER_DEFAULTS, PREFS, prefStore } from "../prefs";
import { sessionStore } from "../sessions";
import type { Draft } from "../sidebar/sections";
import type { Settings } from "./settings";
import { composerState } from "./state";

export const DRAFT_SAVE_MS = 400;

let chain: Promise<unknown> = Promise.resolve();
function inOrder<T>(job: () => Promise<T>): Promise<T> {
  const run = chain.then(job, job);
  chain = run.catch(() => undefined);
  return run;
}

export interface DraftRecord {
  id: string;
  prompt: string;
  projectPath: string | null;
  harness: string;
  model: string;
  effort: string | null;
  permissionMode: string;
  fast: boolean;
  useWorktree: boolean;
  base?: string | null;
  created: string;
}

// The record a save sends; pure, for the tests.
export function draftRecord(input: {
  id: string;
  prompt: string;
  projectPath: string | null;
  settings: Pick<Settings, "harness" | "model" | "effort" | "permissionMode" | "fast">;
  worktree: boolean;
  base: string | null;
  isNew: boolean;
  created: string;
}): DraftRecord {
  const { settings: s } = input;
  return {
    id: input.id,
    prompt: input.prompt,
    projectPath: input.projectPath,
    harness: s.harness,
    model: s.model,
    effort: s.effort,
    permissionMode: s.permissionMode,
    fast: s.fast,
    useWorktree: input.worktree,
    ...(input.isNew && input.worktree ? { base: input.base } : {}),
    created: input.created,
  };
}

function save(record: DraftRecord): Promise<void> {
  return inOrder(() => call("save_draft", { draft: record }))
    .then(() => void sessionStore.loadDrafts())
    .catch((err) => sessionStore.reportError(err));
}

let flashAt = 0;
export function flashing(): boolean {
  return Date.now() - flashAt < 2_500;
}

// Answers the new draft's id, or null when nothing was saved.
export function saveDraft(input: {
  key: string;
  text: string;
  project: string | null;
  settings: Settings;
  isNew: boolean;
  worktree: boolean;
  base: string | null;
}): string | null {
  const open = composerState.draft;
  if (open && input.key === `draft:${open.id}`) {
    // An open draft saves itself; pressing again only flashes the hint.
    flashAt = Date.now();
    void flush();
    composerState.changed();
    setTimeout(() => composerState.changed(), 2_500);
    return null;
  }
  if (!input.text.trim()) return null;
  const record = draftRecord({
    id: crypto.randomUUID(),
    prompt: input.text,
    projectPath: input.project,
    settings: input.settings,
    worktree: input.worktree,
    base: input.base,
    isNew: input.isNew,
    created: new Date().toISOString(),
  });
  composerState.setText(input.key, "");
  void save(record);
  return record.id;
}

let pending: ReturnType<typeof setTimeout> | null = null;

function currentRecord(): DraftRecord | null {
  const open = composerState.draft;
  if (!open) return null;
  const known = sessionStore.draftStore.drafts.find((d) => d.id === open.id) as Partial<DraftRecord> | undefined;
  const prefs = { ...COMPOSER_DEFAULTS, ...prefStore(PREFS.composerPrefs).get() };
  const model = prefs.modelByHarness[prefs.harness] ?? known?.model ?? "";
  return {
    id: open.id,
    prompt: composerState.text(`draft:${open.id}`),
    projectPath: composerState.project ?? known?.projectPath ?? null,
    harness: prefs.harness,
    model,
    effort: prefs.effortByModel[model] ?? known?.effort ?? null,
    permissionMode: prefs.permissionMode,
    fast: prefs.fast,
    useWorktree: prefs.useWorktree,
    ...(prefs.useWorktree ? { base: composerState.base } : {}),
    created: open.created,
  };
}

async function flush() {
  if (pending) clearTimeout(pending);
  pending = null;
  const record = currentRecord();
  if (!record || !composerState.draft?.unsaved) return;
  composerState.draft = { ...composerState.draft, unsaved: false };
  await save(record);
}

// The text of an open draft changed: saved 400 ms after the last change.
export function draftEdited(key: string) {
  const open = composerState.draft;
  if (!open || key !== `draft:${open.id}` || !open.unsaved) return;
  if (pending) clearTimeout(pending);
  pending = setTimeout(() => void flush(), DRAFT_SAVE_MS);
}

// Leaving an open draft: its edits are saved, an empty one is discarded.
export function leaveDraft() {
  const open = composerState.draft;
  if (!open) return;
  if (pending) clearTimeout(pending);
  pending = null;
  const record = currentRecord();
  composerState.draft = null;
  composerState.texts.delete(`draft:${open.id}`);
  if (!record || !record.prompt.trim()) {
    void inOrder(() => call("delete_draft", { id: open.id }))
      .then(() => void sessionStore.loadDrafts())
      .catch((err) => console.warn(`[drafts] could not discard an empty draft: ${errorText(err)}`));
    return;
  }
  if (open.unsaved) void save(record);
}

// Opening a draft restores its text and settings into the new-task composer.
export function openDraft(d: Draft) {
  const cur = composerState.draft;
  if (cur && cur.id !== d.id) leaveDraft();
  const r = d as Partial<DraftRecord> & Draft;
  composerState.draft = { id: d.id, created: d.created, unsaved: false };
  composerState.project = d.projectPath || null;
  composerState.base = r.base ?? null;
  composerState.branch = null;
  // A draft with unsaved edits keeps them.
  if (!composerState.texts.has(`draft:${d.id}`)) composerState.texts.set(`draft:${d.id}`, d.prompt);
  const prefs = prefStore(PREFS.composerPrefs);
  prefs.set((p) => {
    const next = { ...COMPOSER_DEFAULTS, ...p };
    const harness = r.harness ?? next.harness;
    return {
      ...next,
      harness,
      modelByHarness: r.model ? { ...next.modelByHarness, [harness]: r.model } : next.modelByHarness,
      effortByModel: r.model && r.effort ? { ...next.effortByModel, [r.model]: r.effort } : next.effortByModel,
      permissionMode: r.permissionMode ?? next.permissionMode,
      fast: r.fast ?? next.fast,
      useWorktree: r.useWorktree ?? next.useWorktree,
    };
  });
  composerState.changed();
  sessionStore.select(null);
}
