// The task lists: each machine's index items of the current view, its
// projects, the flag changes held for machines that are away, and the view
// and search the list shows. Readers get read-only views; the session store
// changes them and tells.

import { Concern } from "./concern";
import { LOCAL, type HeldEntry, type Project, type SessionIndexItem } from "./types";

export type View = "active" | "settled";

export class ListStore extends Concern {
  private viewNow: View = "active";
  private queryNow = "";
  private byMachine = new Map<string, SessionIndexItem[]>();
  private projectsOf = new Map<string, Project[]>();
  private heldNow: readonly HeldEntry[] = [];
  private machineOf = new Map<string, string>();
  private allProjectsCache: Project[] | null = null;
  // Item changes counted, so a list read keeps what changed while it ran.
  private touches = 0;
  private touchedAt = new Map<string, number>();
  // Sessions an event changed before any list held them: a list read on its
  // way may predate the change, so it is kept and read once more.
  private editedUnlisted = new Set<string>();

  get view(): View {
    return this.viewNow;
  }

  get query(): string {
    return this.queryNow;
  }

  // Per machine, the current view.
  get items(): ReadonlyMap<string, readonly SessionIndexItem[]> {
    return this.byMachine;
  }

  get projects(): ReadonlyMap<string, readonly Project[]> {
    return this.projectsOf;
  }

  get held(): readonly HeldEntry[] {
    return this.heldNow;
  }

  // The machine whose list holds the project, this machine's first.
  projectServer(path: string): string {
    if (this.projectsOf.get(LOCAL)?.some((p) => p.path === path)) return LOCAL;
    for (const [server, list] of this.projectsOf) if (list.some((p) => p.path === path)) return server;
    return LOCAL;
  }

  serverOf(sessionId: string): string {
    return this.machineOf.get(sessionId) ?? LOCAL;
  }

  listed(sessionId: string): SessionIndexItem | undefined {
    for (const list of this.byMachine.values()) {
      const hit = list.find((i) => i.sessionId === sessionId);
      if (hit) return hit;
    }
    return undefined;
  }

  // This machine's first, whichever machine answered first: of two
  // checkouts selected alike, the new task takes this machine's.
  allProjects(): Project[] {
    if (this.allProjectsCache) return this.allProjectsCache;
    const out: Project[] = [...(this.projectsOf.get(LOCAL) ?? [])];
    for (const [server, list] of this.projectsOf) if (server !== LOCAL) out.push(...list);
    this.allProjectsCache = out;
    return out;
  }

  // The union over the machines switched on, held flag changes laid over it.
  union(machines: readonly string[]): SessionIndexItem[] {
    const on = new Set([LOCAL, ...machines]);
    const held = new Map(this.heldNow.map((h) => [h.sessionId, h]));
    const out: SessionIndexItem[] = [];
    for (const [server, list] of this.byMachine) {
      if (!on.has(server)) continue;
      for (const item of list) out.push(overlay(item, held.get(item.sessionId)));
    }
    return out;
  }

  // ---- changes, by the session store ----------------------------------------

  setView(view: View) {
    this.viewNow = view;
    this.byMachine = new Map();
    this.touch();
  }

  // The machines switched on changed: the union is another.
  machinesChanged() {
    this.touch();
  }

  setQuery(q: string) {
    this.queryNow = q;
    this.touch();
  }

  setHeld(held: readonly HeldEntry[]) {
    this.heldNow = held;
    this.touch();
  }

  dropHeld(sessionId: string) {
    if (!this.heldNow.some((h) => h.sessionId === sessionId)) return;
    this.heldNow = this.heldNow.filter((h) => h.sessionId !== sessionId);
    this.touch();
  }

  setProjects(server: string, projects: Project[]) {
    this.projectsOf.set(server, projects);
    this.allProjectsCache = null;
    this.touch();
  }

  // The mark to compare `changedSince` against, taken before a read.
  mark(): number {
    return this.touches;
  }

  changedSince(sessionId: string, mark: number): boolean {
    return (this.touchedAt.get(sessionId) ?? 0) > mark;
  }

  editedWhileUnlisted(sessionId: string): boolean {
    return this.editedUnlisted.has(sessionId);
  }

  // A machine's list as a read answered it (`read`), merged by the caller
  // with what changed meanwhile (`items`).
  setListed(server: string, items: SessionIndexItem[], read: readonly SessionIndexItem[]) {
    for (const i of read) this.editedUnlisted.delete(i.sessionId);
    this.place(server, items);
    this.byMachine.set(server, items);
    this.touch();
  }

  // Items known from a cache under those already listed.
  seed(server: string, cached: readonly SessionIndexItem[]) {
    const current = this.byMachine.get(server) ?? [];
    const fresh = cached.filter((c) => !current.some((i) => i.sessionId === c.sessionId));
    this.place(server, fresh);
    this.byMachine.set(server, [...current, ...fresh]);
    this.touch();
  }

  put(server: string, item: SessionIndexItem) {
    this.touchedAt.set(item.sessionId, ++this.touches);
    this.machineOf.set(item.sessionId, server);
    const current = this.byMachine.get(server) ?? [];
    const at = current.findIndex((i) => i.sessionId === item.sessionId);
    const next = [...current];
    if (at >= 0) next[at] = item;
    else next.unshift(item);
    this.byMachine.set(server, next);
    this.touch();
  }

  drop(sessionId: string) {
    this.touchedAt.set(sessionId, ++this.touches);
    this.editedUnlisted.delete(sessionId);
    for (const [server, list] of this.byMachine) {
      if (list.some((i) => i.sessionId === sessionId)) {
        this.byMachine.set(
          server,
          list.filter((i) => i.sessionId !== sessionId),
        );
      }
    }
    this.touch();
  }

  // False when no list holds the session.
  edit(sessionId: string, edit: (i: SessionIndexItem) => SessionIndexItem): boolean {
    this.touchedAt.set(sessionId, ++this.touches);
    let listed = false;
    for (const [server, list] of this.byMachine) {
      const at = list.findIndex((i) => i.sessionId === sessionId);
      if (at >= 0) {
        listed = true;
        const next = [...list];
        next[at] = edit(list[at]);
        this.byMachine.set(server, next);
      }
    }
    if (!listed) this.editedUnlisted.add(sessionId);
    this.touch();
    return listed;
  }

  private place(server: string, items: readonly SessionIndexItem[]) {
    for (const item of items) this.machineOf.set(item.sessionId, server);
  }
}

function overlay(item: SessionIndexItem, held: HeldEntry | undefined): SessionIndexItem {
  if (!held) return item;
  const next = { ...item };
  if (typeof held.aside === "boolean") next.aside = held.aside;
  if (typeof held.pinned === "boolean") next.pinned = held.pinned;
  if (typeof held.archived === "boolean") next.archived = held.archived;
  if (held.aside === false && held.at && Date.parse(held.at) > Date.parse(item.modified)) {
    next.modified = held.at;
  }
  return next;
}

// What readers may use: no change goes through it.
export type ListReads = Pick<
  ListStore,
  "subscribe" | "revision" | "view" | "query" | "items" | "projects" | "held" | "serverOf" | "projectServer" | "listed" | "allProjects" | "union"
>;
