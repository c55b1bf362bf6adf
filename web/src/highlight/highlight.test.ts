import { describe, expect, it } from "vitest";
import { createBlockCache } from "./blockCache";
import { languageOf } from "./highlighter";

describe("the code-block cache", () => {
  it("keeps the newest blocks of each theme pair and drops the oldest first", () => {
    const cache = createBlockCache(3);
    for (const k of ["a", "b", "c"]) cache.set("light dark", k, [[{ content: k }]]);
    cache.set("other pair", "a", []);
    // reading "a" does not make it newer: the block stored first goes first
    expect(cache.get("light dark", "a")).toEqual([[{ content: "a" }]]);
    cache.set("light dark", "d", []);
    expect(cache.get("light dark", "a")).toBeUndefined();
    expect(cache.get("light dark", "b")).toBeDefined();
    expect(cache.size("light dark")).toBe(3);
    expect(cache.size("other pair")).toBe(1);
  });
});

describe("the language of a file", () => {
  it.each([
    ["src/a.ts", "ts"],
    ["main.cpp", "cpp"],
    ["x/y.h", "cpp"],
    ["run.py", "py"],
    ["Makefile", "make"],
    ["CMakeLists.txt", "cmake"],
    ["notes.txt", ""],
    ["LICENSE", ""],
    [".env", ""],
    ["page.HTML", "html"],
  ])("%s is %s", (path, lang) => {
    expect(languageOf(path)).toBe(lang);
  });
});
