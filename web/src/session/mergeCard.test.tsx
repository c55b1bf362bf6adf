import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";

import type { PrMark } from "../pulls/state";
import { Log } from "./fixtures";
import { AccessCache, ACCESS_KEPT_MS, ACCESS_UNKNOWN_KEPT_MS, cantMergeReason, cardLook, MERGE_STILL_RUNNING, mergeThenSettle } from "./mergeCard";
import type { MergeEnv, MergeTask } from "./mergeEnv";
import { EventRow, RowCtx } from "./rows";
import { buildModel } from "./turns";

// The card reads the one marks store; here it holds what each case needs.
const marks = vi.hoisted(() => ({ byFolder: new Map<string, { readAt: number | null; marks: unknown[] }>() }));
vi.mock("../pulls/marks", async (original) => ({
  ...(await original<typeof import("../pulls/marks")>()),
  marksStore: {
    subscribe: () => () => {},
    getVersion: () => 0,
    readAtOf: (f: string) => marks.byFolder.get(f)?.readAt ?? null,
    markByNumber: (f: string, n: number) => (marks.byFolder.get(f)?.marks as PrMark[] | undefined)?.find((m) => m.number === n),
    refreshProjects: () => Promise.resolve(),
  },
}));

const mark = (over: Partial<PrMark> = {}): PrMark => ({
  number: 12,
  url: "https://github.com/o/r/pull/12",
  headRefName: "worktree-a",
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});

describe("what a merge card shows of its pull request", () => {
  it.each<[string, PrMark | undefined, boolean, number, string | null, boolean, boolean]>([
    ["before the first read", undefined, false, 0, "Reading status…", false, true],
    ["not found once read", undefined, true, 0, null, true, false],
    ["merged", mark({ state: "MERGED" }), true, 0, "Merged", true, false],
    ["closed", mark({ state: "CLOSED" }), true, 0, "Closed without merging", false, false],
    ["mergeability unknown", mark({ mergeable: "UNKNOWN" }), true, 0, "Checking mergeability…", false, true],
    ["behind", mark({ mergeStateStatus: "BEHIND" }), true, 0, "Behind base", false, true],
    ["blocked", mark({ mergeStateStatus: "BLOCKED" }), true, 0, "Blocked", false, true],
    ["conflicting", mark({ mergeable: "CONFLICTING" }), true, 0, null, false, true],
    ["a draft", mark({ isDraft: true }), true, 0, null, false, true],
    ["unstable", mark({ mergeStateStatus: "UNSTABLE" }), true, 0, null, false, true],
    ["ready", mark(), true, 0, null, false, true],
    ["ready, three messages later", mark(), true, 3, null, true, true],
    ["ready, two messages later", mark(), true, 2, null, false, true],
  ])("%s", (_, m, read, prompts, state, small, mergeable) => {
    const look = cardLook(m, read, prompts);
    expect([look.state, look.small, look.mergeable]).toEqual([state, small, mergeable]);
  });
});

describe("why this machine cannot merge for an away machine", () => {
  it.each<[string, Parameters<typeof cantMergeReason>[0], string | null]>([
    ["still checking", { machine: "box", repo: "o/r", access: undefined }, "Checking whether this machine can merge into o/r…"],
    [
      "the check failed",
      { machine: "box", repo: "o/r", access: { canMerge: null, login: null } },
      "Couldn't check this machine's GitHub access to o/r. Merge once box is back.",
    ],
    [
      "no access, login known",
      { machine: "box", repo: "o/r", access: { canMerge: false, login: "ann" } },
      "This machine's GitHub account (ann) can't merge into o/r. Merge once box is back.",
    ],
    [
      "no access, login unknown",
      { machine: "box", repo: "o/r", access: { canMerge: false, login: null } },
      "This machine's GitHub account can't merge into o/r. Merge once box is back.",
    ],
    [
      "another account than the machine's",
      { machine: "box", repo: "o/r", access: { canMerge: true, login: "ann" }, loginThere: "bob" },
      "box used GitHub as bob, and this machine is signed in as ann. Merge once box is back.",
    ],
    ["may merge", { machine: "box", repo: "o/r", access: { canMerge: true, login: "ann" }, loginThere: "ann" }, null],
  ])("%s", (_, opts, reason) => {
    expect(cantMergeReason(opts)).toBe(reason);
  });
});

