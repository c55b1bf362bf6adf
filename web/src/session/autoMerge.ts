// Automatic merge cards: when a child task's pull request is ready, its
// parent gets one `auto_merge_card`. The rules are pure; the pull-request
// state that feeds them comes with the marks store (none in this build, so
// nothing is ever sent).

export const HEAD_SETTLE_MS = 60_000;
export const CHECKS_WAIT_MS = 10 * 60_000;
export const RETRY_AFTER_MS = 3 * 60_000;
export const RECHECK_MS = 60_000;

export interface ChildTask {
  sessionId: string;
  parentSessionId: string | null;
  archived: boolean;
  running: boolean;
  // When its status last changed (ms).
  statusChangedAt: number;
  machine: string;
}

export interface PullRequestState {
  number: number;
  url: string;
  branch: string;
  open: boolean;
  mergeState: string;
  statusReady: boolean;
  readAt: number;
  headSha: string;
  // When this head commit was first seen (ms).
  headSeenAt: number;
  checksReported: number;
  // Checks that had reported on the previous head, if one was seen.
  previousHeadChecks: number | null;
}

export function cardKey(pr: Pick<PullRequestState, "url" | "number">): string {
  return `${pr.url}#${pr.number}`;
}

// Whether the pull request of `task` is ready for a card now.
export function readyForCard(task: ChildTask, pr: PullRequestState | null, now: number): boolean {
  if (!pr || task.archived || !task.parentSessionId || task.running) return false;
  if (pr.readAt <= task.statusChangedAt) return false;
  if (!pr.open || pr.mergeState !== "CLEAN" || !pr.statusReady) return false;
  if (now - pr.headSeenAt < HEAD_SETTLE_MS) return false;
  const checksIn = pr.previousHeadChecks === null || pr.checksReported >= pr.previousHeadChecks;
  return checksIn || now - pr.headSeenAt >= CHECKS_WAIT_MS;
}

// Machines asked in turn until one accepts.
export function cardTargets(opts: { parentMachine: string | null; taskMachine: string; botMachines: string[]; local: string }): string[] {
  const order = opts.parentMachine !== null ? [opts.parentMachine] : [opts.taskMachine, ...opts.botMachines, opts.local];
  return [...new Set(order)];
}

// At most one card per pull request, one attempt at a time, none again
// within 3 minutes; forgotten when the set of bot sessions changes.
export class AutoMergeCards {
  private sent = new Set<string>();
  private inFlight = new Set<string>();
  private lastAttempt = new Map<string, number>();
  private botKey = "";

  botsChanged(botSessionIds: string[]) {
    const key = [...botSessionIds].sort().join("\n");
    if (key === this.botKey) return;
    this.botKey = key;
    this.sent.clear();
  }

  mayAttempt(pr: PullRequestState, now: number): boolean {
    const key = cardKey(pr);
    if (this.sent.has(key) || this.inFlight.has(key)) return false;
    const last = this.lastAttempt.get(key);
    return last === undefined || now - last >= RETRY_AFTER_MS;
  }

  // Sends through `send` to each target until one accepts; true once sent.
  async attempt(
    task: ChildTask,
    pr: PullRequestState,
    targets: string[],
    now: number,
    send: (machine: string, args: Record<string, unknown>) => Promise<void>,
  ): Promise<boolean> {
    if (!readyForCard(task, pr, now) || !this.mayAttempt(pr, now)) return false;
    const key = cardKey(pr);
    this.inFlight.add(key);
    this.lastAttempt.set(key, now);
    try {
      const args = { sessionId: task.parentSessionId, taskId: task.sessionId, number: pr.number, url: pr.url, branch: pr.branch };
      for (const machine of targets) {
        try {
          await send(machine, args);
          this.sent.add(key);
          return true;
        } catch {
          // the next machine
        }
      }
      return false;
    } finally {
      this.inFlight.delete(key);
    }
  }
}
