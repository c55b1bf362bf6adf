import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
// @ts-expect-error plain script without types
import { firstViewFiles, laterViewFaults, lazyImports } from "./budget.mjs";

describe("the later views of the budget check", () => {
  const src = mkdtempSync(join(tmpdir(), "budget-src-"));
  afterAll(() => rmSync(src, { recursive: true, force: true }));
  mkdirSync(join(src, "panel"));
  writeFileSync(join(src, "panel", "Panel.tsx"), "export function Panel() { return null; }");
  writeFileSync(join(src, "Tabs.tsx"), "export function Tabs() { return null; }");
  writeFileSync(
    join(src, "App.tsx"),
    '// lazyView(() => import("./Commented"), "X")\nconst P = lazyView(() => import("./panel/Panel"), "Panel");\n' +
      'const T = lazyView<{ a: string }, typeof import("./Tabs")>(\n  () => import(\'./Tabs\'),\n  "Tabs",\n);',
  );
  writeFileSync(join(src, "App.test.tsx"), 'lazyView(() => import("./Nowhere"), "X");');
  const panel = join(src, "panel", "Panel.tsx");
  const tabs = join(src, "Tabs.tsx");

  it("finds each inline lazy import and resolves it, tests left out", () => {
    const found = lazyImports(src)
      .map((l: { module: string }) => l.module)
      .sort();
    expect(found).toEqual([panel, tabs].sort());
  });

  it("accepts chunks of their own and names a view in the entry or in a preloaded chunk", () => {
    const html = '<script type="module" src="/assets/index.js"></script><link rel="modulepreload" href="/assets/shared.js">';
    const first = firstViewFiles(html);
    const lazies = [{ module: panel }, { module: tabs }];
    const own = [
      { file: "/assets/index.js", entry: true, dynamicEntry: false, facade: "/x/main.tsx", modules: ["/x/main.tsx"] },
      { file: "/assets/Panel.js", entry: false, dynamicEntry: true, facade: panel, modules: [panel] },
      { file: "/assets/Tabs.js", entry: false, dynamicEntry: true, facade: tabs, modules: [tabs] },
    ];
    expect(laterViewFaults(own, first, lazies)).toEqual([]);
    const merged = [
      { file: "/assets/index.js", entry: true, dynamicEntry: false, facade: "/x/main.tsx", modules: ["/x/main.tsx", panel] },
      { file: "/assets/shared.js", entry: false, dynamicEntry: true, facade: tabs, modules: [tabs] },
    ];
    expect(laterViewFaults(merged, first, lazies)).toEqual([`${panel}: not a chunk of its own`, `${tabs}: loaded with the first view`]);
  });
});
