import { describe, expect, it } from "vitest";
import type { SplitGroup } from "../store/types";
import { applyDrop, dropLabel, paneOrder, pruneGroups, regionAt, removeFromGroups, type DropRegion } from "./splitGroups";
import { stepProjectFilter, stepSpace } from "./filterStep";
import { memoryStorage, setStorage } from "../prefs";
import { dropGoneSession, readGroups, splitGroupsStore } from "./splitStore";

const g = (id: number, ...columns: string[][]): SplitGroup => ({ id, columns, space: null });

describe("drop regions on the chat", () => {
  const groups = [g(1, ["a", "b"], ["c"])];
  it.each<[string, string | null, DropRegion, string]>([
    ["x", "a", "center", "Replace"],
    ["x", "a", "top", "Open above"],
    ["x", "a", "bottom", "Open below"],
    ["x", "a", "left", "Open on the left"],
    ["x", "a", "right", "Open on the right"],
    ["b", "c", "center", "Swap"],
    ["b", "c", "top", "Move above"],
    ["b", "c", "bottom", "Move below"],
    ["b", "c", "left", "Move to the left"],
    ["b", "c", "right", "Move to the right"],
    ["a", null, "center", "Open"],
    ["a", null, "left", "Open"],
  ])("%s onto %s at %s reads %s", (dragged, target, region, label) => {
    expect(dropLabel(groups, dragged, target, region)).toBe(label);
  });

  it("reads the region from the point: edges within a quarter, else the centre", () => {
    expect(regionAt(10, 50, 100, 100)).toBe("left");
    expect(regionAt(95, 50, 100, 100)).toBe("right");
    expect(regionAt(50, 5, 100, 100)).toBe("top");
    expect(regionAt(50, 90, 100, 100)).toBe("bottom");
    expect(regionAt(50, 50, 100, 100)).toBe("center");
  });
});

describe("what a drop does to the groups", () => {
  it("opens a new group beside a session in none, numbered after the largest id", () => {
    expect(applyDrop([g(4, ["p"], ["q"])], "x", "a", "right", "work")).toEqual([g(4, ["p"], ["q"]), { id: 5, columns: [["a"], ["x"]], space: "work" }]);
    expect(applyDrop([], "x", "a", "top", null)).toEqual([g(1, ["x", "a"])]);
    expect(applyDrop([], "x", "a", "left", null)).toEqual([g(1, ["x"], ["a"])]);
  });

  it("inserts into the target's column above or below it, and a new column left or right", () => {
    const groups = [g(1, ["a", "b"], ["c"])];
    expect(applyDrop(groups, "x", "b", "top", null)).toEqual([g(1, ["a", "x", "b"], ["c"])]);
    expect(applyDrop(groups, "x", "b", "bottom", null)).toEqual([g(1, ["a", "b", "x"], ["c"])]);
    expect(applyDrop(groups, "x", "c", "left", null)).toEqual([g(1, ["a", "b"], ["x"], ["c"])]);
    expect(groups).toEqual([g(1, ["a", "b"], ["c"])]);
  });

  it("swaps two of one group at the centre and replaces a target of another", () => {
    expect(applyDrop([g(1, ["a", "b"], ["c"])], "a", "c", "center", null)).toEqual([g(1, ["c", "b"], ["a"])]);
    expect(applyDrop([g(1, ["a", "b"]), g(2, ["c"], ["d"])], "a", "c", "center", null)).toEqual([g(2, ["a"], ["d"])]);
  });

  it("takes the session out of its old group first; a group left with one disappears", () => {
    expect(applyDrop([g(1, ["a"], ["b"]), g(2, ["c"], ["d"])], "a", "c", "bottom", null)).toEqual([g(2, ["c", "a"], ["d"])]);
    // moving inside the group closes the emptied column
    expect(applyDrop([g(1, ["a"], ["b", "c"])], "a", "c", "bottom", null)).toEqual([g(1, ["b", "c", "a"])]);
  });

  it("drops sessions that no longer exist", () => {
    const gone = new Set(["b"]);
    expect(pruneGroups([g(1, ["a", "b"], ["c"]), g(2, ["b"], ["d"])], (id) => !gone.has(id))).toEqual([g(1, ["a"], ["c"])]);
  });

  it("closes a pane: the session leaves, a group of one disappears", () => {
    expect(removeFromGroups([g(1, ["a", "b"], ["c"])], "c")).toEqual([g(1, ["a", "b"])]);
    expect(removeFromGroups([g(1, ["a"], ["b"])], "a")).toEqual([]);
  });

  it("counts panes row by row across the columns", () => {
    expect(paneOrder(g(1, ["a", "b"], ["c"], ["d", "e", "f"]))).toEqual(["a", "c", "d", "b", "e", "f"]);
  });
});

describe("the project filter's steps", () => {
  it("cycles All Projects and each project, counting from where the filter stands after a second", () => {
    let r = stepProjectFilter(["p", "q"], null, null, 0);
    expect(r.next).toBe("p");
    r = stepProjectFilter(["p", "q"], "p", r.held, 2000);
    expect(r.next).toBe("q");
    r = stepProjectFilter(["p", "q"], "q", r.held, 4000);
    expect(r.next).toBe(null);
  });

  it("keeps a quick run of clicks in the order it started with", () => {
    // the second click comes 300 ms later; the list put q first meanwhile
    const first = stepProjectFilter(["p", "q", "r"], null, null, 1000);
    expect(first.next).toBe("p");
    const second = stepProjectFilter(["q", "p", "r"], "p", first.held, 1300);
    expect(second.next).toBe("q");
    const third = stepProjectFilter(["q", "p", "r"], "q", second.held, 1600);
    expect(third.next).toBe("r");
    // past the second, the new order counts: after q comes p
    expect(stepProjectFilter(["q", "p", "r"], "q", second.held, 2400).next).toBe("p");
  });

  it("steps back and forth, and a filter no longer listed counts from All Projects", () => {
    expect(stepProjectFilter(["p", "q"], null, null, 0, -1).next).toBe("q");
    expect(stepProjectFilter(["p", "q"], "gone", null, 0).next).toBe("p");
    expect(stepProjectFilter([], null, null, 0).next).toBe(null);
  });

  it("cycles the spaces through All Spaces", () => {
    expect(stepSpace(["w", "h"], null)).toBe("w");
    expect(stepSpace(["w", "h"], "h")).toBe(null);
  });
});

describe("stored groups of a session that is gone", () => {
  it("drop it, and a group left with one session goes, in the stored preference too", () => {
    const storage = memoryStorage();
    setStorage(storage);
    splitGroupsStore.set([g(1, ["a", "b"], ["c"]), g(2, ["d"], ["e"])]);
    dropGoneSession("a");
    dropGoneSession("e");
    dropGoneSession("never-grouped");
    expect(readGroups()).toEqual([g(1, ["b"], ["c"])]);
    expect(JSON.parse(storage.getItem("ulo.splitGroups")!)).toEqual([g(1, ["b"], ["c"])]);
    setStorage(null);
  });
});
