// The client side of cloud machines: the cloud state, a project's GitHub
// slug, starting a fresh machine for a new task and cloning onto it, and the
// window's one cloud start step and send failure.
import { errorText, isUnknownCommand } from "../bridge/errors";
import { LOCAL } from "../bridge/paths";
import { serverList } from "../bridge/servers";
import { createStore, type Store } from "../prefs/store";

export interface CloudInfo {
  on: boolean;
  keyed: boolean;
  error?: string | null;
}

type Call = <T = unknown>(cmd: string, args?: Record<string, unknown>, server?: string) => Promise<T>;
type Listen = (event: string, handler: (e: { payload: unknown; server: string }) => void) => Promise<() => void>;

export function readCloudInfo(value: unknown): CloudInfo {
  const v = (value ?? {}) as Record<string, unknown>;
  return { on: Boolean(v.on), keyed: Boolean(v.keyed), error: typeof v.error === "string" ? v.error : null };
}

export function cloudUsable(info: CloudInfo | null): boolean {
  return Boolean(info?.on && info.keyed);
}

// One store for the window, started by its first subscriber: it listens
// first and reads unless an event came meanwhile; a change of the server
// list also tells its subscribers.
export function createCloudStore(call: Call, listen: Listen) {
  const value = createStore<CloudInfo | null>(null);
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    let seen = false;
    void listen("cloud_changed", (e) => {
      if (e.server !== LOCAL) return;
      seen = true;
      value.set(readCloudInfo(e.payload));
    }).then(() => {
      if (seen) return;
      call("cloud_info", {}, LOCAL).then(
        (v) => !seen && value.set(readCloudInfo(v)),
        (err) => !isUnknownCommand(err) && console.warn(`[cloud] ${errorText(err)}`),
      );
    });
  };
  return {
    get: value.get,
    subscribe(listener: () => void): () => void {
      start();
      const a = value.subscribe(listener);
      const b = serverList.subscribe(listener);
      return () => {
        a();
        b();
      };
    },
  };
}

const GITHUB = "github.com";

// "owner/repo" of a remote that is GitHub's host name followed by exactly two
// more path segments, as projects carry their remote ("github.com/acme/app").
export function githubSlug(remote: string | null | undefined): string | null {
  if (!remote) return null;
  const parts = remote.split("/");
  if (parts.length !== 3 || parts[0] !== GITHUB || !parts[1] || !parts[2]) return null;
  return `${parts[1]}/${parts[2]}`;
}

export type CloudStep = null | "starting" | "cloning";

export interface SendFailure {
  sessionId: string | null;
  message: string;
}

export const cloudStep: Store<CloudStep> = createStore<CloudStep>(null);
export const sendFailure: Store<SendFailure | null> = createStore<SendFailure | null>(null);

export interface CloudProject {
  path: string;
  remote?: string | null;
}

export interface CloudStart {
  server: string;
  path: string;
  projects: CloudProject[];
}

export class CloudStartError extends Error {}

export async function startOnCloud(call: Call, remote: string | null | undefined, onStep: (step: CloudStep) => void): Promise<CloudStart> {
  const slug = githubSlug(remote);
  if (!slug) throw new CloudStartError("Cloud runs projects with a GitHub remote.");
  onStep("starting");
  let id: string;
  try {
    id = String(await call<string>("start_cloud_machine", {}, LOCAL));
  } catch (err) {
    throw new CloudStartError(`Couldn't start a cloud machine: ${errorText(err)}`);
  }
  onStep("cloning");
  try {
    const listed = await call<unknown>("clone_github_repo", { slug }, id);
    const projects = (Array.isArray(listed) ? listed : []).filter((p): p is CloudProject => Boolean(p) && typeof (p as CloudProject).path === "string");
    const name = slug.split("/")[1];
    const project = projects.find((p) => p.remote === remote) ?? projects.find((p) => p.path.endsWith(`/${name}`));
    if (!project) throw new Error("the machine didn't list it afterwards");
    return { server: id, path: project.path, projects };
  } catch (err) {
    await call("drop_cloud_machine", { id }, LOCAL).catch(() => {});
    throw new CloudStartError(`Couldn't clone ${slug} onto its cloud machine: ${errorText(err)}`);
  }
}
