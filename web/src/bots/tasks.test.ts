import { afterEach, describe, expect, it } from "vitest";
import { memoryStorage, setStorage } from "../prefs/storage";
import type { PrMark } from "../pulls/state";
import type { SessionIndexItem } from "../store/types";
import { keepLast, prunedFixAsks, problemOf, readFixAsks, recordFixAsk, withFixAsk } from "./stalls";
import { botTaskRows, prLabelShown, rowMerge, servingTitle, taskCount, taskGroups, taskState, type TaskRow } from "./tasks";

const item = (sessionId: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem => ({
  sessionId,
  harness: "claude_code",
  title: sessionId,
  status: "idle",
  cwd: "/work",
  projectPath: "/work",
  created: "2026-01-01T00:00:00.000Z",
  modified: "2026-01-01T00:00:00.000Z",
  archived: false,
  pinned: false,
  ...over,
});

const at = (minute: number) => `2026-01-01T00:${String(minute).padStart(2, "0")}:00.000Z`;

const facts = (over: Partial<Parameters<typeof botTaskRows>[2]> = {}) => ({
  status: (i: SessionIndexItem) => i.status,
  asking: new Set<string>(),
  background: () => false,
  serving: () => [] as unknown[],
  ...over,
});

const pr = (over: Partial<PrMark> = {}): PrMark => ({
  number: 7,
  url: "https://ghe.test/o/app/pull/7",
  headRefName: "b",
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});

const row = (over: Partial<TaskRow> = {}, i: Partial<SessionIndexItem> = {}): TaskRow => ({
  item: item("t", i),
  busy: false,
  background: false,
  asking: false,
  unread: false,
  serving: [],
  nested: false,
  ...over,
});

describe("a bot's tasks", () => {
  it("follows the chats' tasks down, newest first, without settled tasks or routine runs", () => {
    const items = [
      item("chat", { cwd: "/bots/remy" }),
      item("old-chat", { cwd: "/bots/remy" }),
      item("a", { parentSessionId: "chat", modified: at(3) }),
      item("a1", { parentSessionId: "a", modified: at(5) }),
      item("b", { adoptedBy: "old-chat", modified: at(4), status: "in_progress" }),
      item("settled", { parentSessionId: "chat", archived: true }),
      item("routine", { parentSessionId: "chat", routineRun: "r" }),
      item("other", { parentSessionId: "elsewhere" }),
    ];
    const rows = botTaskRows(items, ["old-chat", "chat"], facts({ serving: (id) => (id === "a" ? [{ port: 5173 }, 8080] : []) }));
    expect(rows.map((r) => [r.item.sessionId, r.nested, r.busy])).toEqual([
      ["a1", true, false],
      ["b", false, true],
      ["a", false, false],
    ]);
    expect(rows.find((r) => r.item.sessionId === "a")?.serving).toEqual([5173, 8080]);
  });

  it.each([
    ["asking wins over everything", { asking: true, busy: true }, pr(), "asking"],
    ["an open, mergeable pull request is ready", {}, pr(), "ready"],
    ["checks running are soon", {}, pr({ checksState: "RUNNING" }), "soon"],
    ["a review asked for is soon", {}, pr({ reviewDecision: "REVIEW_REQUIRED" }), "soon"],
    ["an unknown merge state is soon", {}, pr({ mergeable: "UNKNOWN", mergeStateStatus: "UNKNOWN" }), "soon"],
    ["a draft is not ready", {}, pr({ isDraft: true }), "idle"],
    ["a running task is busy", { busy: true }, undefined, "busy"],
    ["background runs are busy", { background: true }, pr({ state: "MERGED" }), "busy"],
    ["otherwise idle", {}, undefined, "idle"],
  ])("%s", (_what, over, mark, state) => {
    expect(taskState(row(over), mark)).toBe(state);
  });

  it("puts pinned tasks first in state order, then states in order, then the tasks set aside", () => {
    const rows = [
      row({ busy: true }, { sessionId: "busy" }),
      row({}, { sessionId: "idle" }),
      row({ asking: true }, { sessionId: "ask" }),
      row({ busy: true }, { sessionId: "pinned-busy", pinned: true }),
      row({ asking: true }, { sessionId: "pinned-ask", pinned: true }),
      row({}, { sessionId: "aside", aside: true }),
      row({}, { sessionId: "pinned-aside", aside: true, pinned: true }),
    ];
    const groups = taskGroups(rows, (r) => taskState(r, undefined));
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.item.sessionId)])).toEqual([
      ["pinned", ["pinned-ask", "pinned-busy"]],
      ["asking", ["ask"]],
      ["idle", ["idle"]],
      ["busy", ["busy"]],
      ["aside", ["aside", "pinned-aside"]],
    ]);
    expect(taskCount(rows)).toBe(5);
  });

  it("names the pull request's state only when its icon does not already say it", () => {
    expect(prLabelShown(pr({ mergeable: "CONFLICTING", mergeStateStatus: "DIRTY" }))).toBe(true);
    expect(prLabelShown(pr({ reviewDecision: "CHANGES_REQUESTED" }))).toBe(true);
    expect(prLabelShown(pr())).toBe(false);
    expect(prLabelShown(pr({ state: "MERGED" }))).toBe(false);
    expect(servingTitle([5173, 8080])).toBe("Serving on localhost:5173, localhost:8080");
  });
});

