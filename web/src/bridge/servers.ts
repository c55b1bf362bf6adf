// The server store (other machines and this one) and the network state. In
// a browser these desktop commands answer "unknown command", and the list of
// other machines stays empty.
import { isUnknownCommand } from "./errors";
import { LOCAL } from "./paths";
import type { LinkState } from "./serve_link";
import { createStore } from "../prefs/store";

export interface BoatState {
  phase?: string;
  note?: string | null;
  warning?: boolean;
  stopsAt?: string | null;
}

// What would repair a failed connection.
export type ServerFix =
  | { kind: "install" }
  | { kind: "copy"; command: string }
  | { kind: "trust_host"; host: string; keyType: string; fingerprint: string }
  | { kind: "new_address" };

export interface ServerRecord {
  id: string;
  name?: string;
  named?: boolean;
  url?: string;
  ssh?: string | null;
  kind?: string;
  status?: string;
  stage?: string | null;
  on?: boolean;
  cloud?: boolean;
  via?: string | null;
  boat?: BoatState | null;
  error?: string | null;
  fix?: ServerFix | null;
  latest?: string | null;
  app?: boolean;
  restarting?: boolean;
  beta?: boolean;
}

export interface LocalServerRecord {
  status?: string;
  error?: string | null;
}

export function machineWord(platform: string): string {
  return /Mac|iPhone|iPad/.test(platform) ? "Mac" : "machine";
}

export function serverDisplayName(id: string, servers: readonly ServerRecord[], platform: string): string {
  if (id === LOCAL) return `This ${machineWord(platform)}`;
  const server = servers.find((s) => s.id === id);
  if (server?.cloud) return "Cloud";
  return server?.name || id;
}

export function nameByServer(name: string, id: string, servers: readonly ServerRecord[], platform: string): string {
  return id === LOCAL ? name : `${name}-${serverDisplayName(id, servers, platform)}`;
}

// The other machines whose sessions the task list shows: those switched on.
export function shownMachines(servers: readonly ServerRecord[]): string[] {
  return servers.filter((s) => s.id !== LOCAL && s.on !== false).map((s) => s.id);
}

export function isReachable(id: string, servers: readonly ServerRecord[]): boolean {
  return id === LOCAL || servers.find((s) => s.id === id)?.status === "connected";
}

// "{name} is offline · Reconnecting…" and the like; none for a connected or
// cloud machine.
export function serverStatusNote(server: ServerRecord, offline: boolean): string | null {
  if (server.status === "connected" || server.cloud) return null;
  const name = server.name || server.id;
  const first = server.on && offline ? "You're offline" : `${name} is offline`;
  let second: string | null | undefined;
  if (!server.on) second = "turned off";
  else if (server.status === "connecting") second = "Reconnecting…";
  else if (offline) second = null;
  else second = server.boat?.note || server.error;
  return second ? `${first} · ${second}` : first;
}

// What decides whether the page hears a machine now.
export interface HeardFacts {
  // In a browser this machine is heard over the page's own link.
  browserMode: boolean;
  link: LinkState;
  local: LocalServerRecord;
  servers: readonly ServerRecord[];
  offline: boolean;
}

// Why the page does not hear the machine now, or null while it does: the
// statuses shown of its tasks are then the last known.
export function awayNote(id: string, f: HeardFacts): string | null {
  if (id === LOCAL) {
    if (f.browserMode) {
      if (f.link.kind === "open") return null;
      return f.link.kind === "closed" ? f.link.error : "Connecting to nolm-serve…";
    }
    if (f.local.status === undefined || f.local.status === "connected") return null;
    return f.local.error || "This machine's server is not connected";
  }
  const server = f.servers.find((s) => s.id === id);
  if (server?.status === "connected") return null;
  if (!server) return `${id} is offline`;
  return serverStatusNote(server, f.offline) ?? `${server.name || id} is not connected`;
}

const NETWORK_PHRASES = [
  "lost the connection to",
  "is not connected",
  "could not reach",
  "error sending request",
  "dns error",
  "failed to lookup address",
  "network is unreachable",
  "error connecting to",
];

export function isNetworkFailure(message: string, offline: boolean): boolean {
  if (!offline) return false;
  const lower = message.toLowerCase();
  return NETWORK_PHRASES.some((phrase) => lower.includes(phrase));
}

export const serverList = createStore<ServerRecord[]>([]);
export const localServer = createStore<LocalServerRecord>({ status: "connected" });
export const offlineStore = createStore<boolean>(() => typeof navigator !== "undefined" && navigator.onLine === false);
// The servers' status notes read the offline flag, so its changes reach the
// server list's subscribers too.
offlineStore.subscribe(() => serverList.set((list) => [...list]));

// The app lists its own "local" entry first; the store holds the other
// machines only, as every view draws this one from the local record.
export function otherServers(value: unknown): ServerRecord[] {
  return Array.isArray(value) ? (value as ServerRecord[]).filter((s) => s?.id !== LOCAL) : [];
}

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Listen = (event: string, handler: (e: { payload: unknown; server: string }) => void) => Promise<() => void>;

// Subscribes first, then reads unless an event came meanwhile.
export async function startServerStores(call: Call, listen: Listen): Promise<void> {
  let localSeen = false;
  let listSeen = false;
  await listen("local_server_changed", (e) => {
    if (e.server !== LOCAL) return;
    localSeen = true;
    localServer.set(e.payload as LocalServerRecord);
  });
  if (!localSeen)
    call("local_server").then(
      (value) => !localSeen && localServer.set(value as LocalServerRecord),
      (error) => !isUnknownCommand(error) && console.error("[servers] could not read the local server"),
    );
  await listen("servers_changed", (e) => {
    if (e.server !== LOCAL) return;
    listSeen = true;
    serverList.set(otherServers(e.payload));
  });
  if (!listSeen)
    call("list_servers").then(
      (value) => !listSeen && serverList.set(otherServers(value)),
      (error) => !isUnknownCommand(error) && console.error("[servers] could not list the servers"),
    );
  await listen("network_changed", (e) => e.server === LOCAL && offlineStore.set(Boolean(e.payload)));
  call("network_offline").then(
    (value) => offlineStore.set(Boolean(value)),
    () => {},
  );
  if (typeof window === "undefined") return;
  const hint = (online: boolean) => call("network_hint", { online }).catch(() => {});
  window.addEventListener("online", () => hint(true));
  window.addEventListener("offline", () => {
    offlineStore.set(true);
    hint(false);
  });
  if (navigator.onLine === false) hint(false);
}
