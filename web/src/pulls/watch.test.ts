import { describe, expect, it } from "vitest";

import type { SessionIndexItem } from "../store/types";
import type { PrMark } from "./state";
import { PrWatch, type WatchedSession } from "./watch";

const T0 = Date.parse("2026-12-30T10:00:00Z");

function item(id: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem {
  return {
    sessionId: id,
    projectPath: "/work/app",
    branch: `b-${id}`,
    status: "idle",
    modified: new Date(T0 - 60_000).toISOString(),
    archived: false,
    title: id,
    parentSessionId: null,
    ...over,
  } as SessionIndexItem;
}

function mark(branch: string, over: Partial<PrMark> = {}): PrMark {
  return {
    number: 7,
    url: "https://github.com/o/app/pull/7",
    headRefName: branch,
    headOid: "aaa",
    isDraft: false,
    state: "OPEN",
    checksState: "CLEAR",
    checkCount: 2,
    mergeable: "MERGEABLE",
    mergeStateStatus: "CLEAN",
    reviewDecision: null,
    ...over,
  };
}

function setup(sessions: WatchedSession[]) {
  const t = {
    now: T0,
    marks: new Map<string, PrMark>(),
    announced: [] as string[],
    sent: [] as Array<{ machine: string; args: Record<string, unknown> }>,
    accepting: new Set<string>(["local", "far"]),
    sessions,
  };
  const watch = new PrWatch({
    sessions: () => t.sessions,
    mark: (_project, branch) => (branch ? t.marks.get(branch) : undefined),
    readAt: () => t.now,
    botSessions: () => [],
    botMachines: () => [],
    local: "local",
    now: () => t.now,
    announceReady: (id) => t.announced.push(id),
    sendCard: async (machine, args) => {
      t.sent.push({ machine, args });
      return t.accepting.has(machine) ? String(args.sessionId) : null;
    },
  });
  return { t, watch };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("ready to merge", () => {
  it("announces a request that turns ready, not one already ready when first seen", () => {
    const { t, watch } = setup([
      { item: item("a"), machine: "local", running: false },
      { item: item("b"), machine: "local", running: false },
    ]);
    t.marks.set("b-a", mark("b-a", { checksState: "RUNNING" }));
    t.marks.set("b-b", mark("b-b"));
    watch.check();
    expect(t.announced).toEqual([]);
    t.marks.set("b-a", mark("b-a"));
    watch.check();
    watch.check();
    expect(t.announced).toEqual(["a"]);
    // a draft, a closed one or failing checks are not ready
    for (const over of [{ isDraft: true }, { state: "CLOSED" as const }, { checksState: "FAILING" as const }]) {
      t.marks.set("b-a", mark("b-a", over));
      watch.check();
    }
    expect(t.announced).toEqual(["a"]);
  });
});

describe("automatic merge cards from the marks", () => {
  it("waits a minute after a new head, then posts one card to the parent's machine", async () => {
    const { t, watch } = setup([
      { item: item("parent"), machine: "far", running: false },
      { item: item("child", { parentSessionId: "parent" }), machine: "local", running: false },
    ]);
    t.marks.set("b-child", mark("b-child"));
    watch.check();
    t.now += 59_000;
    watch.check();
    await settle();
    expect(t.sent).toEqual([]);
    t.now += 1_000;
    watch.check();
    await settle();
    expect(t.sent).toEqual([
      { machine: "far", args: { sessionId: "parent", taskId: "child", number: 7, url: "https://github.com/o/app/pull/7", branch: "b-child" } },
    ]);
    t.now += 10 * 60_000;
    watch.check();
    await settle();
    expect(t.sent).toHaveLength(1);
  });

  it("sends nothing for a running task, one read before its last change, or a request not clean", async () => {
    const cases: Array<[string, Partial<SessionIndexItem>, Partial<PrMark>, boolean]> = [
      ["running", {}, {}, true],
      ["changed after the read", { modified: new Date(T0 + 20 * 60_000).toISOString() }, {}, false],
      ["behind", {}, { mergeStateStatus: "BEHIND" }, false],
      ["checks running", {}, { checksState: "RUNNING" }, false],
    ];
    for (const [name, itemOver, markOver, running] of cases) {
      const { t, watch } = setup([{ item: item("child", { parentSessionId: "p", ...itemOver }), machine: "local", running }]);
      t.marks.set("b-child", mark("b-child", markOver));
      watch.check();
      t.now += 5 * 60_000;
      watch.check();
      await settle();
      expect(t.sent, name).toEqual([]);
    }
  });

  it("waits for as many checks as the previous head had, or ten minutes", async () => {
    const { t, watch } = setup([{ item: item("child", { parentSessionId: "p" }), machine: "local", running: false }]);
    t.marks.set("b-child", mark("b-child", { checkCount: 3 }));
    watch.check();
    // a new head whose checks have not all reported yet
    t.marks.set("b-child", mark("b-child", { headOid: "bbb", checkCount: 1 }));
    watch.check();
    t.now += 5 * 60_000;
    watch.check();
    await settle();
    expect(t.sent).toEqual([]);
    t.now += 5 * 60_000;
    watch.check();
    await settle();
    expect(t.sent.map((s) => s.machine)).toEqual(["local"]);
  });

  it("tries the task's machine and then this one when the parent is not listed", async () => {
    const { t, watch } = setup([{ item: item("child", { parentSessionId: "gone" }), machine: "box", running: false }]);
    t.marks.set("b-child", mark("b-child"));
    watch.check();
    t.now += 60_000;
    watch.check();
    await settle();
    await settle();
    expect(t.sent.map((s) => s.machine)).toEqual(["box", "local"]);
  });
});
