// One repository's checkouts on several machines: the project picker lists
// the repository once, the server picker chooses the machine, and "&" offers
// the repository's tasks that the chosen machine can reach.
import { LOCAL, serverOf } from "../bridge/paths";
import type { Project, SessionIndexItem } from "../store/types";

// "git@github.com:Owner/App.git" and "https://github.com/owner/app/" are one
// repository; a project without a remote is a repository of its own.
export function remoteKey(remote: string | null | undefined): string | null {
  let r = (remote ?? "").trim();
  if (!r) return null;
  r = r.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/^[^@/]*@/, "");
  const scp = /^([^/:]+):(?!\d+\/)(.*)$/.exec(r);
  if (scp) r = `${scp[1]}/${scp[2]}`;
  r = r
    .replace(/\/+$/, "")
    .replace(/\.git$/i, "")
    .replace(/\/+$/, "");
  return r.toLowerCase();
}

export interface Repository {
  key: string;
  // In the project list's order, at most one per machine.
  checkouts: Project[];
}

// A second checkout of one remote on the same machine stays its own entry,
// so that no folder drops out of the picker.
export function repositories(projects: readonly Project[]): Repository[] {
  const out: Repository[] = [];
  const byKey = new Map<string, Repository>();
  for (const p of projects) {
    const key = remoteKey(p.remote);
    const group = key === null ? undefined : byKey.get(key);
    if (group && !group.checkouts.some((c) => serverOf(c.path) === serverOf(p.path))) {
      group.checkouts.push(p);
      continue;
    }
    const made: Repository = { key: group || key === null ? `path:${p.path}` : key, checkouts: [p] };
    if (key !== null && !group) byKey.set(key, made);
    out.push(made);
  }
  return out;
}

export function repositoryOf(path: string | null | undefined, repos: readonly Repository[]): Repository | null {
  if (!path) return null;
  return repos.find((r) => r.checkouts.some((c) => c.path === path)) ?? null;
}

// The checkout a pick of the repository opens: on the machine in use, else
// this machine, else the first reachable one, else the first.
export function checkoutFor(repo: Repository, machine: string | null, reachable: (server: string) => boolean): Project {
  const on = (m: string) => repo.checkouts.find((c) => serverOf(c.path) === m && reachable(m));
  return (machine !== null ? on(machine) : undefined) ?? on(LOCAL) ?? repo.checkouts.find((c) => reachable(serverOf(c.path))) ?? repo.checkouts[0];
}

// The next reachable machine's checkout after the current one, or null.
export function nextCheckout(repo: Repository, currentPath: string, reachable: (server: string) => boolean): Project | null {
  const at = repo.checkouts.findIndex((c) => c.path === currentPath);
  for (let step = 1; step < repo.checkouts.length; step++) {
    const c = repo.checkouts[(at + step) % repo.checkouts.length];
    if (reachable(serverOf(c.path))) return c;
  }
  return null;
}

// The repository's other tasks for a composer on `target`: its own tasks,
// and another machine's when `target` reaches them (this machine reaches
// every one).
export function otherTasks(
  items: readonly SessionIndexItem[],
  input: {
    sessionId: string | null;
    paths: readonly string[];
    target: string;
    serverOf: (sessionId: string) => string;
    reaches: (sessionId: string) => boolean;
  },
): SessionIndexItem[] {
  const paths = new Set(input.paths);
  return items.filter((i) => {
    if (i.sessionId === input.sessionId || i.hidden || !i.projectPath || !paths.has(i.projectPath)) return false;
    return input.target === LOCAL || input.serverOf(i.sessionId) === input.target || input.reaches(i.sessionId);
  });
}
