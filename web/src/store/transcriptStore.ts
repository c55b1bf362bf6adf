// The loaded transcripts and what runs at their end: the events pushed for
// sessions not loaded, the block being streamed, the reasoning tokens of the
// turn, and the older pages loaded above the first. Readers get read-only
// views; the session store changes them and tells.

import { Concern } from "./concern";
import { isProvisional } from "./transcript";
import type { AgentEvent, Transcript } from "./types";

export const RECENT_PER_SESSION = 200;
export const RECENT_SESSIONS = 32;

export interface StreamedBlock {
  index: number;
  messageId?: string;
  type: string;
  text: string;
  name?: string;
  id?: string;
}

export class TranscriptStore extends Concern {
  private loaded = new Map<string, Transcript>();
  private recentOf = new Map<string, AgentEvent[]>();
  private streams = new Map<string, StreamedBlock>();
  private workingOf = new Map<string, { tokens: number }>();
  private loadingOlder = new Set<string>();
  // Pages loaded above the first one, newest page last: each one's first
  // event and the cursor it was read with, so they can be dropped again.
  private olderPagesOf = new Map<string, { firstId: string; before: number }[]>();
  private viewed = new Map<string, number>();

  get transcripts(): ReadonlyMap<string, Transcript> {
    return this.loaded;
  }
  // Pushed events of sessions with no transcript loaded, oldest session first.
  get recent(): ReadonlyMap<string, readonly AgentEvent[]> {
    return this.recentOf;
  }
  get stream(): ReadonlyMap<string, StreamedBlock> {
    return this.streams;
  }
  get working(): ReadonlyMap<string, { readonly tokens: number }> {
    return this.workingOf;
  }
  get viewedAt(): ReadonlyMap<string, number> {
    return this.viewed;
  }

  isLoadingOlder(sessionId: string): boolean {
    return this.loadingOlder.has(sessionId);
  }

  provisionalCount(sessionId: string): number {
    return (this.loaded.get(sessionId)?.events ?? []).filter(isProvisional).length;
  }

  // ---- changes, by the session store ----------------------------------------

  set(t: Transcript) {
    this.loaded.set(t.sessionId, t);
    this.touch();
  }

  update(sessionId: string, edit: (t: Transcript) => Transcript) {
    const t = this.loaded.get(sessionId);
    if (!t) return;
    this.loaded.set(sessionId, edit(t));
    this.touch();
  }

  drop(sessionId: string) {
    if (!this.loaded.delete(sessionId)) return;
    this.touch();
  }

  // The pushed events kept for a session that is not loaded, taken.
  takeRecent(sessionId: string): AgentEvent[] {
    const recent = this.recentOf.get(sessionId) ?? [];
    this.recentOf.delete(sessionId);
    return recent;
  }

  keepRecent(sessionId: string, ev: AgentEvent) {
    const buffer = [...(this.recentOf.get(sessionId) ?? []), ev].slice(-RECENT_PER_SESSION);
    this.recentOf.delete(sessionId);
    this.recentOf.set(sessionId, buffer);
    while (this.recentOf.size > RECENT_SESSIONS) this.recentOf.delete(this.recentOf.keys().next().value as string);
    this.touch();
  }

  setStream(sessionId: string, block: StreamedBlock) {
    this.streams.set(sessionId, block);
    this.touch();
  }

  dropStream(sessionId: string) {
    if (!this.streams.delete(sessionId)) return;
    this.touch();
  }

  setWorking(sessionId: string, tokens: number) {
    this.workingOf.set(sessionId, { tokens });
    this.touch();
  }

  dropWorking(sessionId: string) {
    if (!this.workingOf.delete(sessionId)) return;
    this.touch();
  }

  setViewed(sessionId: string, at: number) {
    this.viewed.set(sessionId, at);
  }

  startOlder(sessionId: string) {
    this.loadingOlder.add(sessionId);
    this.touch();
  }

  endOlder(sessionId: string) {
    this.loadingOlder.delete(sessionId);
    this.touch();
  }

  olderPages(sessionId: string): readonly { firstId: string; before: number }[] | undefined {
    return this.olderPagesOf.get(sessionId);
  }

  addOlderPage(sessionId: string, page: { firstId: string; before: number } | null) {
    const pages = this.olderPagesOf.get(sessionId) ?? [];
    if (page) pages.push(page);
    this.olderPagesOf.set(sessionId, pages);
  }

  dropOlderPages(sessionId: string) {
    this.olderPagesOf.delete(sessionId);
  }

  forget(sessionId: string) {
    for (const map of [this.loaded, this.recentOf, this.streams, this.workingOf, this.viewed]) map.delete(sessionId);
    this.touch();
  }
}

// What readers may use: no change goes through it.
export type TranscriptReads = Pick<
  TranscriptStore,
  "subscribe" | "revision" | "transcripts" | "recent" | "stream" | "working" | "viewedAt" | "isLoadingOlder" | "provisionalCount"
>;
