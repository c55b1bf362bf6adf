// The "#" menu's data: issues through list_issues, the repository's open pull
// requests through the marks store, the "List" switch, the tagged rows and picks.

import { marksStore } from "../pulls/marks";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { BridgeError, call, errorText } from "../bridge";
import { PREFS, usePref } from "../prefs";
import type { Edit, Token } from "../composer/text";
import {
  displayIdentifier,
  emptyText,
  filterPrs,
  pickIssue,
  priorityMark,
  taggedSet,
  trackerInUse,
  type IssueRow,
  type MentionKind,
  type PrRow,
  type Tracker,
} from "./hash";
import { IssueSearch, type SearchState } from "./search";

// The repository of a folder, asked once for the window's life.
const repos = new Map<string, string | null | Promise<string | null>>();
// Titles of picked identifiers, for the reference chips.
export const referenceTitles = new Map<string, string>();
const prLists = new Map<string, { prs: PrRow[] } | { error: string }>();

function repoOf(cwd: string): Promise<string | null> {
  const known = repos.get(cwd);
  if (known !== undefined) return Promise.resolve(known);
  const ask = call<string | null>("github_repo", { cwd })
    .then((r) => (typeof r === "string" && r ? r : null))
    .catch(() => null)
    .then((r) => {
      repos.set(cwd, r);
      return r;
    });
  repos.set(cwd, ask);
  return ask;
}

function errorKind(err: unknown): string {
  const v = err instanceof BridgeError ? err.value : err;
  if (v && typeof v === "object" && typeof (v as { kind?: unknown }).kind === "string") return (v as { kind: string }).kind;
  return "other";
}

export interface HashRow {
  key: string;
  label: string;
  mark?: string;
  markColor?: string;
  priority?: { level: number; label: string };
  tagged?: boolean;
  apply(): Edit;
}

export interface HashMenuState {
  kind: MentionKind;
  rows: HashRow[];
  loading: boolean;
  empty: string | null;
  toggleKind(): void;
  headerView: ReactNode;
}

export function useHashMenu(input: { text: string; token: Token | null; cwd: string | null; botChat: boolean }): HashMenuState {
  const { text, token, cwd, botChat } = input;
  const [kind, setKind] = usePref(PREFS.mentionKind);
  const [storedTracker] = usePref(PREFS.issueTracker);
  // No tracker reports itself connected in this build.
  const tracker: Tracker = trackerInUse(storedTracker, false, false);
  const open = token !== null;
  const [repo, setRepo] = useState<{ cwd: string; repo: string | null } | null>(null);
  const [issues, setIssues] = useState<SearchState>({ rows: [], loading: false });
  const [, bump] = useState(0);
  const search = useRef<IssueSearch | null>(null);
  if (!search.current) {
    search.current = new IssueSearch(
      {
        call: (cmd, args) => call(cmd, args),
        now: () => Date.now(),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        log: (t) => console.warn(t),
      },
      (s) => setIssues(s),
    );
  }

  useEffect(() => {
    if (!open || !cwd) return;
    let live = true;
    void repoOf(cwd).then((r) => live && setRepo({ cwd, repo: r }));
    return () => {
      live = false;
    };
  }, [open, cwd]);
  const repoKnown = !cwd || repo?.cwd === cwd;
  const repoName = repo?.cwd === cwd ? repo.repo : null;

  const query = token?.query ?? "";
  // Linear's lists do not depend on the repository.
  const issueRepo = tracker === "github" ? repoName : null;
  const issueRepoKnown = tracker === "github" ? repoKnown : true;
  useEffect(() => {
    const s = search.current!;
    if (!open || kind !== "issues") {
      s.close();
      return;
    }
    s.update(tracker, query, issueRepo, issueRepoKnown);
  }, [open, kind, tracker, query, issueRepo, issueRepoKnown]);
  useEffect(() => () => search.current?.close(), []);

  useEffect(() => {
    if (!open || kind !== "prs" || !cwd || !repoName || prLists.has(cwd)) return;
    marksStore
      .readListing(cwd)
      .then((prs) => prLists.set(cwd, { prs: Array.isArray(prs) ? (prs as unknown as PrRow[]) : [] }))
      .catch((err) => {
        console.warn(`[pull requests] ${errorText(err)}`);
        prLists.set(cwd, { error: errorKind(err) });
      })
      .finally(() => bump((n) => n + 1));
  }, [open, kind, cwd, repoName]);

  const tagged = useMemo(() => taggedSet(text, token), [text, token]);
  const toggleKind = () => setKind((k) => (k === "issues" ? "prs" : "issues"));

  const headerView = (
    <div className="cmp-hash-header" role="group" aria-label="List">
      <span className="cmp-muted">List</span>
      {(["issues", "prs"] as const).map((k) => (
        <button
          key={k}
          type="button"
          className="cmp-chip-button"
          aria-pressed={kind === k}
          onMouseDown={(e) => {
            e.preventDefault();
            setKind(k);
          }}
        >
          {k === "issues" ? "Issues" : "PRs"}
        </button>
      ))}
    </div>
  );

  if (!token) return { kind, rows: [], loading: false, empty: null, toggleKind, headerView };
  const pick = (identifier: string, title: string) => () => pickIssue(text, token, identifier, title, referenceTitles);
  if (kind === "prs") {
    const listed = cwd ? prLists.get(cwd) : undefined;
    const prs = listed && "prs" in listed ? filterPrs(listed.prs, query) : [];
    const loading = repoKnown && repoName !== null && listed === undefined;
    const rows = prs.map((p): HashRow => ({
      key: p.identifier,
      label: `#${p.number} ${p.listing?.title ?? ""}`.trim(),
      mark: p.isDraft ? "draft" : (p.state ?? "OPEN").toLowerCase(),
      tagged: tagged.has(p.identifier.toLowerCase()),
      apply: pick(p.identifier, p.listing?.title ?? ""),
    }));
    const prError = listed && "error" in listed ? listed.error : null;
    return {
      kind,
      rows,
      loading: loading || !repoKnown,
      empty: emptyText({ kind, tracker, botChat, repo: repoName, query, prError }),
      toggleKind,
      headerView,
    };
  }
  const rows = issues.rows.map((r: IssueRow): HashRow => ({
    key: r.identifier,
    label: `${displayIdentifier(r.identifier)} ${r.title}`,
    mark: r.state?.name,
    markColor: r.state?.color,
    ...(tracker === "linear" && priorityMark(r.priority) ? { priority: priorityMark(r.priority)! } : {}),
    tagged: tagged.has(r.identifier.toLowerCase()),
    apply: pick(r.identifier, r.title),
  }));
  return {
    kind,
    rows,
    loading: issues.loading,
    empty: emptyText({ kind, tracker, botChat, repo: repoName, query }),
    toggleKind,
    headerView,
  };
}
