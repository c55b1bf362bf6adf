import { describe, expect, it } from "vitest";
import { draftRecord } from "./drafts";
import { countsLabel } from "./NewTask";
import { filterBranches } from "./Pickers";
import { contextUse, meterText } from "./meter";
import { fastModeNotice } from "./notice";
import { popoverPlace } from "./Menu";
import type { AgentEvent } from "../store/types";

describe("drafts", () => {
  const settings = { harness: "codex", model: "gpt-6.2-sol", effort: "high", permissionMode: "manual", fast: false };
  it("records the composer's settings, the base only for a new task in a worktree", () => {
    const base = { id: "d1", prompt: "Later", projectPath: "/p", settings, base: "origin/main", created: "2026-12-20T00:00:00Z" };
    expect(draftRecord({ ...base, worktree: true, isNew: true })).toEqual({
      id: "d1",
      prompt: "Later",
      projectPath: "/p",
      harness: "codex",
      model: "gpt-6.2-sol",
      effort: "high",
      permissionMode: "manual",
      fast: false,
      useWorktree: true,
      base: "origin/main",
      created: "2026-12-20T00:00:00Z",
    });
    expect(draftRecord({ ...base, worktree: true, isNew: false })).not.toHaveProperty("base");
    expect(draftRecord({ ...base, worktree: false, isNew: true })).not.toHaveProperty("base");
  });
});

describe("the new task's counts and branch filter", () => {
  it.each([
    [{ working: 2, readyToMerge: 1, checksRunning: 0, other: 1 }, "2 working, 1 ready to merge, 1 other task. Open Tasks."],
    [{ working: 0, readyToMerge: 0, checksRunning: 1, other: 3 }, "1 with checks running, 3 other tasks. Open Tasks."],
    [{ working: 0, readyToMerge: 0, checksRunning: 0, other: 2 }, "2 idle tasks. Open Tasks."],
    [{ working: 0, readyToMerge: 0, checksRunning: 0, other: 0 }, ""],
  ])("counts %j", (c, label) => {
    expect(countsLabel(c)).toBe(label);
  });

  it("matches branches by prefix first", () => {
    expect(filterBranches(["fix-main", "main", "maint"], "main")).toEqual(["main", "maint", "fix-main"]);
    expect(filterBranches(["a", "b"], "")).toEqual(["a", "b"]);
  });
});

describe("the context meter", () => {
  const ev = (type: string, extra: Record<string, unknown>, subagent?: unknown) =>
    ({ id: String(Math.random()), sessionId: "s", seq: 1, subagent, payload: { type, ...extra } }) as AgentEvent;
  it("reads the latest turn end or compaction, warning from 80%", () => {
    const done = ev("turn_completed", { usage: { contextWindow: { usedTokens: 170_000, maxTokens: 200_000 } } });
    expect(meterText(contextUse([done])!)).toEqual({ label: "Context 85% full", tip: "170,000 / 200,000 · 85% used", pct: 85, warn: true });
    expect(contextUse([done, ev("context_compacted", { postTokens: 20_000 })])).toEqual({ used: 20_000, max: 200_000 });
    expect(contextUse([done, ev("turn_completed", { usage: {} }, { id: "x" })])).toEqual({ used: 170_000, max: 200_000 });
    expect(contextUse([ev("context_compacted", { postTokens: 5 })])).toBe(null);
  });
});

describe("the fast-mode notice", () => {
  const ev = (type: string, extra: Record<string, unknown> = {}, subagent?: unknown) =>
    ({ id: String(Math.random()), sessionId: "s", seq: 1, subagent, payload: { type, ...extra } }) as AgentEvent;
  const notice = (text: string) => ev("fast_mode_notice", { text });
  it.each([
    ["the latest of the current turn", [ev("turn_started"), notice("old"), notice("Fast mode on"), ev("assistant_text", { text: "hi" })], "Fast mode on"],
    ["none from an earlier turn", [notice("old"), ev("turn_completed"), ev("user_message", { text: "next" }), ev("turn_started")], null],
    ["a queued message does not start a turn", [ev("turn_started"), notice("kept"), ev("user_message", { text: "q", queued: true })], "kept"],
    ["a subagent's notice is not the session's", [ev("turn_started"), notice("main"), ev("fast_mode_notice", { text: "sub" }, { id: "a" })], "main"],
    ["none at all", [], null],
  ] as const)("%s", (_, events, want) => {
    expect(fastModeNotice([...events])).toBe(want);
  });
});

describe("where a menu opens", () => {
  const view = { width: 1000, height: 800 };
  it.each([
    // anchor top/bottom/left, menu size, what it gets
    ["above when it fits", [500, 530, 100], [200, 300], { left: 100, bottom: 306, top: "auto", maxHeight: 486 }],
    ["below when it does not fit above and below has more room", [100, 130, 100], [200, 300], { left: 100, top: 136, bottom: "auto", maxHeight: 656 }],
    ["above, shortened, when above has more room", [500, 530, 100], [200, 600], { left: 100, bottom: 306, top: "auto", maxHeight: 486 }],
    ["pulled in from the right edge", [500, 530, 900], [240, 100], { left: 752, bottom: 306, top: "auto", maxHeight: 486 }],
  ] as const)("%s", (_, [top, bottom, left], [width, height], want) => {
    expect(popoverPlace({ top, bottom, left }, { width, height }, view)).toEqual(want);
  });
});
