import { describe, expect, it } from "vitest";
import { letterOf, spaceControlsAt } from "./rail";

describe("the icon rail", () => {
  it.each([
    ["app", "A"],
    ["  nolm web", "N"],
    ["émile", "É"],
    ["👩‍💻 tools", "👩‍💻"],
    ["All Spaces", "A"],
    ["", "?"],
  ])("draws %j as the badge %j", (name, letter) => {
    expect(letterOf(name)).toBe(letter);
  });

  it.each([
    // wide, nothing in the title strip's way: the title strip holds them
    [{ collapsed: false, rail: false, crumb: false }, "title"],
    // on the rail, or with a breadcrumb in the title strip: the sidebar's foot
    [{ collapsed: false, rail: true, crumb: false }, "foot"],
    [{ collapsed: false, rail: true, crumb: true }, "foot"],
    [{ collapsed: false, rail: false, crumb: true }, "foot"],
    [{ collapsed: true, rail: false, crumb: false }, "none"],
  ])("puts the space switcher and Settings for %j in the %s", (state, at) => {
    expect(spaceControlsAt(state)).toBe(at);
  });
});
