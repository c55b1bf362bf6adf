// The in-window notices stacked under the title bar: one per session and
// kind, each timed out by its own bar, paused while the pointer is on it.

export type NoticeKind = "completed" | "asking" | "worktree" | "pr" | "worktree-failed" | "issue-failed" | "draft-saved";

export const LIFETIME_MS: Record<NoticeKind, number> = {
  completed: 10_000,
  asking: 15_000,
  worktree: 15_000,
  pr: 10_000,
  "worktree-failed": 15_000,
  "issue-failed": 15_000,
  "draft-saved": 4_000,
};

export const BUTTON: Record<NoticeKind, string> = {
  completed: "View",
  asking: "Answer",
  worktree: "Delete",
  pr: "Review",
  "worktree-failed": "View",
  "issue-failed": "Dismiss",
  "draft-saved": "View",
};

export const DELETED_HOLD_MS = 800;

// Dropped when the session is opened or read.
export const SEEN_KINDS: NoticeKind[] = ["completed", "asking", "worktree", "worktree-failed"];

export interface NoticeInput {
  sessionId: string;
  kind: NoticeKind;
  label: string;
  detail?: string;
  subject?: string;
}

export interface Notice extends NoticeInput {
  key: string;
  lifetime: number;
  // Time left on the bar when it last started or paused.
  remaining: number;
  // Clock time when the bar last started; null while paused.
  runningSince: number | null;
  // A worktree deletion from the notice: running, then done.
  state: "open" | "busy" | "deleted";
}

export interface NoticeActions {
  openSession(sessionId: string): void;
  deleteWorktree(sessionId: string): Promise<boolean>;
  openPullRequest(sessionId: string): void;
  openDrafts(): void;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function noticeKey(sessionId: string, kind: string): string {
  return `${sessionId}:${kind}`;
}

export class NoticeStore {
  private list: Notice[] = [];
  private timers = new Map<string, unknown>();
  private listeners = new Set<() => void>();
  actions: NoticeActions | null = null;

  constructor(private clock: Clock = realClock) {}

  get notices(): readonly Notice[] {
    return this.list;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private changed() {
    this.list = [...this.list];
    for (const fn of this.listeners) fn();
  }

  // A notice of the same session and kind is replaced and moves to the end.
  add(input: NoticeInput): void {
    const key = noticeKey(input.sessionId, input.kind);
    this.drop(key, false);
    const lifetime = LIFETIME_MS[input.kind];
    this.list.push({
      ...input,
      key,
      lifetime,
      remaining: lifetime,
      runningSince: this.clock.now(),
      state: "open",
    });
    this.arm(key, lifetime);
    this.changed();
  }

  private arm(key: string, ms: number) {
    this.disarm(key);
    this.timers.set(
      key,
      this.clock.setTimeout(() => this.remove(key), ms),
    );
  }

  private disarm(key: string) {
    const handle = this.timers.get(key);
    if (handle !== undefined) this.clock.clearTimeout(handle);
    this.timers.delete(key);
  }

  private drop(key: string, notify: boolean) {
    const before = this.list.length;
    this.disarm(key);
    this.list = this.list.filter((n) => n.key !== key);
    if (notify && this.list.length !== before) this.changed();
  }

  remove(key: string): void {
    this.drop(key, true);
  }

  pause(key: string): void {
    const n = this.list.find((x) => x.key === key);
    if (!n || n.runningSince === null || n.state !== "open") return;
    n.remaining = Math.max(0, n.remaining - (this.clock.now() - n.runningSince));
    n.runningSince = null;
    this.disarm(key);
    this.changed();
  }

  resume(key: string): void {
    const n = this.list.find((x) => x.key === key);
    if (!n || n.runningSince !== null || n.state !== "open") return;
    n.runningSince = this.clock.now();
    this.arm(key, n.remaining);
    this.changed();
  }

  // The first notice not yet acted on: the one the shortcuts take.
  next(): Notice | undefined {
    return this.list.find((n) => n.state === "open");
  }

  dropForSession(sessionId: string, kinds?: NoticeKind[]): void {
    const gone = this.list.filter((n) => n.sessionId === sessionId && (!kinds || kinds.includes(n.kind)));
    if (gone.length === 0) return;
    for (const n of gone) this.disarm(n.key);
    this.list = this.list.filter((n) => !gone.includes(n));
    this.changed();
  }

  // Runs the notice's button; a worktree deletion lingers as "Deleted".
  take(key: string): void {
    const n = this.list.find((x) => x.key === key);
    if (!n || n.state !== "open") return;
    const actions = this.actions;
    if (n.kind === "worktree") {
      void this.deleteFrom(n);
      return;
    }
    this.remove(key);
    if (!actions) return;
    switch (n.kind) {
      case "completed":
      case "asking":
      case "worktree-failed":
        actions.openSession(n.sessionId);
        break;
      case "pr":
        actions.openPullRequest(n.sessionId);
        break;
      case "draft-saved":
        actions.openDrafts();
        break;
      case "issue-failed":
        break;
    }
  }

  takeNext(): void {
    const n = this.next();
    if (n) this.take(n.key);
  }

  // The shortcut that deletes the worktree of the next notice.
  deleteNext(): void {
    const n = this.next();
    if (n && n.kind === "worktree") void this.deleteFrom(n);
  }

  private async deleteFrom(n: Notice) {
    n.state = "busy";
    n.runningSince = null;
    this.disarm(n.key);
    this.changed();
    const done = (await this.actions?.deleteWorktree(n.sessionId)) ?? false;
    if (!done) {
      this.remove(n.key);
      return;
    }
    if (this.list.find((x) => x.key === n.key) === n) {
      n.state = "deleted";
      this.changed();
      this.timers.set(
        n.key,
        this.clock.setTimeout(() => this.remove(n.key), DELETED_HOLD_MS),
      );
    }
  }

  buttonLabel(n: Notice): string {
    return n.state === "deleted" ? "Deleted" : BUTTON[n.kind];
  }
}
