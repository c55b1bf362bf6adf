// Background care of other machines: mirroring cloud sessions' transcripts to
// this machine, and keeping sandboxes awake while the window has work there.
import { errorText } from "../bridge/errors";
import { LOCAL } from "../bridge/paths";
import type { ServerRecord } from "../bridge/servers";
import type { AgentEvent, Transcript } from "../store/types";

type Call = <T = unknown>(cmd: string, args?: Record<string, unknown>, server?: string) => Promise<T>;

// Questions and permissions are the live session's, not its record.
const DROPPED = new Set(["permission_requested", "questions_asked", "permission_decided"]);

export const MIRROR_PAGE_TURNS = 64;

interface Snapshot {
  events: AgentEvent[];
  olderBefore: number | null;
  [key: string]: unknown;
}

function readSnapshot(value: unknown): Snapshot | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.events)) return null;
  return { ...v, events: v.events as AgentEvent[], olderBefore: typeof v.olderBefore === "number" ? v.olderBefore : null };
}

export function mirrorKey(t: Transcript): string {
  const last = t.events[t.events.length - 1];
  return `${t.events.length}\n${last?.id ?? ""}\n${t.item.title ?? ""}`;
}

// The whole transcript of a cloud session, from what is loaded, the saved
// mirror, or older pages of the machine.
export async function mirrorCloudTranscript(call: Call, server: string, t: Transcript): Promise<void> {
  let saved: Snapshot | null = null;
  try {
    saved = readSnapshot(await call("cloud_transcript", { server, sessionId: t.sessionId }, LOCAL));
  } catch {
    saved = null;
  }
  let events = t.events;
  if (t.olderBefore !== null) {
    const first = t.events[0]?.id;
    const at = saved && saved.olderBefore === null && first !== undefined ? saved.events.findIndex((e) => e.id === first) : -1;
    if (saved && at >= 0) events = [...saved.events.slice(0, at), ...t.events];
    else {
      let before: number | null = t.olderBefore;
      while (before !== null) {
        const page = readSnapshot(await call("get_session_page", { sessionId: t.sessionId, before, turns: MIRROR_PAGE_TURNS }, server));
        // A page that cannot be read leaves the mirror unsaved, to be tried again.
        if (!page) throw new Error("a page of the transcript could not be read");
        events = [...page.events, ...events];
        before = page.olderBefore;
      }
    }
  }
  const snapshot = { ...t.item, events: events.filter((e) => !DROPPED.has(e.payload?.type)), olderBefore: null, lite: false };
  await call("save_cloud_transcript", { server, sessionId: t.sessionId, snapshot }, LOCAL);
}

// Runs mirrors one after another per session, skipping unchanged ones; a
// failure forgets the key so that the next change tries again.
export class CloudMirror {
  private keys = new Map<string, string>();
  private chains = new Map<string, Promise<void>>();
  constructor(private call: Call) {}

  offer(server: string, t: Transcript): Promise<void> {
    const key = mirrorKey(t);
    if (this.keys.get(t.sessionId) === key) return this.chains.get(t.sessionId) ?? Promise.resolve();
    this.keys.set(t.sessionId, key);
    const prior = this.chains.get(t.sessionId) ?? Promise.resolve();
    const next = prior.then(() =>
      mirrorCloudTranscript(this.call, server, t).catch((err) => {
        if (this.keys.get(t.sessionId) === key) this.keys.delete(t.sessionId);
        console.warn(`[cloud] could not mirror a transcript: ${errorText(err)}`);
      }),
    );
    this.chains.set(t.sessionId, next);
    return next;
  }
}

// The sandboxes to extend now: warned, with a stop time, work running
// there, and not yet tried for that stop time.
export function sandboxesToExtend(
  servers: readonly ServerRecord[],
  busy: (server: string) => boolean,
  tried: ReadonlySet<string>,
): { id: string; stopsAt: string }[] {
  return servers.flatMap((s) => {
    const stopsAt = s.boat?.stopsAt;
    if (!s.boat?.warning || !stopsAt || !busy(s.id)) return [];
    return tried.has(`${s.id}\n${stopsAt}`) ? [] : [{ id: s.id, stopsAt }];
  });
}

export const KEEP_ALIVE_MINUTES = 30;

export class SandboxKeepAlive {
  private tried = new Set<string>();
  constructor(private call: Call) {}

  // Once per pair of server and stop time; a failure is not retried.
  check(servers: readonly ServerRecord[], busy: (server: string) => boolean): void {
    for (const { id, stopsAt } of sandboxesToExtend(servers, busy, this.tried)) {
      this.tried.add(`${id}\n${stopsAt}`);
      this.call("extend_boat", { id, minutes: KEEP_ALIVE_MINUTES }, LOCAL).catch((err) => console.warn(`[boat] could not extend ${id}: ${errorText(err)}`));
    }
  }
}
