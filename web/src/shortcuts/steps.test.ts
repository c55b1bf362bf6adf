import { describe, expect, it } from "vitest";
import { holdsChordModifiers, jumpDigit, stepFilter, stepRow, stepSection } from "./steps";

describe("stepping", () => {
  const rows = ["a", "b", "c"];
  it.each([
    ["b", 1, "c"],
    ["c", 1, "a"], // forward wraps
    ["b", -1, "a"],
    ["a", -1, "a"], // backward stops
    [null, 1, "a"],
    [null, -1, null],
    ["gone", 1, "a"],
  ] as const)("row from %s by %d is %s", (from, dir, to) => {
    expect(stepRow([...rows], from, dir)).toBe(to);
  });

  it("walks sections by their first rows, wrapping forward and stopping backward", () => {
    const sections = [["p1", "p2"], [], ["s1"], ["t1", "t2"]];
    expect(stepSection(sections, "p2", 1)).toBe("s1");
    expect(stepSection(sections, "t2", 1)).toBe("p1");
    expect(stepSection(sections, "t1", -1)).toBe("s1");
    expect(stepSection(sections, "p2", -1)).toBe("p1");
    expect(stepSection(sections, null, 1)).toBe("p1");
    expect(stepSection([], null, 1)).toBeNull();
  });

  it("steps the project filter through the unfiltered place and each project, wrapping", () => {
    const keys = ["/a", "/b"];
    expect(stepFilter(keys, null, 1)).toBe("/a");
    expect(stepFilter(keys, "/b", 1)).toBeNull();
    expect(stepFilter(keys, null, -1)).toBe("/b");
    expect(stepFilter(keys, "/a", -1)).toBeNull();
  });

  it("numbers the first ten rows 1 to 9 and 0", () => {
    expect([0, 1, 8, 9, 10].map(jumpDigit)).toEqual(["1", "2", "9", "0", null]);
  });
});

describe("holding the row steps' modifiers", () => {
  const keys = (ctrl: boolean, shift: boolean, alt: boolean) => ({ ctrlKey: ctrl, metaKey: false, shiftKey: shift, altKey: alt });
  const chord = (meta: boolean, shift: boolean, alt: boolean) => ({ key: "ArrowUp", meta, shift, alt });
  it.each([
    ["the default Primary+Shift, held", chord(true, true, false), keys(true, true, false), true],
    ["the default, Alt held too", chord(true, true, false), keys(true, true, true), false],
    ["a chord moved to Primary+Alt, held", chord(true, false, true), keys(true, false, true), true],
    ["a chord moved to Primary+Alt, the default's keys held", chord(true, false, true), keys(true, true, false), false],
    ["a chord without modifiers", chord(false, false, false), keys(false, false, false), false],
    ["an unbound step", null, keys(true, true, false), false],
  ] as const)("%s", (_name, c, e, want) => {
    expect(holdsChordModifiers(c, e)).toBe(want);
  });
});
