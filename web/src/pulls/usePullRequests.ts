// A session branch's pull requests, read through `prs_for_branch`, and the
// actions on them, one at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, LOCAL } from "../bridge";
import { isWindowFocused, subscribeWindowFocus } from "../frame/focus";
import { noteMerge } from "../prompts/StarPrompt";
import { marksStore } from "./marks";
import { ghError, isPending, repoSlug, type GhError, type PrState, type PullRequest } from "./state";

export const CACHE_FRESH_MS = 30_000;
export const PENDING_EVERY_MS = 15_000;
export const QUIET_EVERY_MS = 60_000;

export type PrActionKind = "merge" | "reopen" | "ready" | "delete";
export type MergeMethod = "squash" | "merge" | "rebase";

interface Cached {
  prs: PullRequest[];
  at: number;
}
const answers = new Map<string, Cached>();

export interface BranchPulls {
  prs: PullRequest[] | null;
  error: GhError | null;
  loading: boolean;
  running: { number: number; kind: PrActionKind } | null;
  act: (kind: PrActionKind, number: number, method?: MergeMethod) => Promise<void>;
  refresh: () => void;
  // How many times `refresh` was asked for; a card's description reads again on a change.
  refreshes: number;
}

export function usePullRequests(folder: string, project: string, branch: string | null, active: boolean): BranchPulls {
  const key = folder && branch ? `${folder}\n${branch}` : null;
  // `failed`: the last action's failure, kept over the reads after it until
  // the user acts again.
  const [state, setState] = useState<{ key: string | null; prs: PullRequest[] | null; error: GhError | null; failed: GhError | null; loading: boolean }>(
    () => ({
      key,
      prs: key ? (answers.get(key)?.prs ?? null) : null,
      error: null,
      failed: null,
      loading: false,
    }),
  );
  const [running, setRunning] = useState<{ number: number; kind: PrActionKind } | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const busy = useRef(false);
  const latest = useRef(0);
  let shown = state;
  if (state.key !== key) {
    shown = { key, prs: key ? (answers.get(key)?.prs ?? null) : null, error: null, failed: null, loading: false };
    setState(shown);
  }

  const read = useCallback(
    (force: boolean) => {
      if (!key || !branch) return;
      const cached = answers.get(key);
      if (!force && cached && Date.now() - cached.at < CACHE_FRESH_MS) {
        setState((s) => (s.key === key ? { ...s, prs: cached.prs } : s));
        return;
      }
      const id = ++latest.current;
      setState((s) => (s.key === key ? { ...s, loading: true } : s));
      call<PullRequest[]>("prs_for_branch", { cwd: folder, branch }).then(
        (prs) => {
          answers.set(key, { prs, at: Date.now() });
          if (id !== latest.current) return;
          setState((s) => ({ key, prs, error: null, failed: s.key === key ? s.failed : null, loading: false }));
          marksStore.checkBranch(project, branch, prs);
        },
        (e: unknown) => {
          if (id !== latest.current) return;
          setState((s) => (s.key === key ? { ...s, error: ghError(e), loading: false } : s));
        },
      );
    },
    [key, folder, branch, project],
  );

  useEffect(() => read(false), [read]);

  // Focus, announcements and polls, while shown.
  const open = !!shown.prs?.some((p) => p.state === "OPEN");
  const pending = !!shown.prs?.some(isPending);
  useEffect(() => {
    if (!active || !branch) return;
    const offFocus = subscribeWindowFocus((f) => f && read(false));
    const offBranch = marksStore.onBranch((slug, b) => {
      const mine = shown.prs?.[0] ? (repoSlug(shown.prs[0].url)?.toLowerCase() ?? null) : marksStore.slugOf(project);
      if (b === branch && slug === mine) read(true);
    });
    const timer = open
      ? setInterval(
          () => {
            if (isWindowFocused()) read(true);
          },
          pending ? PENDING_EVERY_MS : QUIET_EVERY_MS,
        )
      : undefined;
    return () => {
      offFocus();
      offBranch();
      if (timer) clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- not on each answer, which would start the poll's timer again
  }, [active, branch, project, open, pending, read]);

  const act = useCallback(
    async (kind: PrActionKind, number: number, method: MergeMethod = "squash") => {
      if (busy.current) return;
      busy.current = true;
      setRunning({ number, kind });
      setState((s) => ({ ...s, failed: null }));
      try {
        await runPrAction(folder, project, kind, number, method);
        setState((s) => ({ ...s, error: null }));
      } catch (e) {
        setState((s) => ({ ...s, failed: ghError(e) }));
      } finally {
        busy.current = false;
        setRunning(null);
        read(true);
      }
    },
    [folder, project, read],
  );

  const refresh = () => {
    setRefreshes((n) => n + 1);
    setState((s) => ({ ...s, failed: null }));
    read(true);
  };
  return { prs: shown.prs, error: shown.failed ?? shown.error, loading: shown.loading, running, act, refresh, refreshes };
}

const acting = new Set<string>();

// One action at a time per pull request, wherever it is asked from (the
// panel, a timeline card); a merge is noted for the star prompt and marked
// in the store at once. Throws the command's failure.
export async function runPrAction(folder: string, project: string, kind: PrActionKind, number: number, method: MergeMethod = "squash"): Promise<boolean> {
  const key = `${folder}\n${number}`;
  if (acting.has(key)) return false;
  acting.add(key);
  try {
    if (kind === "merge") {
      await call("merge_pr", { cwd: folder, number, method });
      marksStore.markMerged(project, number);
      noteMerge();
    } else if (kind === "delete") await call("delete_branch", { cwd: folder, number });
    else if (kind === "reopen") await call("reopen_pr", { cwd: folder, number });
    else await call("mark_pr_ready", { cwd: folder, number });
    void marksStore.refreshAfterWrite();
    return true;
  } finally {
    acting.delete(key);
  }
}

// `recheck_gh` on the folder's machine: whether gh is found now.
export function recheckGh(server: string = LOCAL): Promise<boolean> {
  return call<boolean>("recheck_gh", {}, server);
}

export const isOpenState = (s: PrState) => s === "OPEN";
