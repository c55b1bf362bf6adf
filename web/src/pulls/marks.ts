// The pull-request marks of every watched project, read per repository and
// kept fresh by timers; one store for the sidebar, the quick actions, the
// merge cards, the # menu and the pull-request panel.
import { call, serverOf } from "../bridge";
import { isWindowFocused, subscribeWindowFocus } from "../frame/focus";
import { ghError, markOutOfDate, sessionBranch, mostRelevant, repoSlug, retryDelay, type GhError, type PrMark, type PullRequest } from "./state";
import type { PrInfo } from "../store/types";

export const STALE_MS = 2 * 60_000;
export const FOCUSED_EVERY_MS = 30_000;
export const UNFOCUSED_EVERY_MS = 5 * 60_000;
export const RETRY_TICK_MS = 15_000;
export const CHECKOUT_WAIT_MS = 20_000;

interface Project {
  marks: Map<string, PrMark>;
  error: GhError | null;
  failures: number;
  failedAt: number;
  readAt: number | null;
  listingReadAt: number | null;
  // When a read last began, answered or not.
  triedAt: number | null;
  running: Promise<void> | null;
}

export interface MarksDeps {
  read: (cwd: string, listing: boolean) => Promise<PrMark[]>;
  now: () => number;
  focused: () => boolean;
}

const liveDeps: MarksDeps = {
  read: (cwd, listing) => call<PrMark[]>("pr_marks", { cwd, listing }),
  now: () => Date.now(),
  focused: () => isWindowFocused(),
};

type BranchListener = (slug: string, branch: string) => void;

export class MarksStore {
  private projects = new Map<string, Project>();
  private slugs = new Map<string, string>();
  private watched = new Set<string>();
  private listingProjects = new Set<string>();
  private writeAt = 0;
  private listeners = new Set<() => void>();
  private branchListeners = new Set<BranchListener>();
  private timers: ReturnType<typeof setInterval>[] = [];
  private version = 0;

  constructor(private deps: MarksDeps = liveDeps) {}

  // The projects to keep; listing ones also need each open mark's listing.
  // Without a listing set the one the pull requests view gave stays.
  watch(paths: Iterable<string>, listing?: Iterable<string>): void {
    this.watched = new Set([...paths].filter(Boolean));
    if (listing) this.listingProjects = new Set(listing);
    for (const p of this.listingProjects) this.watched.add(p);
    void this.readDue(false);
  }

  // The pull requests view's projects, kept beside what the others watch.
  watchListing(paths: Iterable<string>): void {
    this.listingProjects = new Set([...paths].filter(Boolean));
    for (const p of this.listingProjects) this.watched.add(p);
    void this.readDue(false);
  }
  listing(): string[] {
    return [...this.listingProjects];
  }

