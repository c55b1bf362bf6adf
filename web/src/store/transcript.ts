// Merging events into a loaded transcript: by seq, each id once, and an
// optimistic user message replaced by the real one.

import type { AgentEvent } from "./types";

export const PROVISIONAL = "provisional:";
const MAX_PREVIEWS = 12;

export function isProvisional(e: AgentEvent): boolean {
  return e.id.startsWith(PROVISIONAL);
}

function images(e: AgentEvent): unknown[] {
  const list = e.payload.images;
  return Array.isArray(list) ? list : [];
}

// Inserts `incoming` by seq (ties after the existing ones); events already
// present by id are replaced in place. A real user message drops the
// provisional one it answers and takes over its image previews.
export function mergeEvents(events: AgentEvent[], incoming: AgentEvent[]): AgentEvent[] {
  let out = [...events];
  for (const raw of incoming) {
    let e = raw;
    const known = out.findIndex((x) => x.id === e.id);
    if (known >= 0) {
      out[known] = e;
      continue;
    }
    if (e.payload.type === "user_message" && !e.subagent) {
      const twin = out.findIndex((x) => isProvisional(x) && e.seq >= x.seq);
      if (twin >= 0) {
        const previews = images(out[twin]);
        if (previews.length > 0 && images(e).length === 0) {
          e = { ...e, payload: { ...e.payload, images: previews.slice(0, MAX_PREVIEWS) } };
        }
        out = out.filter((_, n) => n !== twin);
      }
    }
    let at = out.length;
    while (at > 0 && out[at - 1].seq > e.seq) at--;
    out.splice(at, 0, e);
  }
  return out;
}

export function lastSeq(events: AgentEvent[]): number {
  let seq = 0;
  for (const e of events) if (!isProvisional(e) && e.seq > seq) seq = e.seq;
  return seq;
}

// The ids a catch-up names: the last 64 real events.
export function catchUpIds(events: AgentEvent[]): string[] {
  return events
    .filter((e) => !isProvisional(e))
    .slice(-64)
    .map((e) => e.id);
}

// An older page in front of the loaded events: events already present are
// skipped; a page that overlaps falls back to the merge.
export function prependEvents(events: AgentEvent[], older: AgentEvent[]): AgentEvent[] {
  const known = new Set(events.map((e) => e.id));
  const fresh = older.filter((e) => !known.has(e.id)).sort((a, b) => a.seq - b.seq);
  if (fresh.length === 0) return events;
  const first = events.find((e) => !isProvisional(e));
  if (!first || fresh[fresh.length - 1].seq <= first.seq) return [...fresh, ...events];
  return mergeEvents(events, fresh);
}
