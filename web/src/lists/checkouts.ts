// Where a task on a repository runs: its projects on machines that answer,
// a new clone on a connected machine without one, or a folder to attach; and
// making the chosen one ready (clone or attach) before the start.
import { call, errorText, listen, LOCAL, pathOf, qualify, serverOf } from "../bridge";
import type { Project } from "../store/types";
import { remoteIsRepo } from "../pulls/view";

export interface CheckoutChoice {
  kind: "project" | "clone" | "attach";
  // Machine-qualified folder (for a clone, where it will be).
  path: string;
  machine: string;
  slug: string;
}

// One choice among the others (a clone's folder is the same on every machine).
export function choiceKey(c: CheckoutChoice): string {
  return `${c.machine}\n${c.path}`;
}

export function cloneFolder(slug: string): string {
  return `~/nolm/${slug.split("/").pop() ?? slug}`;
}

export function choiceLabel(c: CheckoutChoice, machineName: (id: string) => string): string {
  const where = c.machine === LOCAL ? "" : ` · ${machineName(c.machine)}`;
  if (c.kind === "clone") return `New clone at ${cloneFolder(c.slug)}${where}`;
  if (c.kind === "attach") return `Attach ${pathOf(c.path)}${where}`;
  return `${pathOf(c.path)}${where}`;
}

// `key` is the row's project path, or "github:{slug}".
export function checkoutChoices(
  slug: string,
  projects: readonly Project[],
  machines: readonly string[],
  key: string | null,
): { choices: CheckoutChoice[]; initial: CheckoutChoice | null } {
  const up = new Set([LOCAL, ...machines]);
  const choices: CheckoutChoice[] = projects
    .filter((p) => up.has(serverOf(p.path)) && remoteIsRepo(p.remote, slug))
    .map((p) => ({ kind: "project", path: p.path, machine: serverOf(p.path), slug }));
  for (const m of up) if (!choices.some((c) => c.machine === m)) choices.push({ kind: "clone", path: cloneFolder(slug), machine: m, slug });
  let initial: CheckoutChoice | null = choices.find((c) => c.kind === "project" && c.path === key) ?? choices.find((c) => c.kind === "project") ?? null;
  if (!initial && (!key || key.startsWith("github:"))) initial = choices.find((c) => c.kind === "clone") ?? null;
  if (!initial && key && !key.startsWith("github:")) {
    initial = { kind: "attach", path: key, machine: serverOf(key), slug };
    choices.unshift(initial);
  }
  return { choices, initial };
}

export interface ReadyDeps {
  projectsOf: (machine: string) => readonly Project[];
  setProjects: (machine: string, list: Project[]) => void;
  onProgress: (line: string) => void;
}

// The checkout's folder once it exists and is a project.
export async function readyCheckout(c: CheckoutChoice, deps: ReadyDeps): Promise<string> {
  if (c.kind === "project") return c.path;
  if (c.kind === "attach") {
    let list: Project[];
    try {
      list = await call<Project[]>("add_project", { path: pathOf(c.path) }, c.machine);
    } catch (e) {
      throw new Error(`Could not attach ${pathOf(c.path)}: ${errorText(e)}`);
    }
    deps.setProjects(c.machine, Array.isArray(list) ? list : []);
    const found = (Array.isArray(list) ? list : []).find((p) => p.path === pathOf(c.path) || p.path === c.path);
    if (!found) throw new Error("The checkout was made but is not in the project list.");
    return qualify(found.path, c.machine);
  }
  const before = new Set(deps.projectsOf(c.machine).map((p) => pathOf(p.path)));
  let stop: (() => void) | null = null;
  let done = false;
  void listen<{ slug?: string; line?: string }>("clone_progress", (e) => {
    if (e.server !== c.machine || e.payload?.slug !== c.slug || typeof e.payload.line !== "string") return;
    deps.onProgress(e.payload.line);
  }).then((off) => (done ? off() : (stop = off)));
  let list: Project[];
  try {
    list = await call<Project[]>("clone_github_repo", { slug: c.slug }, c.machine);
  } catch (e) {
    throw new Error(`Could not clone ${c.slug} into ~/nolm: ${errorText(e)}`);
  } finally {
    done = true;
    (stop as (() => void) | null)?.();
  }
  const all = Array.isArray(list) ? list : [];
  deps.setProjects(c.machine, all);
  // A fresh clone's remote may not be known yet: any new project will do.
  const fresh = all.filter((p) => !before.has(pathOf(p.path)));
  const found = fresh.find((p) => remoteIsRepo(p.remote, c.slug)) ?? fresh[0];
  if (!found) throw new Error("The checkout was made but is not in the project list.");
  return qualify(found.path, c.machine);
}
