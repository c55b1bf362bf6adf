// Open Markdown documents per scope (a session's docs panel, "files\n{id}"
// for its files view, "library\n{id}" for a bot's library): the text last
// read or saved, the draft being edited, and whether the file changed on
// disk under the draft. Scopes live for the window only.

export type DocBody =
  | { kind: "loading" }
  | { kind: "error"; message: string }
  | { kind: "ready"; base: string; draft: string; stale: boolean; saving: boolean; saveError: string | null };

export interface Doc {
  path: string;
  mode: "view" | "edit";
  body: DocBody;
}

export interface DocScope {
  docs: Doc[];
  active: string | null;
}

export interface DocDeps {
  read(path: string): Promise<string>;
  // "stale" when the file no longer equals `expect`.
  save(path: string, text: string, expect: string | null): Promise<string>;
}

export const unsaved = (doc: Doc | undefined): boolean => doc?.body.kind === "ready" && doc.body.draft !== doc.body.base;

const EMPTY: DocScope = { docs: [], active: null };
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A read's text applied to a document: equal to the base clears the stale
// mark; with no edits (or edits that already match it) it becomes the base;
// other edits stay and the document is stale.
export function applyRead(body: DocBody, text: string): DocBody {
  if (body.kind !== "ready") return { kind: "ready", base: text, draft: text, stale: false, saving: false, saveError: null };
  if (text === body.base) return { ...body, stale: false, saveError: null };
  if (body.draft === body.base || body.draft === text) return { ...body, base: text, draft: text, stale: false, saveError: null };
  return { ...body, stale: true, saveError: null };
}