describe("stall keys and fix asks", () => {
  it("keeps the last keys once each", () => {
    expect(keepLast(["a", "b", "c"], ["b", "d"], 3)).toEqual(["c", "b", "d"]);
  });

  it("keeps the 200 newest fix asks", () => {
    let asks = {};
    for (let n = 0; n < 205; n++) asks = withFixAsk(asks, `s${n}`, { pr: n, status: "conflict", at: n });
    expect(Object.keys(asks)).toHaveLength(200);
    expect(asks).not.toHaveProperty("s4");
    expect(asks).toHaveProperty("s204");
  });

  it("drops the fix asks whose pull request or problem changed since", () => {
    const asks = {
      a: { pr: 7, status: "conflict", at: 1 },
      b: { pr: 8, status: "behind", at: 2 },
      c: { pr: 9, status: "behind", at: 3 },
      gone: { pr: 1, status: "behind", at: 4 },
    };
    const now = new Map([
      ["a", { pr: 7, status: "conflict" }],
      ["b", { pr: 8, status: null }],
      ["c", { pr: 10, status: "behind" }],
    ]);
    expect(Object.keys(prunedFixAsks(asks, now))).toEqual(["a", "gone"]);
  });

  it("reads a pull request's problem; a draft with failing checks has none", () => {
    expect(problemOf(pr({ mergeable: "CONFLICTING", mergeStateStatus: "DIRTY" }))).toBe("conflict");
    expect(problemOf(pr({ checksState: "FAILING" }))).toBe("checksFailing");
    expect(problemOf(pr({ checksState: "FAILING", isDraft: true }))).toBeNull();
    expect(problemOf(pr({ reviewDecision: "CHANGES_REQUESTED" }))).toBe("changesRequested");
    expect(problemOf(pr())).toBeNull();
  });
});

describe("a task row's merge control", () => {
  const ready = pr({ url: "https://github.com/o/app/pull/7" });
  const away = (access: { canMerge: boolean | null; login: string | null } | undefined) => ({ machine: "Studio", note: "Reconnecting…", access });
  it.each([
    ["a ready task on a machine that answers", "ready", ready, null, { blocked: null }],
    ["a task that is not ready", "soon", ready, null, null],
    ["a ready state without a pull request", "ready", undefined, null, null],
    ["an away machine whose repository this machine may merge into", "ready", ready, away({ canMerge: true, login: "me" }), { blocked: null }],
    ["an away machine while the access check runs", "ready", ready, away(undefined), { blocked: "Checking whether this machine can merge into o/app…" }],
    [
      "an away machine whose repository this machine may not merge into",
      "ready",
      ready,
      away({ canMerge: false, login: "me" }),
      { blocked: "This machine's GitHub account (me) can't merge into o/app. Merge once Studio is back." },
    ],
    [
      "an away machine with a pull request whose address names no repository",
      "ready",
      pr({ url: "" }),
      away({ canMerge: true, login: "me" }),
      { blocked: "Reconnecting…" },
    ],
  ] as const)("%s", (_, state, mark, far, want) => {
    expect(rowMerge(state, mark, far)).toEqual(want);
  });
});

describe("fix asks kept in preferences", () => {
  afterEach(() => setStorage(null));
  it("keeps a repeated report as it is and dates a new ask for the same problem from now", () => {
    setStorage(memoryStorage());
    recordFixAsk("t1", { pr: 7, status: "conflict", at: 100 });
    recordFixAsk("t1", { pr: 7, status: "conflict", at: 100 });
    expect(readFixAsks().t1).toEqual({ pr: 7, status: "conflict", at: 100 });
    recordFixAsk("t1", { pr: 7, status: "conflict", at: 900 });
    expect(readFixAsks().t1).toEqual({ pr: 7, status: "conflict", at: 900 });
  });
});
