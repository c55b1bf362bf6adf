// The pull requests of listed sessions, watched through the marks store:
// a session whose request turns ready to merge is announced, and a task of
// a parent session gets its automatic merge card once its request settles.
import { AutoMergeCards, cardTargets, RECHECK_MS, type ChildTask, type PullRequestState } from "../session/autoMerge";
import type { SessionIndexItem } from "../store/types";
import { badgeOf, sessionBranch, type PrMark } from "./state";

export interface WatchedSession {
  item: SessionIndexItem;
  machine: string;
  running: boolean;
}

export interface PrWatchDeps {
  sessions: () => WatchedSession[];
  mark: (project: string, branch: string | null) => PrMark | undefined;
  readAt: (project: string) => number | null;
  // The bots' chat sessions and the machines they live on.
  botSessions: () => string[];
  botMachines: () => string[];
  local: string;
  now: () => number;
  announceReady: (sessionId: string) => void;
  // Resolves with the chat the card went to, or null when none took it.
  sendCard: (machine: string, args: Record<string, unknown>) => Promise<string | null>;
}

interface Head {
  sha: string;
  seenAt: number;
  checks: number;
  previousChecks: number | null;
}

const time = (text: string): number => {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
};

export class PrWatch {
  private heads = new Map<string, Head>();
  private ready = new Map<string, boolean>();
  private cards = new AutoMergeCards();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private deps: PrWatchDeps) {}

  start(every = RECHECK_MS): () => void {
    if (!this.timer) this.timer = setInterval(() => this.check(), every);
    return () => {
      if (this.timer) clearInterval(this.timer);
      this.timer = null;
    };
  }

  // One pass over the listed sessions; run on each change of the marks and
  // every minute while a request waits.
  check(): void {
    const now = this.deps.now();
    this.cards.botsChanged(this.deps.botSessions());
    const listed = this.deps.sessions();
    const machineOf = new Map(listed.map((s) => [s.item.sessionId, s.machine]));
    const seen = new Set<string>();
    for (const { item, machine, running } of listed) {
      if (item.archived) continue;
      const mark = this.deps.mark(item.projectPath, sessionBranch(item));
      seen.add(item.sessionId);
      const nowReady = !!mark && mark.state === "OPEN" && badgeOf(mark) === "ready";
      const before = this.ready.get(item.sessionId);
      this.ready.set(item.sessionId, nowReady);
      // The first look only learns the state: a request already ready when
      // the page opened has not just turned ready.
      if (before === false && nowReady) this.deps.announceReady(item.sessionId);
      if (!mark || !item.parentSessionId) continue;
      const pr = this.state(item, mark);
      const task: ChildTask = {
        sessionId: item.sessionId,
        parentSessionId: item.parentSessionId,
        archived: item.archived,
        running,
        statusChangedAt: time(item.modified),
        machine,
      };
      const targets = cardTargets({
        parentMachine: machineOf.get(item.parentSessionId) ?? null,
        taskMachine: machine,
        botMachines: this.deps.botMachines(),
        local: this.deps.local,
      });
      void this.cards.attempt(task, pr, targets, now, async (target, args) => {
        if ((await this.deps.sendCard(target, args)) === null) throw new Error("no card was posted");
      });
    }
    for (const id of [...this.ready.keys()]) if (!seen.has(id)) this.ready.delete(id);
  }

  // The request as the card rules read it, with when its head was first seen
  // and how many checks had reported on the head before it.
  private state(item: SessionIndexItem, mark: PrMark): PullRequestState {
    const key = `${mark.url}#${mark.number}`;
    const sha = mark.headOid ?? "";
    const checks = mark.checkCount ?? 0;
    let head = this.heads.get(key);
    if (!head || head.sha !== sha) {
      head = { sha, seenAt: this.deps.now(), checks, previousChecks: head ? head.checks : null };
      this.heads.set(key, head);
    } else {
      head.checks = checks;
    }
    return {
      number: mark.number,
      url: mark.url,
      branch: mark.headRefName,
      open: mark.state === "OPEN",
      mergeState: mark.mergeStateStatus ?? "",
      statusReady: badgeOf(mark) === "ready",
      readAt: this.deps.readAt(item.projectPath) ?? 0,
      headSha: sha,
      headSeenAt: head.seenAt,
      checksReported: checks,
      previousHeadChecks: head.previousChecks,
    };
  }
}
