import { describe, expect, it } from "vitest";
import { dayLabel, formatCount, formatSize, lastSegment, localTimestamp, relativeAge, truncate } from "./format";
import { zoomedIn, zoomedOut } from "./zoom";
import { PREFS, readPref } from "../prefs/registry";
import { memoryStorage, setStorage } from "../prefs/storage";
import { primaryHeld } from "./platform";

describe("zoom steps", () => {
  it.each([
    [1, "in", 1.15],
    [1.1, "in", 1.15],
    [3, "in", 3],
    [2.5, "in", 3],
    [0.5, "out", 0.5],
    [1, "out", 0.85],
    [1.15, "out", 1],
  ])("from %s %s goes to %s", (from, direction, to) => {
    expect(direction === "in" ? zoomedIn(from) : zoomedOut(from)).toBe(to);
  });

  it("reads a stored zoom outside 0.5..3 or of text as 1", () => {
    for (const [stored, read] of [
      ["4", 1],
      ['"2"', 1],
      ["0.75", 0.75],
      ["3", 3],
    ] as const) {
      setStorage(memoryStorage({ "ulo.zoom": stored }));
      expect(readPref(PREFS.zoom)).toBe(read);
    }
    setStorage(null);
  });
});

describe("formatting", () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);
  it.each([
    [new Date(2026, 5, 15, 11, 59, 30), "now"],
    [new Date(2026, 5, 15, 11, 15), "45m"],
    [new Date(2026, 5, 15, 1, 0), "11h"],
    [new Date(2026, 5, 10, 12, 0), "5d"],
    [new Date(2026, 4, 2, 12, 0), "May 2"],
  ])("age of %s is %s", (then, text) => {
    expect(relativeAge(then, now)).toBe(text);
  });

  it("labels days", () => {
    expect(dayLabel(new Date(2026, 5, 15, 1), now)).toBe("Today");
    expect(dayLabel(new Date(2026, 5, 14, 23), now)).toBe("Yesterday");
    expect(dayLabel(new Date(2026, 2, 3), now)).toBe("Mar 3");
    expect(dayLabel(new Date(2025, 2, 3), now)).toBe("Mar 3, 2025");
  });

  it.each([
    [999, "999"],
    [1000, "1k"],
    [1250, "1.3k"],
    [2_000_000, "2M"],
  ])("count %s is %s", (n, text) => expect(formatCount(n)).toBe(text));

  it.each([
    [12, "12 B"],
    [1500, "1.5 KB"],
    [3_000_000, "3 MB"],
  ])("size %s is %s", (n, text) => expect(formatSize(n)).toBe(text));

  it("truncates without splitting a surrogate pair", () => {
    expect(truncate("abcdef", 3)).toBe("abc…");
    expect(truncate("ab😀cd", 3)).toBe("ab…");
    expect(truncate("abc", 3)).toBe("abc");
  });

  it("takes the last path segment", () => {
    expect(lastSegment("/a/b/")).toBe("b");
    expect(lastSegment("C:\\w\\proj")).toBe("proj");
    expect(lastSegment("name")).toBe("name");
  });

  it("writes local timestamps with the zone offset", () => {
    expect(localTimestamp(new Date(2026, 0, 2, 3, 4, 5))).toMatch(/^2026-01-02T03:04:05[+-]\d\d:\d\d$/);
  });
});

describe("the primary modifier", () => {
  it.each<[string, boolean, boolean, boolean, boolean]>([
    ["Control on Linux", false, true, false, true],
    ["the Super key on Linux", false, false, true, false],
    ["Command on a Mac", true, false, true, true],
    ["Control on a Mac", true, true, false, false],
  ])("%s", (_, mac, ctrlKey, metaKey, held) => {
    expect(primaryHeld({ ctrlKey, metaKey }, mac)).toBe(held);
  });
});
