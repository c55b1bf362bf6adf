import { describe, expect, it } from "vitest";
import { draftRecord } from "./drafts";
import { countsLabel } from "./NewTask";
import { filterBranches } from "./Pickers";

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
