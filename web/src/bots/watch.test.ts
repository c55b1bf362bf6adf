import { describe, expect, it } from "vitest";
import type { PrMark } from "../pulls/state";
import type { Bridge, BridgeEvent, SessionIndexItem } from "../store/types";
import type { Bot } from "./bots";
import { computeStalls, judgedStalls, needText, NEVER, type ComputeInput, type Judgement } from "./stallWatch";
import { StallWatch, waitingNote, type WatchDeps } from "./watch";

const T0 = Date.parse("2026-01-01T00:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

const item = (sessionId: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem => ({
  sessionId,
  harness: "claude_code",
  title: sessionId,
  status: "idle",
  cwd: "/work",
  projectPath: "/work",
  created: iso(T0),
  modified: iso(T0),
  archived: false,
  pinned: false,
  ...over,
});

const pr = (over: Partial<PrMark> = {}): PrMark => ({
  number: 7,
  url: "u",
  headRefName: "b",
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});

const task = (id: string, over: Partial<ComputeInput> = {}, i: Partial<SessionIndexItem> = {}): ComputeInput => ({
  item: item(id, i),
  busy: false,
  background: false,
  asking: false,
  pr: null,
  ...over,
});

describe("computed stalls", () => {
  it("waits 120 s from the last change, and keys a stall by the change", () => {
    const marks = new Map();
    expect(computeStalls([task("a")], marks, T0 + 119_999)).toEqual([]);
    const [s] = computeStalls([task("a")], marks, T0 + 120_000);
    expect(s).toMatchObject({ kind: "waiting", key: `a:waiting:${iso(T0)}`, since: T0 });
  });

  it("skips running, background, asking, set aside and later tasks", () => {
    const tasks = [
      task("run", { busy: true }),
      task("bg", { background: true }),
      task("ask", { asking: true }),
      task("aside", {}, { aside: true }),
      task("later", {}, { continueAt: iso(T0 + 3_600_000) }),
    ];
    expect(computeStalls(tasks, new Map(), T0 + 600_000)).toEqual([]);
  });

  it("counts a ready task's 120 s from when it turned ready while watched, else from its last change", () => {
    const marks = new Map();
    // already ready when first seen: from its last change
    expect(computeStalls([task("a", { pr: pr() })], marks, T0 + 130_000)[0]).toMatchObject({ kind: "ready", key: `a:ready:7:${iso(T0)}` });
    // not ready at first, ready later: from that moment
    const b = (p: PrMark) => task("b", { pr: p });
    computeStalls([b(pr({ checksState: "RUNNING" }))], marks, T0 + 10_000);
    expect(marks.get("b:7")).toBe(NEVER);
    expect(computeStalls([b(pr())], marks, T0 + 200_000)).toEqual([]);
    expect(computeStalls([b(pr())], marks, T0 + 319_999)).toEqual([]);
    expect(computeStalls([b(pr())], marks, T0 + 320_000)[0]).toMatchObject({ kind: "ready", since: T0 + 200_000 });
  });

  it("shows Checking… for a ready pull request whose state became unknown, and skips other unknowns", () => {
    const marks = new Map();
    computeStalls([task("a", { pr: pr() })], marks, T0 + 1_000);
    const unknown = pr({ mergeable: "UNKNOWN", mergeStateStatus: "UNKNOWN" });
    expect(computeStalls([task("a", { pr: unknown })], marks, T0 + 130_000)[0]).toMatchObject({ kind: "ready", checking: true });
    expect(computeStalls([task("fresh", { pr: unknown })], new Map(), T0 + 130_000)).toEqual([]);
    expect(computeStalls([task("m", { pr: pr({ state: "MERGED" }) })], new Map(), T0 + 130_000)).toEqual([]);
  });

  it("asks a fix for a pull-request problem after 120 s or once the pull request was read after the change", () => {
    const conflict = pr({ mergeable: "CONFLICTING", mergeStateStatus: "DIRTY" });
    expect(computeStalls([task("a", { pr: conflict })], new Map(), T0 + 60_000)).toEqual([]);
    const [s] = computeStalls([task("a", { pr: conflict, prReadAt: T0 + 1 })], new Map(), T0 + 60_000);
    expect(s).toMatchObject({ kind: "fix", key: `a:conflict:${iso(T0)}`, problem: "PR #7 has merge conflicts.", status: "conflict" });
  });

  it("sorts stalls oldest first and reads the task's need when it is not older than the change", () => {
    const out = computeStalls([task("new", {}, { modified: iso(T0 + 5_000) }), task("old")], new Map(), T0 + 600_000);
    expect(out.map((s) => s.item.sessionId)).toEqual(["old", "new"]);
    expect(needText(item("a", { need: { text: "Pick a colour", at: iso(T0) } }))).toBe("Pick a colour");
    expect(needText(item("a", { need: { text: "stale", at: iso(T0 - 1) } }))).toBeNull();
    expect(needText(item("a"), "judged")).toBe("judged");
  });
});

describe("judged stalls", () => {
  const row = (id: string, over: Partial<Judgement["rows"][number]> = {}): Judgement["rows"][number] => ({
    key: `${id}:waiting:${iso(T0)}`,
    kind: "waiting",
    since: T0,
    item: item(id),
    ...over,
  });
  const known = (...items: SessionIndexItem[]) =>
    new Map(
      items.map((i) => [
        i.sessionId,
        { item: i, busy: i.status === "in_progress", background: false, asking: false, unread: false, serving: [], nested: false },
      ]),
    );

  it("keeps a row while its task is unchanged here, and notes the machine of a task not known here", () => {
    const judgement: Judgement = {
      botId: "b",
      rows: [row("same"), row("changed"), row("away", { machine: "Box", offline: true }), row("gone", { machine: null })],
    };
    const stalls = judgedStalls(judgement, known(item("same"), item("changed", { modified: iso(T0 + 1) })));
    expect(stalls.map((s) => [s.item.sessionId, s.offline])).toEqual([
      ["same", undefined],
      ["away", "Box is offline"],
      ["gone", "Its machine is not connected here"],
    ]);
  });
});

// A watch over one bot whose machine is `judging` or not.
function setup(judging: boolean, prs: { mark?: PrMark; readAt?: number } = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (e: BridgeEvent) => void>();
  let nudgeAnswer: boolean | null = true;
  let stallsAnswer: (() => Promise<unknown>) | null = null;
  const bridge: Bridge = {
    call: async <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (cmd === "bot_stalls") {
        if (!judging) throw new Error("unknown command bot_stalls");
        return ((await stallsAnswer?.()) ?? []) as T;
      }
      if (cmd === "nudge_bot") return nudgeAnswer as T;
      if (cmd === "devaze_running") return false as T;
      throw new Error(`unknown command ${cmd}`);
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => {};
    },
  };
  let now = T0;
  let focused = true;
  const lists: Record<string, string[]> = { dismissed: [], nudged: [] };
  const bot: Bot = { id: "b", name: "Remy", path: "/bots/remy" };
  const items = [item("chat", { cwd: "/bots/remy" }), item("t1", { parentSessionId: "chat" })];
  const logs: string[] = [];
  const deps: WatchDeps = {
    bridge,
    bots: () => [bot],
    items: () => items,
    statusOf: (i) => i.status,
    asking: () => new Set(),
    background: () => false,
    serverOf: () => "local",
    prOf: (i) => (i.sessionId === "t1" ? (prs.mark ?? null) : null),
    prReadAt: () => prs.readAt ?? null,
    now: () => now,
    focused: () => focused,
    viewedElsewhere: async () => false,
    overlayOn: () => false,
    readList: (k) => lists[k],
    writeList: (k, keys) => (lists[k] = keys),
    recordFixAsk: () => {},
    pruneFixAsks: () => {},
    log: (t) => logs.push(t),
    setInterval: () => 0,
  };
  const watch = new StallWatch(deps);
  return {
    watch,
    calls,
    handlers,
    lists,
    items,
    logs,
    at: (ms: number) => (now = T0 + ms),
    blur: () => (focused = false),
    answerNudge: (a: boolean | null) => (nudgeAnswer = a),
    holdStalls: (fn: () => Promise<unknown>) => (stallsAnswer = fn),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the stall watch", () => {
  it("nudges a computed stall once per key after its first minute, retrying a refused one", async () => {
    const w = setup(false);
    w.at(130_000);
    w.watch.recompute();
    await settle();
    w.watch.recompute();
    expect(w.watch.cardStalls("b").map((s) => s.key)).toEqual([`t1:waiting:${iso(T0)}`]);
    // the watch began at 130 s: no nudge in its first minute
    expect(w.calls.filter((c) => c.cmd === "nudge_bot")).toHaveLength(0);
    w.answerNudge(false);
    w.at(200_000);
    w.watch.recompute();
    await settle();
    expect(w.lists.nudged).toEqual([]);
    w.answerNudge(true);
    w.watch.recompute();
    await settle();
    w.watch.recompute();
    await settle();
    const nudges = w.calls.filter((c) => c.cmd === "nudge_bot");
    expect(nudges.map((c) => c.args)).toEqual([
      { sessionId: "t1", problem: null, ready: null },
      { sessionId: "t1", problem: null, ready: null },
    ]);
    expect(w.lists.nudged).toEqual([`t1:waiting:${iso(T0)}`]);
  });

  it("hands a pull-request problem to the bot before 120 s once the pull request was read after the change", async () => {
    const conflict = pr({ mergeable: "CONFLICTING", mergeStateStatus: "DIRTY" });
    const w = setup(false, { mark: conflict, readAt: T0 + 1 });
    w.at(10_000);
    w.watch.recompute();
    await settle();
    w.at(75_000);
    w.watch.recompute();
    await settle();
    expect(w.calls.filter((c) => c.cmd === "nudge_bot").map((c) => c.args)).toEqual([{ sessionId: "t1", problem: "PR #7 has merge conflicts.", ready: null }]);
    // read only before the change: it waits for its 120 s
    const before = setup(false, { mark: conflict, readAt: T0 - 1 });
    before.at(10_000);
    before.watch.recompute();
    await settle();
    before.at(75_000);
    before.watch.recompute();
    await settle();
    expect(before.calls.filter((c) => c.cmd === "nudge_bot")).toEqual([]);
  });

  it("hides exactly the dismissed keys; a new change of the task shows it again", async () => {
    const w = setup(false);
    w.at(130_000);
    w.watch.recompute();
    await settle();
    w.watch.recompute();
    w.watch.dismiss(w.watch.cardStalls("b").map((s) => s.key));
    expect(w.watch.cardStalls("b")).toEqual([]);
    w.items[1] = item("t1", { parentSessionId: "chat", modified: iso(T0 + 10_000) });
    w.at(300_000);
    w.watch.recompute();
    expect(w.watch.cardStalls("b").map((s) => s.key)).toEqual([`t1:waiting:${iso(T0 + 10_000)}`]);
  });

  it("takes a judging machine's rows, a bot's change during the first read winning over it", async () => {
    const w = setup(true);
    let release: (v: unknown) => void = () => {};
    w.holdStalls(() => new Promise((r) => (release = r)));
    w.watch.recompute();
    await settle();
    const fresh: Judgement = { botId: "b", rows: [{ key: "k-new", kind: "waiting", since: T0, item: item("t1", { parentSessionId: "chat" }) }] };
    w.handlers.get("bot_stalls_changed")!({ event: "bot_stalls_changed", id: 1, payload: fresh, server: "local" });
    release([{ botId: "b", rows: [{ key: "k-old", kind: "waiting", since: T0, item: item("t1") }] }]);
    await settle();
    await settle();
    expect(w.watch.cardStalls("b").map((s) => s.key)).toEqual(["k-new"]);
    // a live state replaces the machine's judgements
    w.handlers.get("live_state")!({ event: "live_state", id: 2, payload: { stalls: [] }, server: "local" });
    expect(w.watch.cardStalls("b")).toEqual([]);
    // and judged stalls are never nudged from here
    expect(w.calls.filter((c) => c.cmd === "nudge_bot")).toHaveLength(0);
  });

  it("tells the user of new stalls only while away, and never on a bot's first computation", async () => {
    const w = setup(false);
    w.blur();
    w.at(130_000);
    w.watch.recompute();
    await settle();
    w.watch.recompute();
    await settle();
    expect(w.calls.filter((c) => c.cmd === "notify_session")).toHaveLength(0);
    w.items.push(item("t2", { parentSessionId: "chat", modified: iso(T0 + 1_000) }));
    w.at(140_000);
    w.watch.recompute();
    await settle();
    await settle();
    const told = w.calls.filter((c) => c.cmd === "notify_session");
    expect(told.map((c) => c.args)).toEqual([{ sessionId: "chat", kind: "asking", title: "Remy", body: "2 tasks waiting on you" }]);
    expect(waitingNote(1)).toBe("1 task waiting on you");
  });
});
