import { describe, expect, it } from "vitest";
import { draftRecord } from "./drafts";
import { countsLabel } from "./NewTask";
import { filterBranches } from "./Pickers";
import { contextUse, meterText } from "./meter";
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