export function createDocStore(deps: DocDeps) {
  const scopes = new Map<string, DocScope>();
  const reads = new Map<string, number>();
  const saves = new Map<string, number>();
  let counter = 0;
  const listeners = new Set<() => void>();
  const key = (scope: string, path: string) => `${scope}\n\n${path}`;

  const emit = () => {
    for (const l of [...listeners]) l();
  };
  const get = (scope: string) => scopes.get(scope) ?? EMPTY;
  const find = (scope: string, path: string) => get(scope).docs.find((d) => d.path === path);
  const patch = (scope: string, path: string, change: (d: Doc) => Doc) => {
    const s = scopes.get(scope);
    if (!s || !s.docs.some((d) => d.path === path)) return;
    scopes.set(scope, { ...s, docs: s.docs.map((d) => (d.path === path ? change(d) : d)) });
    emit();
  };
  const patchBody = (scope: string, path: string, change: (b: DocBody) => DocBody) => patch(scope, path, (d) => ({ ...d, body: change(d.body) }));

  function read(scope: string, path: string, then: (b: DocBody, text: string) => DocBody = applyRead): Promise<void> {
    const n = ++counter;
    reads.set(key(scope, path), n);
    return deps.read(path).then(
      (text) => {
        if (reads.get(key(scope, path)) !== n) return;
        patchBody(scope, path, (b) => then(b, text));
      },
      (e: unknown) => {
        if (reads.get(key(scope, path)) !== n) return;
        patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, saveError: message(e) } : { kind: "error", message: message(e) }));
      },
    );
  }

  // Loading and saving documents are not read again.
  function reload(scope: string, path: string): Promise<void> {
    const doc = find(scope, path);
    if (!doc || doc.body.kind === "loading" || (doc.body.kind === "ready" && doc.body.saving)) return Promise.resolve();
    return read(scope, path);
  }

  function add(scope: string, path: string, activate: boolean, text?: string) {
    const s = get(scope);
    if (s.docs.some((d) => d.path === path)) {
      if (activate && s.active !== path) {
        scopes.set(scope, { ...s, active: path });
        emit();
      }
      return;
    }
    const body: DocBody = text === undefined ? { kind: "loading" } : applyRead({ kind: "loading" }, text);
    scopes.set(scope, { docs: [...s.docs, { path, mode: "view", body }], active: activate || !s.active ? path : s.active });
    emit();
    if (text === undefined) void read(scope, path);
  }

  return {
    get,
    find,
    subscribe(fn: () => void): () => void {
      listeners.add(fn);
      return () => {
        listeners.delete(fn);
      };
    },
    open(scope: string, path: string) {
      add(scope, path, true);
    },
    // Added beside the others, the active one staying.
    add(scope: string, path: string) {
      add(scope, path, false);
    },
    activate(scope: string, path: string) {
      const s = get(scope);
      if (s.active === path || !s.docs.some((d) => d.path === path)) return;
      scopes.set(scope, { ...s, active: path });
      emit();
    },
    // The right neighbour takes over, else the left one.
    close(scope: string, path: string) {
      const s = get(scope);
      const at = s.docs.findIndex((d) => d.path === path);
      if (at < 0) return;
      reads.delete(key(scope, path));
      saves.delete(key(scope, path));
      const docs = s.docs.filter((d) => d.path !== path);
      const active = s.active === path ? ((docs[at] ?? docs[at - 1])?.path ?? null) : s.active;
      scopes.set(scope, { docs, active });
      emit();
    },
    setMode(scope: string, path: string, mode: Doc["mode"]) {
      patch(scope, path, (d) => (d.mode === mode ? d : { ...d, mode }));
    },
    setDraft(scope: string, path: string, draft: string) {
      patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, draft } : b));
    },
    reload,
    // A changed file is read again in every scope that has it.
    changed(path: string) {
      for (const [scope, s] of scopes) if (s.docs.some((d) => d.path === path)) void reload(scope, path);
    },
    // The text the files view read, so the document need not read it again.
    feed(scope: string, path: string, text: string) {
      if (!find(scope, path)) return add(scope, path, true, text);
      const doc = find(scope, path)!;
      if (doc.body.kind === "ready" && doc.body.saving) return;
      reads.delete(key(scope, path));
      patchBody(scope, path, (b) => applyRead(b, text));
    },
    discard(scope: string, path: string): Promise<void> {
      return read(scope, path, (_, text) => ({ kind: "ready", base: text, draft: text, stale: false, saving: false, saveError: null }));
    },
    // "stale" without sending when the file changed under the draft and the
    // save is not forced; the forced save overwrites whatever is on disk.
    async save(scope: string, path: string, force = false): Promise<"saved" | "stale" | "failed" | "skipped"> {
      const doc = find(scope, path);
      if (!doc || doc.body.kind !== "ready" || doc.body.saving) return "skipped";
      if (doc.body.stale && !force) return "stale";
      const text = doc.body.draft;
      const expect = force ? null : doc.body.base;
      const n = ++counter;
      saves.set(key(scope, path), n);
      // A document closed (and maybe opened again) while it saved keeps
      // nothing of that save.
      const gone = () => saves.get(key(scope, path)) !== n;
      patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, saving: true, saveError: null } : b));
      try {
        const answer = await deps.save(path, text, expect);
        if (gone()) return answer === "stale" ? "stale" : "saved";
        if (answer === "stale") {
          patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, saving: false, stale: true } : b));
          return "stale";
        }
        patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, saving: false, base: text, stale: false, saveError: null } : b));
        return "saved";
      } catch (e) {
        if (gone()) return "failed";
        patchBody(scope, path, (b) => (b.kind === "ready" ? { ...b, saving: false, saveError: message(e) } : b));
        return "failed";
      }
    },
    // Scopes of a deleted session.
    drop(scopeIds: string[]) {
      for (const scope of scopeIds) {
        for (const d of get(scope).docs) {
          reads.delete(key(scope, d.path));
          saves.delete(key(scope, d.path));
        }
        scopes.delete(scope);
      }
      emit();
    },
  };
}

export type DocStore = ReturnType<typeof createDocStore>;