  start(): () => void {
    if (this.timers.length) return () => this.stop();
    this.timers.push(
      setInterval(() => {
        if (this.deps.focused()) void this.readProjects(this.withOpen([...this.watched]), true);
      }, FOCUSED_EVERY_MS),
      setInterval(() => {
        if (!this.deps.focused()) void this.readProjects(this.withOpen([...this.listingProjects]), true);
      }, UNFOCUSED_EVERY_MS),
      setInterval(() => void this.retryFailed(), RETRY_TICK_MS),
    );
    const off = subscribeWindowFocus((focused) => {
      if (!focused) return;
      const now = this.deps.now();
      void this.readProjects(
        this.withOpen([...this.watched]).filter((p) => now - (this.projects.get(p)?.readAt ?? 0) >= FOCUSED_EVERY_MS),
        true,
      );
    });
    this.stopFocus = off;
    return () => this.stop();
  }
  private stopFocus: () => void = () => {};
  stop(): void {
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    this.stopFocus();
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getVersion = (): number => this.version;
  onBranch(fn: BranchListener): () => void {
    this.branchListeners.add(fn);
    return () => this.branchListeners.delete(fn);
  }

  markFor(project: string, branch: string | null | undefined): PrMark | undefined {
    if (!branch) return undefined;
    return this.projects.get(project)?.marks.get(branch);
  }
  markByNumber(project: string, number: number): PrMark | undefined {
    for (const m of this.projects.get(project)?.marks.values() ?? []) if (m.number === number) return m;
    return undefined;
  }
  marksOf(project: string): PrMark[] {
    return [...(this.projects.get(project)?.marks.values() ?? [])];
  }
  slugOf(project: string): string | null {
    return this.slugs.get(project) ?? null;
  }
  errorOf(project: string): GhError | null {
    return this.projects.get(project)?.error ?? null;
  }
  readAtOf(project: string): number | null {
    return this.projects.get(project)?.readAt ?? null;
  }
  failuresOf(project: string): number {
    return this.projects.get(project)?.failures ?? 0;
  }

  // The sidebar's short form.
  prInfo(project: string, branch: string | null | undefined): PrInfo | undefined {
    const m = this.markFor(project, branch);
    if (!m) return undefined;
    return { number: m.number, state: m.state, open: m.state === "OPEN", merged: m.state === "MERGED", checksRunning: m.checksState === "RUNNING" };
  }

  markMerged(project: string, number: number): void {
    const slug = this.slugs.get(project);
    const checkouts = slug ? this.checkoutsOf(slug) : [project];
    let branch: string | null = null;
    for (const p of checkouts) {
      const st = this.projects.get(p);
      if (!st) continue;
      for (const [b, m] of st.marks)
        if (m.number === number) {
          st.marks.set(b, { ...m, state: "MERGED" });
          branch = b;
        }
    }
    this.changed();
    if (branch && slug) this.announce(slug, branch);
  }

  refreshAll(): Promise<void> {
    return this.readProjects([...this.watched], true);
  }
  refreshProjects(paths: string[]): Promise<void> {
    return this.readProjects(paths, true);
  }
  refreshRepo(slug: string): Promise<void> {
    return this.readProjects(this.checkoutsOf(slug), true);
  }
  // After a write every age is forgotten, and answers that began before it
  // no longer count.
  refreshAfterWrite(): Promise<void> {
    this.writeAt = this.deps.now();
    for (const st of this.projects.values()) {
      st.readAt = null;
      st.listingReadAt = null;
    }
    return this.refreshAll();
  }
  // A server that came back: its watched projects at once, failures forgotten.
  serverBack(server: string): Promise<void> {
    const paths = [...this.watched].filter((p) => serverOf(p) === server);
    for (const p of paths) {
      const st = this.projects.get(p);
      if (st) st.failures = 0;
    }
    return this.readProjects(paths, true);
  }

  // Every mark of a project with its listing, read now (the # menu's list);
  // the answer also goes into the store. Fails as the command fails.
  async readListing(project: string): Promise<PrMark[]> {
    this.listingProjects.add(project);
    this.watched.add(project);
    const st = this.stateOf(project);
    if (st.running) await st.running.catch(() => {});
    const started = this.deps.now();
    const marks = await this.deps.read(project, true);
    if (started >= this.writeAt) this.store(project, marks, true, started);
    return marks;
  }

  // A branch's own fresh answer; a disagreement reads the repository again.
  checkBranch(project: string, branch: string, answer: readonly PullRequest[]): boolean {
    if (!markOutOfDate(this.markFor(project, branch), answer)) return false;
    const slug = this.slugs.get(project);
    void (slug ? this.refreshRepo(slug) : this.refreshProjects([project]));
    return true;
  }

  private checkoutsOf(slug: string): string[] {
    return [...this.slugs].filter(([, s]) => s === slug).map(([p]) => p);
  }

  private withOpen(paths: string[]): string[] {
    return paths.filter((p) => this.marksOf(p).some((m) => m.state === "OPEN"));
  }

  private stateOf(project: string): Project {
    let st = this.projects.get(project);
    if (!st) {
      st = { marks: new Map(), error: null, failures: 0, failedAt: 0, readAt: null, listingReadAt: null, triedAt: null, running: null };
      this.projects.set(project, st);
    }
    return st;
  }

  private due(project: string, now: number): boolean {
    const st = this.projects.get(project);
    // A read that failed without counting (no tool, no remote) is tried
    // again when it is as old as a successful one would be.
    if (st?.triedAt != null && now - st.triedAt < STALE_MS) return false;
    if (!st || st.readAt === null) return !st?.failures;
    if (now - st.readAt >= STALE_MS) return true;
    if (!this.listingProjects.has(project)) return false;
    const lacking = [...st.marks.values()].some((m) => m.state === "OPEN" && !m.listing);
    return lacking && now - (st.listingReadAt ?? 0) >= STALE_MS;
  }

  private readDue(force: boolean): Promise<void> {
    const now = this.deps.now();
    return this.readProjects(
      [...this.watched].filter((p) => force || this.due(p, now)),
      force,
    );
  }

  private retryFailed(): Promise<void> {
    const now = this.deps.now();
    const failed = [...this.watched].filter((p) => {
      const st = this.projects.get(p);
      return !!st && !st.running && st.failures > 0 && now - st.failedAt >= retryDelay(st.failures);
    });
    return this.readProjects(failed, true);
  }

  // One round per repository: its checkouts tried in turn, fewest failures
  // first, each given a while before the next; the first answer serves all.
  private async readProjects(paths: string[], force: boolean): Promise<void> {
    const groups = new Map<string, string[]>();
    for (const p of new Set(paths)) {
      const key = this.slugs.get(p) ?? `project:${p}`;
      groups.set(key, [...(groups.get(key) ?? []), p]);
    }
    await Promise.all([...groups.values()].map((g) => this.readGroup(g, force)));
  }

  private async readGroup(paths: string[], force: boolean): Promise<void> {
    const order = paths.slice().sort((a, b) => this.failuresOf(a) - this.failuresOf(b));
    for (const p of order) {
      const st = this.stateOf(p);
      if (st.running) {
        if (!force) return;
        await st.running.catch(() => {});
      }
      const attempt = this.readOne(p);
      let timer: ReturnType<typeof setTimeout> | undefined;
      const wait = new Promise<boolean>((resolve) => {
        timer = setTimeout(() => resolve(false), CHECKOUT_WAIT_MS);
      });
      const ok = await Promise.race([attempt, wait]);
      clearTimeout(timer);
      if (ok) return;
    }
  }

  private readOne(project: string): Promise<boolean> {
    const st = this.stateOf(project);
    const listing = this.listingProjects.has(project);
    const started = this.deps.now();
    st.triedAt = started;
    let ok = false;
    const run = this.deps.read(project, listing).then(
      (marks) => {
        if (started < this.writeAt) return;
        ok = true;
        this.store(project, marks, listing, started);
      },
      (e: unknown) => {
        if (started < this.writeAt) return;
        const err = ghError(e);
        st.error = err;
        if (err.kind !== "no_cli" && err.kind !== "no_remote") {
          st.failures++;
          st.failedAt = this.deps.now();
        }
        this.changed();
      },
    );
    st.running = run.finally(() => {
      st.running = null;
    });
    return st.running.then(() => ok);
  }

  private store(project: string, marks: PrMark[], listing: boolean, at: number): void {
    const byBranch = new Map<string, PrMark[]>();
    for (const m of marks) byBranch.set(m.headRefName, [...(byBranch.get(m.headRefName) ?? []), m]);
    const kept = new Map<string, PrMark>();
    for (const [b, list] of byBranch) kept.set(b, mostRelevant(list)!);
    // A project's slug is lower case, so checkouts named in either case meet.
    const slug = marks.length ? (repoSlug(marks[0].url)?.toLowerCase() ?? null) : (this.slugs.get(project) ?? null);
    if (slug) this.slugs.set(project, slug);
    const checkouts = slug ? [...new Set([project, ...this.checkoutsOf(slug)])] : [project];
    const changedBranches = new Set<string>();
    for (const p of checkouts) {
      const st = this.stateOf(p);
      const next = new Map<string, PrMark>();
      for (const [b, m] of kept) {
        const old = st.marks.get(b);
        next.set(b, !m.listing && old?.listing && old.number === m.number ? { ...m, listing: old.listing } : m);
      }
      for (const b of new Set([...st.marks.keys(), ...next.keys()]))
        if (JSON.stringify(st.marks.get(b)) !== JSON.stringify(next.get(b))) changedBranches.add(b);
      st.marks = next;
      st.readAt = at;
      if (listing) st.listingReadAt = at;
      st.failures = 0;
      st.error = null;
    }
    this.changed();
    if (slug) for (const b of changedBranches) this.announce(slug, b);
  }

  private announce(slug: string, branch: string): void {
    for (const fn of [...this.branchListeners]) fn(slug, branch);
  }

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }
}

