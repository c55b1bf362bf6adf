// The data hooks of the changes views: change sets, file versions and
// commit pages, read through the shared caches.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../bridge";
import {
  appendPage,
  CHANGE_SETS_KEPT,
  changeKey,
  changeSets,
  fileVersions,
  LimitedCache,
  PAGE_SIZE,
  refreshDelay,
  refreshedList,
  SETTLE_MS,
  versionsKey,
  type ChangeSet,
  type Commit,
  type FileVersions,
} from "./changes";

// A fixed change set never changes, so views asking at once share one read.
const reading = new Map<string, Promise<ChangeSet>>();
function readChanges(key: string, args: { cwd: string; baseline: string; head: string | null }): Promise<ChangeSet> {
  if (!args.head) return call<ChangeSet>("changes_since", args);
  let p = reading.get(key);
  if (!p) {
    p = call<ChangeSet>("changes_since", args).finally(() => reading.delete(key));
    reading.set(key, p);
  }
  return p;
}

// The revision each live set was last read at, shared like the sets: a view
// opened again after the revision moved reads its cached set again.
const readAt = new LimitedCache<string>(CHANGE_SETS_KEPT);

export interface ChangesState {
  changes: ChangeSet | null;
  error: string | null;
}

// The files changed from `baseline` to `head` (the working tree when null).
// A live set is read again after each new revision, held back while busy.
export function useChanges(folder: string, baseline: string | null, head: string | null, revision: string, enabled: boolean, busy: boolean): ChangesState {
  const key = folder && baseline ? changeKey(folder, baseline, head) : null;
  const startOf = (): ChangeSet | null => {
    if (!key || !baseline) return null;
    return changeSets.get(key) ?? (head ? changeSets.get(changeKey(folder, baseline, null)) : undefined) ?? null;
  };
  const [state, setState] = useState<ChangesState & { key: string | null }>(() => ({ key, changes: startOf(), error: null }));
  const latest = useRef(0);
  const lastStart = useRef<number | null>(null);
  const seenRevision = useRef<string | null>(null);

  let shown = state;
  if (state.key !== key) {
    const start = startOf() ?? (state.changes && state.changes.base === baseline ? state.changes : null);
    shown = { key, changes: start, error: null };
    setState(shown);
  }

  const fetchNow = useCallback(
    (at: string) => {
      if (!key || !baseline) return;
      seenRevision.current = at;
      if (!head) readAt.set(key, at);
      const id = ++latest.current;
      lastStart.current = Date.now();
      readChanges(key, { cwd: folder, baseline, head }).then(
        (answer) => {
          changeSets.set(key, answer);
          if (id !== latest.current) return;
          setState((s) => {
            if (s.key !== key) return s;
            const same = s.changes && s.changes.base === answer.base && s.changes.head === answer.head;
            return { key, changes: same ? s.changes : answer, error: null };
          });
        },
        (e: unknown) => {
          if (id !== latest.current) return;
          setState((s) => (s.key === key ? { ...s, error: errorText(e) } : s));
        },
      );
    },
    [key, folder, baseline, head],
  );

  // A key starts from the revision its cached set was read at; only a read
  // marks a revision as seen, so one that came while disabled, or while no
  // view showed the set, is read when it shows.
  useEffect(() => {
    seenRevision.current = (key && readAt.get(key)) ?? revision;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the revision is read through the ref: a new one is the next effect's
  }, [key]);

  useEffect(() => {
    if (enabled && key && !changeSets.has(key)) fetchNow(revision);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- as above
  }, [key, enabled, fetchNow]);

  useEffect(() => {
    if (!enabled || !key || head) return;
    if (seenRevision.current === revision) return;
    const timer = setTimeout(() => fetchNow(revision), refreshDelay(Date.now(), lastStart.current, busy));
    return () => clearTimeout(timer);
  }, [key, head, revision, enabled, busy, fetchNow]);

  return { changes: shown.changes, error: shown.error };
}

export interface VersionsState {
  versions: FileVersions | null;
  error: string | null;
}

