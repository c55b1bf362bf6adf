// The sidebar's "Working" is read on the sidebar, on a hovered row and on
// the selected one, in every theme, light and dark: 4.5:1 at least.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { evaluate, readAliases, readThemes, themeScopes } from "../../scripts/color-mix";
import { contrast, declared, over } from "../../scripts/contrast";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const frameCss = read("../frame/frame.css");
const sidebarCss = read("./sidebar.css");
const themes = readThemes(frameCss);
const aliases = readAliases([sidebarCss], themes);

describe("the sidebar's Working", () => {
  const text = declared(sidebarCss, ".sb-working", "color");
  const rows: [string, string][] = [
    ["the sidebar", declared(sidebarCss, ".sb", "background")],
    ["a hovered row", declared(sidebarCss, ".sb-row:hover", "background")],
    ["the selected row", declared(sidebarCss, ".sb-row[data-selected]", "background")],
  ];
  it.each(themeScopes(themes).map((s) => [s.selector, s] as const))("reads at 4.5:1 in %s", (_name, scope) => {
    const inScope = { vars: scope.vars, aliases };
    const panel = evaluate(declared(sidebarCss, ".sb", "background"), inScope)!;
    const colour = evaluate(text, inScope);
    expect(colour, text).not.toBeNull();
    for (const [where, background] of rows) {
      const under = evaluate(background, inScope)!;
      expect(contrast(over(colour!, panel), over(under, panel)), where).toBeGreaterThanOrEqual(4.5);
    }
  });
});
