import { describe, expect, it } from "vitest";
import { nameHint, savedDate, validSecretName } from "./vault";

describe("secret names", () => {
  it.each([
    ["GITHUB_TOKEN", true],
    ["_1ABC", true],
    ["a", true],
    ["_", true],
    ["1ABC", false],
    ["", false],
    ["WITH-DASH", false],
    ["SPACE NAME", false],
    ["ÜBER", false],
    [`A${"b".repeat(63)}`, true],
    [`A${"b".repeat(64)}`, false],
  ])("%j is valid: %s", (name, ok) => {
    expect(validSecretName(name)).toBe(ok);
  });

  it("hints at a bad name, then at one saved already", () => {
    const saved = [{ name: "GITHUB_TOKEN", modified: "2026-03-04T10:00:00.000Z" }];
    expect(nameHint("", saved)).toBe("Letters, digits and _, like GITHUB_TOKEN.");
    expect(nameHint("1ABC", saved)).toBe("Letters, digits and _, like GITHUB_TOKEN.");
    expect(nameHint("_1ABC", saved)).toBeNull();
    expect(nameHint("GITHUB_TOKEN", saved)).toBe("GITHUB_TOKEN is saved already; this replaces it.");
  });

  it("dates a row by short month, day and year, and leaves an unreadable stamp empty", () => {
    expect(savedDate("2026-03-04T10:00:00.000Z")).toBe("Saved Mar 4, 2026");
    expect(savedDate("soon")).toBe("");
  });
});
