import { describe, expect, it } from "vitest";
import { listStep } from "./roving";

describe("the arrows of a list", () => {
  it.each([
    // key, from, count, orientation, wrap → where the focus goes
    ["ArrowDown", 0, 3, "vertical", false, 1],
    ["ArrowDown", 2, 3, "vertical", false, 2],
    ["ArrowDown", 2, 3, "vertical", true, 0],
    ["ArrowUp", 0, 3, "vertical", false, 0],
    ["ArrowUp", 0, 3, "vertical", true, 2],
    ["ArrowUp", -1, 3, "vertical", false, 2],
    ["ArrowDown", -1, 3, "vertical", false, 0],
    ["Home", 2, 3, "vertical", false, 0],
    ["End", 0, 3, "horizontal", false, 2],
    ["ArrowRight", 1, 3, "horizontal", false, 2],
    ["ArrowLeft", 1, 3, "horizontal", false, 0],
    // across the list's direction an arrow is not the list's
    ["ArrowRight", 1, 3, "vertical", false, null],
    ["ArrowDown", 1, 3, "horizontal", false, null],
    ["Enter", 1, 3, "vertical", false, null],
    ["ArrowDown", 0, 0, "vertical", true, null],
  ] as const)("%s from %i of %i (%s, wrap %s) goes to %s", (key, from, count, orientation, wrap, to) => {
    expect(listStep(key, from, count, orientation, wrap)).toBe(to);
  });
});
