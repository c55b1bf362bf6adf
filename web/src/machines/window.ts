// Other machines as the window lives with them: the one cloud state store,
// held messages given back at start, the sandbox keep-alive and the cloud
// transcript mirrors, sessions reachable from a machine, and the send path
// that wakes a sleeping machine or starts a cloud one first.
import { useSyncExternalStore } from "react";
import { call, errorText, listen, LOCAL, qualify, isQualified, serverOfSession } from "../bridge";
import { serverList } from "../bridge/servers";
import { composerState, targetKey } from "../composer/state";
import { prefStore, PREFS } from "../prefs";
import { createStore } from "../prefs/store";
import { sessionStore } from "../sessions";
import type { Project } from "../store/types";
import { cloudStep, cloudUsable, createCloudStore, sendFailure, startOnCloud, type CloudStart } from "./cloud";
import { appendAfterBlank, holdMessage, readHeld, restoreHeldMessages } from "./held";
import { isStopped } from "./texts";
import { CloudMirror, SandboxKeepAlive } from "./upkeep";

export const cloudInfo = createCloudStore(call, listen);

export function useCloudInfo() {
  return useSyncExternalStore(cloudInfo.subscribe, cloudInfo.get);
}

const held = () => prefStore(PREFS.boatHeld);

// The new task's composer key as it stands now.
function newTaskKey(): string {
  return targetKey(null, composerState.project ?? latestProject(), null);
}

function latestProject(): string | null {
  const sorted = [...sessionStore.allProjects()].sort((a, b) => (b.lastSelected ?? "").localeCompare(a.lastSelected ?? ""));
  return sorted[0]?.path ?? null;
}

const composers = {
  text: (key: string | null) => composerState.text(key ?? newTaskKey()),
  setText: (key: string | null, text: string) => composerState.setText(key ?? newTaskKey(), text),
};

export function holdFor(key: string | null, message: string): () => void {
  return holdMessage(held(), key, message, () => crypto.randomUUID());
}

// ---- background care ---------------------------------------------------------

const mirror = new CloudMirror(call);
const keepAlive = new SandboxKeepAlive(call);

function busyOn(server: string): boolean {
  const items = sessionStore.listStore.items.get(server) ?? [];
  return items.some((item) => sessionStore.statusOf(item) === "in_progress" || (sessionStore.liveStore.tasks.get(item.sessionId)?.length ?? 0) > 0);
}

function care(): void {
  const servers = serverList.get();
  if (prefStore(PREFS.boat).get().auto) keepAlive.check(servers, busyOn);
  for (const [id, t] of sessionStore.transcriptStore.transcripts) {
    const server = serverOfSession(id);
    if (server === LOCAL || !servers.some((s) => s.id === server && s.cloud)) continue;
    const item = sessionStore.find(id);
    if (!item || sessionStore.statusOf(item) === "in_progress") continue;
    void mirror.offer(server, t);
  }
}

let started = false;
export function startMachineCare(): void {
  if (started) return;
  started = true;
  // The new task's key needs the projects; sessions' keys do not.
  let restored = false;
  const left = readHeld(held().get());
  const leftIds = new Set(left.map((h) => h.id));
  const restore = () => {
    if (restored) return;
    const waitsForProjects = left.some((h) => h.key === null) && composerState.project === null && sessionStore.allProjects().length === 0;
    if (waitsForProjects) return;
    restored = true;
    if (left.length > 0 || held().get().length > 0) restoreHeldMessages(held(), composers, leftIds);
  };
  restore();
  // The cloud state is read once the window has work that may need it.
  cloudInfo.subscribe(() => {});
  sessionStore.subscribe(() => {
    restore();
    care();
  });
  serverList.subscribe(care);
}

// ---- reachable sessions --------------------------------------------------------

// The last answer of each remote machine; read through `reachableSessions`.
export const reachable = createStore<Record<string, ReadonlySet<string>>>({});

export function reachableSessions(server: string): { has: (sessionId: string) => boolean; refresh: () => Promise<void> } {
  return {
    has: (sessionId) => server === LOCAL || (reachable.get()[server]?.has(sessionId) ?? false),
    refresh: async () => {
      if (server === LOCAL) return;
      try {
        const ids = await call<unknown>("reachable_sessions", {}, server);
        if (Array.isArray(ids)) reachable.set((r) => ({ ...r, [server]: new Set(ids.filter((x): x is string => typeof x === "string")) }));
      } catch (err) {
        console.warn(`[servers] could not read reachable sessions: ${errorText(err)}`);
      }
    },
  };
}

// ---- sending ---------------------------------------------------------------------

export interface MachineSend {
  sessionId: string | null;
  machine: string;
  prompt: string;
  project: Project | null;
  // The store's send, with the cloud start's folder and machine when there is one.
  send: (over: { cwd?: string; server?: string }) => Promise<string | null>;
}

// Answers the session id, or null when nothing went (the failure is set).
export async function sendThroughMachines(input: MachineSend): Promise<{ id: string | null; handled: boolean }> {
  const server = serverList.get().find((s) => s.id === input.machine);
  const key = input.sessionId;
  // A new try of the same composer replaces its failure.
  if (sendFailure.get()?.sessionId === key) sendFailure.set(null);
  if (input.sessionId === null && server?.cloud && cloudUsable(cloudInfo.get())) {
    sendFailure.set(null);
    const release = holdFor(null, input.prompt);
    let started: CloudStart;
    try {
      started = await startOnCloud(call, input.project?.remote, (step) => cloudStep.set(step));
    } catch (err) {
      release();
      cloudStep.set(null);
      sendFailure.set({ sessionId: null, message: errorText(err) });
      // The held text goes back to the new task's composer as it stands now,
      // after what a new task begun meanwhile holds.
      const now = newTaskKey();
      composerState.setText(now, appendAfterBlank(composerState.text(now), input.prompt));
      return { id: null, handled: true };
    }
    cloudStep.set(null);
    sessionStore.setProjects(
      started.server,
      started.projects.map((p) => ({ name: p.path.split("/").pop() ?? p.path, ...p }) as Project),
    );
    try {
      const cwd = isQualified(started.path) ? started.path : qualify(started.path, started.server);
      return { id: await input.send({ cwd, server: started.server }), handled: false };
    } finally {
      release();
    }
  }
  const sleeping = server && (isStopped(server) || (server.cloud && server.status !== "connected"));
  if (!server || !sleeping) return { id: await input.send({}), handled: false };
  const release = holdFor(key, input.prompt);
  try {
    try {
      await call("resume_boat", { id: server.id }, LOCAL);
    } catch (err) {
      sendFailure.set({ sessionId: key, message: server.cloud ? `Couldn't resume its cloud machine: ${errorText(err)}` : errorText(err) });
      return { id: null, handled: false };
    }
    // The resume answers once the machine's connection is up.
    return { id: await input.send({}), handled: false };
  } finally {
    release();
  }
}