describe("merge access answers", () => {
  it("are kept two minutes, one while unknown, and asked once at a time", async () => {
    let now = 0;
    const asked: string[] = [];
    const answers: Record<string, unknown> = { "github:o/yes": { canMerge: true, login: "ann" }, "github:o/odd": { login: "ann" } };
    const cache = new AccessCache(
      (cwd) => {
        asked.push(cwd);
        return cwd === "github:o/down" ? Promise.reject(new Error("gh failed")) : Promise.resolve(answers[cwd]);
      },
      () => now,
    );
    const [a, b] = await Promise.all([cache.check("github:o/yes"), cache.check("github:o/yes")]);
    expect(a).toEqual({ canMerge: true, login: "ann" });
    expect(b).toBe(a);
    expect(await cache.check("github:o/down")).toEqual({ canMerge: null, login: null });
    expect(await cache.check("github:o/odd")).toEqual({ canMerge: null, login: "ann" });
    now = ACCESS_UNKNOWN_KEPT_MS - 1;
    await cache.check("github:o/down");
    expect(asked).toEqual(["github:o/yes", "github:o/down", "github:o/odd"]);
    now = ACCESS_UNKNOWN_KEPT_MS;
    await cache.check("github:o/down");
    await cache.check("github:o/yes");
    expect(asked.length).toBe(4);
    now = ACCESS_KEPT_MS;
    await cache.check("github:o/yes");
    await cache.check("github:o/yes", true);
    expect(asked.slice(4)).toEqual(["github:o/yes", "github:o/yes"]);
  });
});

const text = (html: string) =>
  html
    .replace(/<[^>]+>/g, " ")
    .replace(/&#x27;/g, "'")
    .replace(/\s+/g, " ")
    .trim();

const task = (over: Partial<MergeTask> = {}): MergeTask => ({
  item: undefined,
  server: "local",
  running: false,
  reachable: true,
  machineName: "This machine",
  folder: "/w/app",
  ...over,
});

function drawCard(t: MergeTask, readAt: number | null, m: PrMark[]) {
  marks.byFolder.set("/w/app", { readAt, marks: m });
  const log = new Log("chat1");
  log.user("go");
  const card = log.add({
    type: "merge_card",
    taskId: "task1",
    title: "Fix login",
    number: 12,
    url: "https://github.com/o/r/pull/12",
    projectPath: "/w/app",
    branch: "b",
  });
  const env: MergeEnv = { task: () => t, settle: async () => true, tell: async () => {}, holdSettle: async () => {} };
  const model = buildModel(log.events, { busy: false, liveTasks: new Set() });
  const html = renderToStaticMarkup(
    <RowCtx.Provider value={{ model, sessionId: "chat1", settled: false, openTask: () => {}, promptsAfter: () => 0, loadCall: () => {}, merge: env }}>
      <EventRow item={card} />
    </RowCtx.Provider>,
  );
  return { html, text: text(html) };
}

describe("the card's merge and the settle after it", () => {
  it.each([
    ["merged", true, true],
    ["another action on the pull request still running", false, false],
  ])("%s", async (_, ran, settled) => {
    const settle = vi.fn(() => Promise.resolve());
    const done = mergeThenSettle(() => Promise.resolve(ran), settle);
    if (ran) await expect(done).resolves.toBeUndefined();
    else await expect(done).rejects.toThrow(MERGE_STILL_RUNNING);
    expect(settle).toHaveBeenCalledTimes(settled ? 1 : 0);
  });
});

describe("a merge card in the timeline", () => {
  it("reads its pull request's state from the marks store", () => {
    expect(drawCard(task(), null, []).text).toContain("Reading status…");
    const merged = drawCard(task(), 1, [mark({ state: "MERGED" })]);
    expect(merged.text).toBe("Merged #12 · Fix login");
    expect(drawCard(task(), 1, []).text).toBe("#12 · Fix login");
    const behind = drawCard(task(), 1, [mark({ mergeStateStatus: "BEHIND" })]).text;
    expect(behind).toContain("Behind base");
    expect(behind).toContain("Merge");
    expect(behind).not.toContain("Reading status…");
    const closed = drawCard(task(), 1, [mark({ state: "CLOSED" })]).text;
    expect(closed).toContain("Closed without merging");
    expect(closed).not.toContain("Merge ▾");
  });

  it("offers to fix conflicts, and no merge from a machine that may not", () => {
    const item = { sessionId: "task1", cwd: "/w/app/.wt/a", harness: "claude_code" } as unknown as MergeTask["item"];
    expect(drawCard(task({ item }), 1, [mark({ mergeable: "CONFLICTING" })]).text).toContain("Fix conflicts");
    const away = drawCard(task({ reachable: false, server: "box", machineName: "box" }), 1, [mark()]);
    expect(away.text).toContain("Can't merge from here");
    expect(away.html).toContain("Checking whether this machine can merge into o/r…");
    expect(away.text).not.toContain("Merge ▾");
  });
});
