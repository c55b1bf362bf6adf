// The local servers of a session and of its tasks, read by one poller per
// session (every 5 s while the window has focus) for every view that
// shows them.
import { useEffect, useSyncExternalStore } from "react";
import { call, errorText, isCancelled, serverOfSession } from "../bridge";
import { sessionStore } from "../sessions";

export interface LocalServer {
  port: number;
  process: string;
  mine: boolean;
  share?: string | null;
}

export interface ServerSection {
  owner: string;
  servers: LocalServer[];
}

export const SERVERS_POLL_MS = 5_000;
export const TASKS_READ = 12;

interface Poller {
  users: number;
  sections: ServerSection[];
  timer: number | null;
  // Of overlapping reads only the newest answer is used.
  round: number;
}

const pollers = new Map<string, Poller>();
const listeners = new Set<() => void>();
let version = 0;

function changed() {
  version++;
  for (const fn of [...listeners]) fn();
}

// The session and up to 12 of its tasks.
export function ownersOf(sessionId: string): string[] {
  const tasks = sessionStore
    .visibleItems()
    .filter((i) => i.parentSessionId === sessionId)
    .slice(0, TASKS_READ)
    .map((i) => i.sessionId);
  return [sessionId, ...tasks];
}

async function readOne(owner: string): Promise<LocalServer[]> {
  try {
    const list = await call<LocalServer[]>("list_local_servers", { sessionId: owner }, serverOfSession(owner));
    return Array.isArray(list) ? list : [];
  } catch (err) {
    if (!isCancelled(err)) console.warn(`[servers] ${errorText(err)}`);
    return [];
  }
}

export async function readServers(sessionId: string): Promise<void> {
  const p = pollers.get(sessionId);
  const round = p ? ++p.round : 0;
  const owners = ownersOf(sessionId);
  const lists = await Promise.all(owners.map(readOne));
  const now = pollers.get(sessionId);
  if (!now || now.round !== round) return;
  now.sections = owners.map((owner, i) => ({ owner, servers: lists[i] })).filter((s) => s.servers.length > 0);
  changed();
}

function tick(sessionId: string) {
  const p = pollers.get(sessionId);
  if (!p) return;
  if (document.hasFocus()) void readServers(sessionId);
  p.timer = window.setTimeout(() => tick(sessionId), SERVERS_POLL_MS);
}

function use(sessionId: string): () => void {
  let p = pollers.get(sessionId);
  if (!p) {
    p = { users: 0, sections: [], timer: null, round: 0 };
    pollers.set(sessionId, p);
  }
  p.users++;
  if (p.users === 1) {
    void readServers(sessionId);
    p.timer = window.setTimeout(() => tick(sessionId), SERVERS_POLL_MS);
  }
  return () => {
    const cur = pollers.get(sessionId);
    if (!cur) return;
    cur.users--;
    if (cur.users > 0) return;
    if (cur.timer !== null) window.clearTimeout(cur.timer);
    pollers.delete(sessionId);
  };
}

export function serverSections(sessionId: string): ServerSection[] {
  return pollers.get(sessionId)?.sections ?? [];
}

export function useLocalServers(sessionId: string): ServerSection[] {
  useEffect(() => use(sessionId), [sessionId]);
  useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => version,
  );
  return serverSections(sessionId);
}
