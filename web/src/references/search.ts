// The issue lookups of an open "#" menu: the first request at once, each
// later query 200 ms after the last change, answers shared through the issue
// list cache (fresh for 60 s), only the newest answer used.

import { filterIssues, issueQuery, MENU_ROWS, type IssueRow, type Tracker } from "./hash";
import { issueCaches } from "../issues/cache";

export const QUERY_WAIT_MS = 200;
export const CACHE_FRESH_MS = 60_000;

export interface CachedList {
  rows: IssueRow[];
  at: number;
}

// Shared with the issues view: one answer per query, one generation.
export const issueListCache = issueCaches.lists as unknown as Map<string, CachedList>;

export function cacheKey(query: ReturnType<typeof issueQuery>): string {
  return JSON.stringify(query);
}

export interface SearchDeps {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  log(text: string): void;
  cache?: Map<string, CachedList>;
}

export interface SearchState {
  rows: IssueRow[];
  loading: boolean;
}

export class IssueSearch {
  state: SearchState = { rows: [], loading: false };
  private pending: unknown = null;
  private generation = 0;
  private asked = false;
  private readonly cache: Map<string, CachedList>;

  constructor(
    private deps: SearchDeps,
    private onChange: (s: SearchState) => void,
  ) {
    this.cache = deps.cache ?? issueListCache;
  }

  private set(s: SearchState) {
    this.state = s;
    this.onChange(s);
  }

  // A query of the open menu; `repo` null for GitHub means none (empty list).
  update(tracker: Tracker, text: string, repo: string | null, repoKnown = true) {
    if (tracker === "github" && (!repoKnown || !repo)) {
      this.cancel();
      this.set({ rows: [], loading: tracker === "github" && !repoKnown });
      return;
    }
    const query = issueQuery(tracker, text, repo);
    const key = cacheKey(query);
    const cached = this.cache.get(key);
    if (cached) {
      this.set({ rows: cached.rows.slice(0, MENU_ROWS), loading: false });
      if (this.deps.now() - cached.at < CACHE_FRESH_MS) {
        this.cancel();
        this.asked = true;
        return;
      }
    } else {
      const base = this.cache.get(cacheKey(issueQuery(tracker, "", repo)));
      this.set({ rows: base ? filterIssues(base.rows, text).slice(0, MENU_ROWS) : this.state.rows, loading: true });
    }
    this.cancel();
    const gen = ++this.generation;
    const go = () => {
      this.pending = null;
      const shared = issueCaches.generation;
      this.deps
        .call("list_issues", { query, limit: 100 })
        .then((answer) => {
          const rows = Array.isArray(answer) ? (answer as IssueRow[]) : [];
          if (shared === issueCaches.generation) this.cache.set(key, { rows, at: this.deps.now() });
          if (gen === this.generation) this.set({ rows: rows.slice(0, MENU_ROWS), loading: false });
        })
        .catch((err) => {
          this.deps.log(`[issue search] ${err instanceof Error ? err.message : JSON.stringify(err)}`);
          if (gen === this.generation) this.set({ ...this.state, loading: false });
        });
    };
    if (!this.asked) {
      this.asked = true;
      go();
    } else this.pending = this.deps.setTimeout(go, QUERY_WAIT_MS);
  }

  cancel() {
    if (this.pending !== null) this.deps.clearTimeout(this.pending);
    this.pending = null;
    this.generation++;
  }

  // The menu closed: the next opening asks at once again.
  close() {
    this.cancel();
    this.asked = false;
    this.state = { rows: [], loading: false };
  }
}
