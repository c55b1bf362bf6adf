import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { lowerColorMixes, readThemes } from "./color-mix";

// A dark variant of a theme takes what it leaves unset from the theme.
const themes = readThemes(`
/* the light base */
:root { --fg: #1f2328; --bg: #ffffff; --accent: #10b981; --border: #e5e7eb; --accent-rgb: 16 185 129; }
:root.dark { --fg: #e6e6e6; --bg: #16181d; --accent: #34d399; --border: #2a2e36; --accent-rgb: 52 211 153; }
:root[data-theme="night"] { --accent: #ff0000; }
:root[data-theme="night"].dark { --bg: #000000; }
html, body { margin: 0; }
`);

// The property each theme's block sets for the one lowered mix.
function lowered(css: string): { sheet: string; byTheme: Record<string, string> } {
  const out = lowerColorMixes([css], themes);
  const byTheme: Record<string, string> = {};
  for (const m of out.themeBlocks.matchAll(/([^{}]+)\{--cm-[0-9a-f]+:([^;}]+)\}/g)) byTheme[m[1]] = m[2];
  return { sheet: out.sheets[0], byTheme };
}

describe("lowering color-mix() for the window's engine", () => {
  it.each([
    [
      "a share of a colour over transparent",
      ".a{background:color-mix(in srgb, var(--accent) 12%, transparent)}",
      ["rgb(16 185 129 / 0.12)", "rgb(52 211 153 / 0.12)", "rgb(255 0 0 / 0.12)", "rgb(255 0 0 / 0.12)"],
    ],
    [
      "two colours mixed",
      ".a{border-color:color-mix(in srgb,var(--accent) 60%,var(--border))}",
      ["rgb(101 203 171 / 1)", "rgb(48 145 113 / 1)", "rgb(245 92 94 / 1)", "rgb(170 18 22 / 1)"],
    ],
    [
      "a missing share is the rest",
      ".a{color:color-mix(in srgb, var(--bg) 80%, black)}",
      ["rgb(204 204 204 / 1)", "rgb(18 19 23 / 1)", "rgb(204 204 204 / 1)", "rgb(0 0 0 / 1)"],
    ],
    [
      "an unset property's fallback",
      ".a{color:color-mix(in srgb, var(--selected, var(--fg)) 50%, transparent)}",
      ["rgb(31 35 40 / 0.5)", "rgb(230 230 230 / 0.5)", "rgb(31 35 40 / 0.5)", "rgb(230 230 230 / 0.5)"],
    ],
    [
      "a channel triple in rgb()",
      ".a{color:color-mix(in srgb, rgb(var(--accent-rgb) / 50%) 50%, transparent)}",
      ["rgb(16 185 129 / 0.25)", "rgb(52 211 153 / 0.25)", "rgb(16 185 129 / 0.25)", "rgb(52 211 153 / 0.25)"],
    ],
    [
      "a property of the sheet's own that names a theme's",
      ".sb{--sb-accent:var(--accent, #2f81f7)}.a{color:color-mix(in srgb, var(--sb-accent) 35%, transparent)}",
      ["rgb(16 185 129 / 0.35)", "rgb(52 211 153 / 0.35)", "rgb(255 0 0 / 0.35)", "rgb(255 0 0 / 0.35)"],
    ],
  ])("%s", (_name, css, colours) => {
    const { sheet, byTheme } = lowered(css);
    expect(sheet).not.toContain("color-mix");
    expect(sheet).toMatch(/var\(--cm-[0-9a-f]{10}\)/);
    expect([byTheme[":root"], byTheme[":root.dark"], byTheme[':root[data-theme="night"]'], byTheme[':root[data-theme="night"].dark']]).toEqual(colours);
  });

  it("keeps a fallback before the mix and lowers one inside another property's fallback", () => {
    const { sheet } = lowered(".a{border:1px solid rgb(0 0 0 / 14%);border:1px solid var(--line, color-mix(in srgb, var(--fg) 14%, transparent))}");
    expect(sheet).toMatch(/^\.a\{border:1px solid rgb\(0 0 0 \/ 14%\);border:1px solid var\(--line, var\(--cm-[0-9a-f]{10}\)\)\}$/);
  });

  it("leaves a mix without var() to the minifier and names one mix once across sheets", () => {
    const out = lowerColorMixes(
      [
        ".a{color:color-mix(in srgb, currentColor 18%, transparent)}",
        ".b{color:color-mix(in srgb, var(--fg) 8%, transparent)}",
        ".c{color:color-mix(in srgb,var(--fg) 8%,transparent)}",
      ],
      themes,
    );
    expect(out.sheets[0]).toBe(".a{color:color-mix(in srgb, currentColor 18%, transparent)}");
    const names = out.sheets.slice(1).map((s) => /var\((--cm-[0-9a-f]+)\)/.exec(s)?.[1]);
    expect(names[0]).toBe(names[1]);
    expect(out.themeBlocks.split("--cm-").length - 1).toBe(themes.length);
  });

  it("refuses a mix it cannot compute, which the window would not draw", () => {
    expect(() => lowerColorMixes([".a{color:color-mix(in srgb, var(--nowhere) 8%, transparent)}"], themes)).toThrow(
      "color-mix(in srgb, var(--nowhere) 8%, transparent) cannot be computed for :root",
    );
  });

  it("computes every mix of the interface's own sheets in every theme", () => {
    const own = readThemes(readFileSync(new URL("../src/frame/frame.css", import.meta.url), "utf8"));
    expect(own.map((t) => t.selector)).toContain(':root[data-theme="gruvbox"].dark');
    const sheets = ["sidebar/sidebar.css", "composer/composer.css", "frame/frame.css", "botchat/botchat.css", "notices/notices.css"].map((f) =>
      readFileSync(new URL(`../src/${f}`, import.meta.url), "utf8"),
    );
    const out = lowerColorMixes(sheets, own);
    for (const sheet of out.sheets) expect(sheet).not.toMatch(/color-mix\([^;]*var\(/);
  });
});
