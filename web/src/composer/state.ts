// What the composer keeps beyond one render: the text and attachments per
// target, the model lists, branch
// listings per folder and the open draft.

import { useSyncExternalStore } from "react";
import type { ModelRecord } from "./tables";

export interface Attachment {
  path: string;
  name: string;
  size: number;
  preview?: string | null;
  isImage?: boolean;
  // Shown on the chip; blocks sending.
  error?: string;
  // Upload under way, in percent.
  uploading?: number;
}

export interface BranchList {
  current: string | null;
  branches: string[];
  remoteBranches: string[];
  defaultBase: string | null;
  dirty: number;
}

export interface OpenDraft {
  id: string;
  created: string;
  // Edits not yet saved.
  unsaved: boolean;
}

// The key of a target: the session, a new task's project, an open draft.
export function targetKey(sessionId: string | null, projectPath: string | null, draftId: string | null): string {
  if (draftId) return `draft:${draftId}`;
  if (sessionId) return sessionId;
  return `new:${projectPath ?? ""}`;
}

class ComposerState {
  texts = new Map<string, string>();
  attachments = new Map<string, Attachment[]>();
  models = new Map<string, ModelRecord[] | "loading">();
  branches = new Map<string, BranchList>();
  draft: OpenDraft | null = null;
  // The new task's project, branch and base.
  project: string | null = null;
  branch: string | null = null;
  base: string | null = null;
  private version = 0;
  private listeners = new Set<() => void>();

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  getVersion = () => this.version;

  changed() {
    this.version++;
    for (const fn of this.listeners) fn();
  }

  text(key: string): string {
    return this.texts.get(key) ?? "";
  }
  setText(key: string, text: string) {
    if (text) this.texts.set(key, text);
    else this.texts.delete(key);
    if (this.draft && key === `draft:${this.draft.id}`) this.draft = { ...this.draft, unsaved: true };
    this.changed();
  }
  files(key: string): Attachment[] {
    return this.attachments.get(key) ?? [];
  }
  setFiles(key: string, files: Attachment[]) {
    if (files.length) this.attachments.set(key, files);
    else this.attachments.delete(key);
    this.changed();
  }
  // New paths are added once each.
  addFiles(key: string, files: Attachment[]) {
    const cur = this.files(key);
    this.setFiles(key, [...cur, ...files.filter((f) => !cur.some((c) => c.path === f.path))]);
  }
  editFile(key: string, path: string, patch: Partial<Attachment>) {
    this.setFiles(
      key,
      this.files(key).map((f) => (f.path === path ? { ...f, ...patch } : f)),
    );
  }
}

export const composerState = new ComposerState();

export function useComposerState(): ComposerState {
  useSyncExternalStore(composerState.subscribe, composerState.getVersion);
  return composerState;
}
