// What runs now, as pushed events tell it: each session's live status over
// the listed one, its open asks and secret requests, background tasks,
// served ports and queued messages. Readers get read-only views; the
// session store changes them and tells.

import { Concern } from "./concern";
import type { AgentEvent, SessionIndexItem, SessionStatus } from "./types";

type Asks = Map<string, ReadonlySet<string>>;

function requestOf(e: AgentEvent): string | undefined {
  const id = (e.payload as { requestId?: unknown }).requestId;
  return typeof id === "string" ? id : undefined;
}

export class LiveStore extends Concern {
  private statuses = new Map<string, SessionStatus>();
  // Each live status set is numbered, so a list read can tell the ones it
  // may replace from those set while it ran.
  private sets = 0;
  private setAt = new Map<string, number>();
  private readonly asksOf: Asks = new Map();
  private readonly secretsOf: Asks = new Map();
  // The open permission and question events themselves: they are not in the
  // session's log, so a transcript read later gets them from here.
  private askEventsOf = new Map<string, AgentEvent[]>();
  private tasksOf = new Map<string, unknown[]>();
  private servingOf = new Map<string, unknown[]>();
  private queuedOf = new Map<string, unknown[]>();
  private unread = new Set<string>();
  private askingCache: ReadonlySet<string> | null = null;

  get live(): ReadonlyMap<string, SessionStatus> {
    return this.statuses;
  }
  get asks(): ReadonlyMap<string, ReadonlySet<string>> {
    return this.asksOf;
  }
  get secrets(): ReadonlyMap<string, ReadonlySet<string>> {
    return this.secretsOf;
  }
  get askEvents(): ReadonlyMap<string, readonly AgentEvent[]> {
    return this.askEventsOf;
  }
  get tasks(): ReadonlyMap<string, readonly unknown[]> {
    return this.tasksOf;
  }
  get serving(): ReadonlyMap<string, readonly unknown[]> {
    return this.servingOf;
  }
  get queued(): ReadonlyMap<string, readonly unknown[]> {
    return this.queuedOf;
  }
  // Working again on a task whose finished turn was not read yet.
  get unreadWorking(): ReadonlySet<string> {
    return this.unread;
  }

  statusOf(item: SessionIndexItem): SessionStatus {
    return this.statuses.get(item.sessionId) ?? item.status;
  }

  // The sessions with an open ask or secret request; the same set until one
  // of them changes.
  asking(): ReadonlySet<string> {
    if (this.askingCache) return this.askingCache;
    const out = new Set<string>();
    for (const [id, set] of this.asksOf) if (set.size > 0) out.add(id);
    for (const [id, set] of this.secretsOf) if (set.size > 0) out.add(id);
    this.askingCache = out;
    return out;
  }

  // ---- changes, by the session store ----------------------------------------

  set(id: string, status: SessionStatus) {
    this.statuses.set(id, status);
    this.setAt.set(id, ++this.sets);
    this.touch();
  }

  // The number of the last status set, to pass to `setSince`.
  mark(): number {
    return this.sets;
  }

  setSince(id: string, mark: number): boolean {
    return (this.setAt.get(id) ?? 0) > mark;
  }

  // The statuses views show follow which machines the page hears.
  heardChanged() {
    this.touch();
  }

  clear(id: string) {
    this.statuses.delete(id);
    this.touch();
  }

  markUnread(id: string, on: boolean) {
    if (on) this.unread.add(id);
    else this.unread.delete(id);
    this.touch();
  }

  addAsk(id: string, requestId: string) {
    added(this.asksOf, id, requestId);
    this.askingChanged();
  }

  removeAsk(id: string, requestId: string) {
    removed(this.asksOf, id, requestId);
    this.askingChanged();
  }

  addSecret(id: string, requestId: string) {
    added(this.secretsOf, id, requestId);
    this.askingChanged();
  }

  removeSecret(id: string, requestId: string) {
    removed(this.secretsOf, id, requestId);
    this.askingChanged();
  }

  keepAskEvent(ev: AgentEvent) {
    const requestId = requestOf(ev);
    const kept = (this.askEventsOf.get(ev.sessionId) ?? []).filter((k) => requestOf(k) !== requestId);
    this.askEventsOf.set(ev.sessionId, [...kept, ev]);
    this.touch();
  }

  dropAskEvent(id: string, requestId: string) {
    const kept = (this.askEventsOf.get(id) ?? []).filter((k) => requestOf(k) !== requestId);
    if (kept.length === 0) this.askEventsOf.delete(id);
    else this.askEventsOf.set(id, kept);
    this.touch();
  }

  // A session's asks and their events, gone with its turn.
  dropAsks(id: string) {
    this.asksOf.delete(id);
    this.askEventsOf.delete(id);
    this.askingChanged();
  }

  setTasks(id: string, tasks: unknown[]) {
    if (tasks.length === 0) this.tasksOf.delete(id);
    else this.tasksOf.set(id, tasks);
    this.touch();
  }

  setServing(id: string, ports: unknown[]) {
    if (ports.length === 0) this.servingOf.delete(id);
    else this.servingOf.set(id, ports);
    this.touch();
  }

  setQueued(id: string, queued: unknown[]) {
    this.queuedOf.set(id, queued);
    this.touch();
  }

  dropQueued(id: string) {
    this.queuedOf.delete(id);
    this.touch();
  }

  // A machine tells its whole live state again: what was known of its
  // sessions goes first (the statuses stay, numbered as they were).
  dropMachine(ofMachine: (id: string) => boolean) {
    for (const map of [this.asksOf, this.askEventsOf, this.secretsOf, this.tasksOf, this.servingOf, this.queuedOf]) {
      for (const id of [...map.keys()]) if (ofMachine(id)) map.delete(id);
    }
    this.askingChanged();
  }

  // The machine's tasks, ports and queues as it told them (empty lists kept,
  // as told).
  putTasks(id: string, tasks: unknown[]) {
    this.tasksOf.set(id, tasks);
    this.touch();
  }

  putServing(id: string, ports: unknown[]) {
    this.servingOf.set(id, ports);
    this.touch();
  }

  forget(id: string) {
    for (const map of [this.statuses, this.setAt, this.asksOf, this.askEventsOf, this.secretsOf, this.tasksOf, this.servingOf, this.queuedOf]) {
      map.delete(id);
    }
    this.unread.delete(id);
    this.askingChanged();
  }

  private askingChanged() {
    this.askingCache = null;
    this.touch();
  }
}

// Each session's set is replaced, not changed, so a view that picked one
// sees the change.
function added(map: Asks, id: string, requestId: string) {
  map.set(id, new Set(map.get(id)).add(requestId));
}

function removed(map: Asks, id: string, requestId: string) {
  const set = new Set(map.get(id));
  set.delete(requestId);
  if (set.size === 0) map.delete(id);
  else map.set(id, set);
}

// What readers may use: no change goes through it.
export type LiveReads = Pick<
  LiveStore,
  "subscribe" | "revision" | "live" | "asks" | "secrets" | "askEvents" | "tasks" | "serving" | "queued" | "unreadWorking" | "statusOf" | "asking"
>;