export const marksStore = new MarksStore();

// Whether a session's branch has an open pull request, by the store.
export function hasOpenPullRequest(
  item: { projectPath: string; branch?: string | null; worktreeName?: string | null; worktreeRemoved?: boolean } | undefined,
): boolean {
  return !!item && marksStore.markFor(item.projectPath, sessionBranch(item))?.state === "OPEN";
}

// Whether a session's branch has a pull request in any state.
export function hasPullRequest(
  item: { projectPath: string; branch?: string | null; worktreeName?: string | null; worktreeRemoved?: boolean } | undefined,
): boolean {
  return !!item && !!marksStore.markFor(item.projectPath, sessionBranch(item));
}

// The machines whose link is up again: connected now, not when last seen,
// and connected at some time before. `seen` keeps each machine's last status
// and whether it was ever up; a first connection is no coming back.
export type LinkHistory = Map<string, { status: string; up: boolean }>;
export function serversBack(seen: LinkHistory, now: readonly { id: string; status?: string | null }[]): string[] {
  const back: string[] = [];
  for (const { id, status = "" } of now) {
    const before = seen.get(id);
    const connected = status === "connected";
    if (connected && before && before.up && before.status !== "connected") back.push(id);
    seen.set(id, { status: status ?? "", up: connected || !!before?.up });
  }
  return back;
}

export const REPO_READ_SETTLE_MS = 2_000;

// Projects asked for within a short while are read together once, when
// that while ends.
export class SettledReads {
  private asked = new Set<string>();
  private timer: unknown = null;

  constructor(
    private read: (paths: string[]) => void,
    private settleMs: number,
    private timers: { set: (fn: () => void, ms: number) => unknown } = { set: (fn, ms) => setTimeout(fn, ms) },
  ) {}

  ask(path: string): void {
    if (!path) return;
    this.asked.add(path);
    if (this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      const paths = [...this.asked];
      this.asked.clear();
      this.read(paths);
    }, this.settleMs);
  }
}
