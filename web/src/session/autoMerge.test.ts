import { describe, expect, it } from "vitest";

import { AutoMergeCards, cardTargets, CHECKS_WAIT_MS, HEAD_SETTLE_MS, readyForCard, RETRY_AFTER_MS, type ChildTask, type PullRequestState } from "./autoMerge";

const NOW = 1_000_000_000;
const task = (over: Partial<ChildTask> = {}): ChildTask => ({
  sessionId: "child",
  parentSessionId: "parent",
  archived: false,
  running: false,
  statusChangedAt: NOW - 120_000,
  machine: "local",
  ...over,
});
const pr = (over: Partial<PullRequestState> = {}): PullRequestState => ({
  number: 9,
  url: "https://github.com/o/r/pull/9",
  branch: "b",
  open: true,
  mergeState: "CLEAN",
  statusReady: true,
  readAt: NOW - 1000,
  headSha: "abc",
  headSeenAt: NOW - 2 * HEAD_SETTLE_MS,
  checksReported: 3,
  previousHeadChecks: 3,
  ...over,
});

describe("automatic merge cards", () => {
  it("waits for a ready request of an idle child task", () => {
    expect(readyForCard(task(), pr(), NOW)).toBe(true);
    const no: [string, ChildTask, PullRequestState | null][] = [
      ["no pull-request state (this build)", task(), null],
      ["no parent", task({ parentSessionId: null }), pr()],
      ["settled", task({ archived: true }), pr()],
      ["running", task({ running: true }), pr()],
      ["read before the last status change", task({ statusChangedAt: NOW }), pr({ readAt: NOW - 5 })],
      ["closed", task(), pr({ open: false })],
      ["not clean", task(), pr({ mergeState: "BLOCKED" })],
      ["status not ready", task(), pr({ statusReady: false })],
      ["head too new", task(), pr({ headSeenAt: NOW - HEAD_SETTLE_MS + 1 })],
      ["fewer checks than the last head", task(), pr({ checksReported: 1, headSeenAt: NOW - CHECKS_WAIT_MS + 1 })],
    ];
    for (const [why, t, p] of no) expect(readyForCard(t, p, NOW), why).toBe(false);
    // after 10 minutes the missing checks no longer hold it back
    expect(readyForCard(task(), pr({ checksReported: 1, headSeenAt: NOW - CHECKS_WAIT_MS }), NOW)).toBe(true);
  });

  it("asks the parent's machine, else the task's, the bots' and this one", () => {
    expect(cardTargets({ parentMachine: "m1", taskMachine: "m2", botMachines: ["b"], local: "local" })).toEqual(["m1"]);
    expect(cardTargets({ parentMachine: null, taskMachine: "m2", botMachines: ["b", "m2"], local: "local" })).toEqual(["m2", "b", "local"]);
  });

  it("sends one card per request, one attempt at a time, and retries after 3 minutes", async () => {
    const cards = new AutoMergeCards();
    const sent: string[] = [];
    let refuse = new Set(["m2"]);
    const send = async (m: string) => {
      sent.push(m);
      if (refuse.has(m)) throw new Error("no");
    };
    // both refuse: nothing sent, no new attempt within 3 minutes
    refuse = new Set(["m2", "local"]);
    expect(await cards.attempt(task(), pr(), ["m2", "local"], NOW, send)).toBe(false);
    expect(await cards.attempt(task(), pr(), ["m2", "local"], NOW + RETRY_AFTER_MS - 1, send)).toBe(false);
    expect(sent).toEqual(["m2", "local"]);
    refuse = new Set(["m2"]);
    expect(await cards.attempt(task(), pr(), ["m2", "local"], NOW + RETRY_AFTER_MS, send)).toBe(true);
    expect(await cards.attempt(task(), pr(), ["local"], NOW + 2 * RETRY_AFTER_MS, send)).toBe(false);
    // a change of the bot sessions forgets the cards sent
    cards.botsChanged(["bot-1"]);
    expect(await cards.attempt(task(), pr(), ["local"], NOW + 2 * RETRY_AFTER_MS, send)).toBe(true);
    // one at a time
    let release!: () => void;
    const slow = () => new Promise<void>((r) => (release = r));
    const other = pr({ number: 10, url: "https://github.com/o/r/pull/10" });
    const first = cards.attempt(task(), other, ["local"], NOW, slow);
    expect(await cards.attempt(task(), other, ["local"], NOW + RETRY_AFTER_MS, send)).toBe(false);
    release();
    expect(await first).toBe(true);
  });
});
