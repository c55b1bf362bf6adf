// What this machine keeps of each other machine's lists, so that a machine
// that cannot be reached still lists its tasks after a restart. The native
// side reads "sessions" of it for the tasks that last looked unfinished.

import { qualifyRecords } from "../bridge/qualify";
import type { Project, SessionIndexItem, SessionStatus } from "./types";

export const CACHE_SAVE_MS = 1_000;

export interface ServerCache {
  sessions: SessionIndexItem[];
  archived: SessionIndexItem[];
  projects: readonly Project[];
  bots: unknown[];
  ghLogin: string | null;
}

// The lists of one machine, by view; undefined where nothing is known.
export interface CachedLists {
  active?: readonly SessionIndexItem[];
  settled?: readonly SessionIndexItem[];
}

export interface CacheInput {
  lists: CachedLists;
  projects: readonly Project[] | undefined;
  bots: unknown[] | undefined;
  statusOf(item: SessionIndexItem): SessionStatus;
  // Undefined when this machine does not know the task's pull request.
  prOpen(item: SessionIndexItem): boolean | undefined;
}

// A task as last seen: the live status in place of the listed one, and
// whether its pull request is open, which the list itself does not carry
// (kept from the last cache while the pull request is not known here).
function cachedTask(item: SessionIndexItem, input: CacheInput): SessionIndexItem {
  const out: SessionIndexItem = { ...item, status: input.statusOf(item) };
  const open = input.prOpen(item);
  if (open === true) out.prOpen = true;
  else if (open === false) delete out.prOpen;
  return out;
}

export function buildServerCache(input: CacheInput): ServerCache {
  return {
    sessions: (input.lists.active ?? []).map((i) => cachedTask(i, input)),
    archived: (input.lists.settled ?? []).map((i) => cachedTask(i, input)),
    projects: input.projects ?? [],
    bots: input.bots ?? [],
    ghLogin: null,
  };
}

function items(value: unknown, server: string): SessionIndexItem[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const qualified = qualifyRecords(value, server, true) as unknown[];
  return qualified.filter((i): i is SessionIndexItem => !!i && typeof i === "object" && typeof (i as { sessionId?: unknown }).sessionId === "string");
}

export interface ReadCache {
  lists: CachedLists;
  projects?: Project[];
  bots?: unknown[];
}

// One machine's saved value as `server_caches` answers it; anything that is
// not a list where a list belongs reads as not known.
export function readServerCache(server: string, value: unknown): ReadCache {
  const v = value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const projects = Array.isArray(v.projects) ? (qualifyRecords(v.projects, server, false) as Project[]) : undefined;
  const bots = Array.isArray(v.bots) ? (qualifyRecords(v.bots, server, false) as unknown[]) : undefined;
  return { lists: { active: items(v.sessions, server), settled: items(v.archived, server) }, projects, bots };
}