// One file's two texts, read on demand and cached.
export function useFileVersions(
  cwd: string,
  base: string | null,
  head: string | null,
  path: string | null,
  oldPath: string | null,
  enabled: boolean,
): VersionsState {
  const key = base && head && path ? versionsKey(base, head, path) : null;
  const [state, setState] = useState<VersionsState & { key: string | null }>({ key: null, versions: null, error: null });
  useEffect(() => {
    if (!key || !enabled) return;
    const cached = fileVersions.get(key);
    if (cached) return setState({ key, versions: cached, error: null });
    let live = true;
    setState({ key, versions: null, error: null });
    call<FileVersions>("file_change", { cwd, base, head, path, oldPath }).then(
      (v) => {
        fileVersions.set(key, v);
        if (live) setState({ key, versions: v, error: null });
      },
      (e: unknown) => live && setState({ key, versions: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [key, enabled, cwd, base, head, path, oldPath]);
  if (state.key !== key) return { versions: key ? (fileVersions.get(key) ?? null) : null, error: null };
  return state;
}

export interface CommitPages {
  commits: Commit[] | null;
  error: string | null;
  more: boolean;
  loadingMore: boolean;
  loadMore: () => void;
}

// A commit log read a page at a time: the first page when the view becomes
// active, again shortly after each new revision while active (a view shown
// again reads only when the revision moved on meanwhile).
export function useCommitPages(command: "log_branch_commits" | "log_commits", cwd: string, active: boolean, revision: string): CommitPages {
  const [state, setState] = useState<{ cwd: string; commits: Commit[] | null; error: string | null; more: boolean; loadingMore: boolean }>({
    cwd,
    commits: null,
    error: null,
    more: false,
    loadingMore: false,
  });
  const latest = useRef(0);
  const read = useRef(false);
  // The revision whose read last settled: showing the view again reads
  // only when the revision moved on since.
  const readFor = useRef<string | null>(null);
  const moreRunning = useRef(false);
  if (state.cwd !== cwd) {
    read.current = false;
    readFor.current = null;
    setState({ cwd, commits: null, error: null, more: false, loadingMore: false });
  }

  const first = useCallback(
    (rev: string) => {
      if (!cwd) return;
      const id = ++latest.current;
      call<Commit[]>(command, { cwd, limit: PAGE_SIZE, skip: 0 }).then(
        (page) => {
          if (id !== latest.current) return;
          readFor.current = rev;
          setState((s) => {
            if (s.cwd !== cwd) return s;
            const commits = refreshedList(s.commits ?? [], page);
            return { ...s, commits, error: null, more: commits === page ? page.length === PAGE_SIZE : s.more };
          });
        },
        (e: unknown) => {
          if (id !== latest.current) return;
          // A failed read is read again when the view shows again.
          setState((s) => (s.cwd === cwd ? { ...s, commits: s.commits ?? [], error: errorText(e) } : s));
        },
      );
    },
    [command, cwd],
  );

  useEffect(() => {
    if (!active) return;
    if (!read.current) {
      read.current = true;
      first(revision);
      return;
    }
    if (readFor.current === revision) return;
    const timer = setTimeout(() => first(revision), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [active, revision, first]);

  const loadMore = useCallback(() => {
    if (moreRunning.current || !state.commits) return;
    moreRunning.current = true;
    const skip = state.commits.length;
    setState((s) => ({ ...s, loadingMore: true }));
    call<Commit[]>(command, { cwd, limit: PAGE_SIZE, skip }).then(
      (page) => {
        moreRunning.current = false;
        setState((s) =>
          s.cwd === cwd ? { ...s, commits: appendPage(s.commits ?? [], page), more: page.length === PAGE_SIZE, loadingMore: false, error: null } : s,
        );
      },
      (e: unknown) => {
        moreRunning.current = false;
        setState((s) => (s.cwd === cwd ? { ...s, loadingMore: false, error: errorText(e) } : s));
      },
    );
  }, [command, cwd, state.commits]);

  return { commits: state.commits, error: state.error, more: state.more, loadingMore: state.loadingMore, loadMore };
}

// Whether the folder's HEAD has a tree: read when the view first shows, and
// shortly after each later write while it shows (a view shown again reads
// only when a write came meanwhile). A failed read is no tree.
export function useHeadTree(cwd: string, active: boolean, writeRevision: string): { tree: string | null; known: boolean } {
  const [state, setState] = useState<{ cwd: string; tree: string | null; known: boolean }>({ cwd, tree: null, known: false });
  const read = useRef(false);
  // The write revision whose read last settled, as for the commit pages.
  const readFor = useRef<string | null>(null);
  if (state.cwd !== cwd) {
    read.current = false;
    readFor.current = null;
    setState({ cwd, tree: null, known: false });
  }
  useEffect(() => {
    if (!active || !cwd) return;
    let live = true;
    const settle = (tree: string | null, read: boolean) => {
      if (!live) return;
      // Only a read that answered counts as done for this revision.
      if (read) readFor.current = writeRevision;
      setState({ cwd, tree, known: true });
    };
    const go = () =>
      call<string | null>("head_tree", { cwd }).then(
        (tree) => settle(tree ?? null, true),
        () => settle(null, false),
      );
    if (!read.current) {
      read.current = true;
      void go();
      return () => {
        live = false;
      };
    }
    if (readFor.current === writeRevision) return;
    const timer = setTimeout(go, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [cwd, active, writeRevision]);
  return { tree: state.tree, known: state.known };
}
