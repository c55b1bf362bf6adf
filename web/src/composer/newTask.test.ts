import { describe, expect, it } from "vitest";
import { countsLabel, countTasks } from "./NewTask";
import type { PrMark } from "../pulls/state";
import type { SessionIndexItem } from "../store/types";

const item = (id: string) => ({ sessionId: id, projectPath: "/p", branch: id }) as SessionIndexItem;
const mark = (over: Partial<PrMark>): PrMark => ({
  number: 1,
  url: "https://github.com/o/r/pull/1",
  headRefName: "x",
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});

describe("the new-task page's counts", () => {
  it("counts tasks ready to merge and with checks running from their pull requests", () => {
    const marks: Record<string, PrMark> = {
      ready: mark({}),
      checks: mark({ checksState: "RUNNING" }),
      merged: mark({ state: "MERGED" }),
      busy: mark({}),
    };
    const items = ["ready", "checks", "merged", "busy", "plain"].map(item);
    const c = countTasks(
      items,
      (i) => (i.sessionId === "busy" ? "in_progress" : "idle"),
      (i) => marks[i.sessionId],
    );
    expect(c).toEqual({ working: 1, readyToMerge: 1, checksRunning: 1, other: 2 });
    expect(countsLabel(c)).toBe("1 working, 1 ready to merge, 1 with checks running, 2 other tasks. Open Tasks.");
  });
});
