// The sidebar's "Working" is read on the sidebar, on a hovered row and on
// the selected one, in every theme, light and dark: 4.5:1 at least.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { evaluate, readAliases, readThemes, themeScopes } from "../../scripts/color-mix";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const frameCss = read("../frame/frame.css");
const sidebarCss = read("./sidebar.css");
const themes = readThemes(frameCss);
const aliases = readAliases([sidebarCss], themes);

// The last value a rule of the sheet gives the property (the one a current
// engine keeps).
function declared(css: string, selector: string, property: string): string {
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const at = bare.indexOf(`${selector} {`);
  if (at < 0) throw new Error(`no rule ${selector}`);
  const body = bare.slice(bare.indexOf("{", at) + 1, bare.indexOf("}", at));
  const values = [...body.matchAll(new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*([^;]+)`, "g"))].map((m) => m[1].trim());
  if (!values.length) throw new Error(`${selector} sets no ${property}`);
  return values[values.length - 1];
}

type Rgba = [number, number, number, number];
const over = (top: Rgba, under: Rgba): Rgba => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1) as Rgba;
const luminance = ([r, g, b]: Rgba) => {
  const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrast = (a: Rgba, b: Rgba) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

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
