import { describe, expect, it } from "vitest";

import { anchorAt, drawnStart, ESTIMATE_PX, layout, visibleRange } from "./window";

const keys = Array.from({ length: 100 }, (_, n) => `t${n}`);

describe("windowing", () => {
  it("draws the last turns, or from the pinned one while it is loaded", () => {
    expect(drawnStart(keys, 24, null)).toBe(76);
    expect(drawnStart(keys.slice(0, 10), 24, null)).toBe(0);
    expect(drawnStart(keys, 24, "t50")).toBe(50);
    // newer turns below the pin do not move the start
    expect(drawnStart([...keys, "t100", "t101"], 24, "t50")).toBe(50);
    // older pages above it shift its index, not the turn
    expect(drawnStart(["o1", "o2", ...keys], 24, "t50")).toBe(52);
    expect(drawnStart(keys, 24, "gone")).toBe(76);
  });

  it("lays out measured and estimated heights and finds the rows in view", () => {
    const heights = new Map([
      ["t0", 100],
      ["t1", 300],
    ]);
    const { tops, total } = layout(keys.slice(0, 4), heights);
    expect(tops).toEqual([0, 100, 400, 400 + ESTIMATE_PX]);
    expect(total).toBe(400 + 2 * ESTIMATE_PX);
    const all = layout(keys, new Map());
    const [from, to] = visibleRange(all.tops, all.total, 50 * ESTIMATE_PX, 800, 0);
    expect(from).toBe(50);
    expect(to).toBe(50 + Math.ceil(800 / ESTIMATE_PX));
    expect(visibleRange([], 0, 0, 800)).toEqual([0, 0]);
  });

  it("anchors on the first row reaching into the view", () => {
    const heights = new Map([
      ["t0", 100],
      ["t1", 300],
    ]);
    const { tops } = layout(keys.slice(0, 3), heights);
    expect(anchorAt(keys.slice(0, 3), tops, heights, 150)).toEqual({ key: "t1", delta: 50 });
    expect(anchorAt(keys.slice(0, 3), tops, heights, 0)).toEqual({ key: "t0", delta: 0 });
  });
});
