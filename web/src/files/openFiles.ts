// The open files of each scope (a session, or "pick:" and a bot id): which
// files, the active one, and each file's last read. Kept for the window,
// and stored per session so they come back after a restart.

export interface DirEntry {
  name: string;
  path: string;
  isDir: boolean;
  ignored: boolean;
}

export type FileBody =
  { kind: "text"; text: string } | { kind: "image"; dataUrl: string } | { kind: "video"; path: string } | { kind: "dir"; entries: DirEntry[] };

export type FileState = { kind: "loading" } | { kind: "ready"; body: FileBody } | { kind: "error"; message: string };

export interface OpenFile {
  path: string;
  line: number | null;
  // Raised each time the file is asked to be shown again.
  reveal: number;
  state: FileState;
}

export interface FilesScope {
  files: OpenFile[];
  active: string | null;
}

export type StoredFiles = Record<string, { paths: string[]; active: string | null }>;

export interface OpenFilesDeps {
  read(path: string): Promise<FileBody>;
  load(): StoredFiles;
  save(stored: StoredFiles): void;
}

const EMPTY: FilesScope = { files: [], active: null };

// Picked-task views of a bot are not kept across restarts.
const kept = (scope: string) => !scope.startsWith("pick:");

function storedShape(value: unknown): StoredFiles {
  const out: StoredFiles = {};
  if (!value || typeof value !== "object") return out;
  for (const [scope, entry] of Object.entries(value as Record<string, unknown>)) {
    if (!entry || typeof entry !== "object") continue;
    const { paths, active } = entry as { paths?: unknown; active?: unknown };
    if (!Array.isArray(paths)) continue;
    const list = paths.filter((p): p is string => typeof p === "string" && p !== "");
    out[scope] = { paths: [...new Set(list)], active: typeof active === "string" && list.includes(active) ? active : null };
  }
  return out;
}

export function createOpenFiles(deps: OpenFilesDeps) {
  const scopes = new Map<string, FilesScope>();
  const restored = new Set<string>();
  // The newest read of each scope and path; a closed file's count is dropped.
  const reads = new Map<string, number>();
  let counter = 0;
  const listeners = new Set<() => void>();

  const emit = () => {
    for (const l of [...listeners]) l();
  };
  const persist = () => {
    const stored = storedShape(deps.load());
    for (const [scope, s] of scopes) {
      if (!kept(scope)) continue;
      if (s.files.length === 0) delete stored[scope];
      else stored[scope] = { paths: s.files.map((f) => f.path), active: s.active };
    }
    deps.save(stored);
  };
  const set = (scope: string, next: FilesScope, store = true) => {
    scopes.set(scope, next);
    if (store && kept(scope)) persist();
    emit();
  };
  const patchFile = (scope: string, path: string, change: (f: OpenFile) => OpenFile) => {
    const s = scopes.get(scope);
    if (!s || !s.files.some((f) => f.path === path)) return;
    set(scope, { ...s, files: s.files.map((f) => (f.path === path ? change(f) : f)) }, false);
  };
  const readKey = (scope: string, path: string) => `${scope}\n${path}`;

  function read(scope: string, path: string): Promise<void> {
    const n = ++counter;
    const key = readKey(scope, path);
    reads.set(key, n);
    return deps.read(path).then(
      (body) => {
        if (reads.get(key) !== n) return;
        patchFile(scope, path, (f) => ({ ...f, state: { kind: "ready", body } }));
      },
      (error: unknown) => {
        if (reads.get(key) !== n) return;
        const message = error instanceof Error ? error.message : String(error);
        patchFile(scope, path, (f) => ({ ...f, state: { kind: "error", message } }));
      },
    );
  }

  function get(scope: string): FilesScope {
    return scopes.get(scope) ?? EMPTY;
  }

  // Appends a file (read at once); an open one only changes as `open` says.
  function add(scope: string, path: string, activate: boolean, line: number | null = null) {
    const s = get(scope);
    const at = s.files.findIndex((f) => f.path === path);
    if (at >= 0) {
      const files = [...s.files];
      if (activate) files[at] = { ...files[at], line, reveal: files[at].reveal + 1 };
      set(scope, { files, active: activate ? path : s.active });
      return;
    }
    const file: OpenFile = { path, line, reveal: 0, state: { kind: "loading" } };
    set(scope, { files: [...s.files, file], active: activate || !s.active ? path : s.active });
    void read(scope, path);
  }

  return {
    get,
    subscribe(fn: () => void): () => void {
      listeners.add(fn);
      return () => {
        listeners.delete(fn);
      };
    },
    // Open (scope, path, line): an open file moves to the line once more.
    open(scope: string, path: string, line: number | null = null) {
      add(scope, path, true, line);
    },
    add(scope: string, path: string) {
      add(scope, path, false);
    },
    activate(scope: string, path: string) {
      const s = get(scope);
      if (s.active === path || !s.files.some((f) => f.path === path)) return;
      set(scope, { ...s, active: path });
    },
    // The active file gives way to its left neighbour, else its right one.
    close(scope: string, path: string) {
      const s = get(scope);
      const at = s.files.findIndex((f) => f.path === path);
      if (at < 0) return;
      reads.delete(readKey(scope, path));
      const files = s.files.filter((f) => f.path !== path);
      const active = s.active === path ? ((files[at - 1] ?? files[at])?.path ?? null) : s.active;
      set(scope, { files, active });
    },
    refresh(scope: string) {
      for (const f of get(scope).files) void read(scope, f.path);
    },
    // A changed file is read again wherever it is open.
    changed(path: string) {
      for (const [scope, s] of scopes) if (s.files.some((f) => f.path === path)) void read(scope, path);
    },
    // The stored files of a scope, read once per window.
    restore(scope: string): boolean {
      if (restored.has(scope) || !kept(scope)) return false;
      restored.add(scope);
      const entry = storedShape(deps.load())[scope];
      if (!entry || entry.paths.length === 0) return false;
      const s = get(scope);
      const known = new Set(s.files.map((f) => f.path));
      const files = [...s.files];
      for (const path of entry.paths) if (!known.has(path)) files.push({ path, line: null, reveal: 0, state: { kind: "loading" } });
      set(scope, { files, active: s.active ?? entry.active ?? files[0]?.path ?? null }, false);
      for (const path of entry.paths) if (!known.has(path)) void read(scope, path);
      return true;
    },
    // A deleted session takes its scopes (and its bot's picked views) along.
    drop(scopeIds: string[]) {
      for (const scope of scopeIds) {
        const s = scopes.get(scope);
        for (const f of s?.files ?? []) reads.delete(readKey(scope, f.path));
        scopes.delete(scope);
      }
      const stored = storedShape(deps.load());
      for (const scope of scopeIds) delete stored[scope];
      deps.save(stored);
      emit();
    },
  };
}

export type OpenFiles = ReturnType<typeof createOpenFiles>;

// A Markdown file by its name, exactly as written.
export const isMarkdownName = (path: string) => path.endsWith(".md") || path.endsWith(".markdown");

// The open file `by` steps from the active one, round the list, passing
// over files shown as their own tabs; null when there is none to go to.
export function steppedFile(files: readonly OpenFile[], active: string | null, by: 1 | -1, ownTab: (path: string) => boolean): string | null {
  const at = files.findIndex((f) => f.path === active);
  for (let n = 1; n < files.length; n++) {
    const next = files[(((at + by * n) % files.length) + files.length) % files.length];
    if (next.path !== active && !ownTab(next.path)) return next.path;
  }
  return null;
}
