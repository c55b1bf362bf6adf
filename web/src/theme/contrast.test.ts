// Text reads at 4.5:1 at least in every theme, light and dark: each text
// colour a theme defines on each surface it defines, and each text colour a
// sheet of the page sets, on the background its rule sets or else on every
// surface it may sit on.
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { evaluate, readAliases, readThemes, themeScopes } from "../../scripts/color-mix";
import { contrast, declared, lastValue, over, type Rgba } from "../../scripts/contrast";

const src = fileURLToPath(new URL("..", import.meta.url));
const sheetNames = (readdirSync(src, { recursive: true }) as string[]).filter((f) => f.endsWith(".css")).sort();
const sheets = new Map(sheetNames.map((f) => [f, readFileSync(src + f, "utf8")]));
const themes = readThemes(sheets.get("frame/frame.css")!);
const aliases = readAliases([...sheets.values()], themes);
const scopes = themeScopes(themes).map((s) => [s.selector, s] as const);

const SURFACES = ["--bg", "--panel", "--hover"];
const TEXTS = ["--fg", "--muted", "--accent", "--danger", "--warn", "--added", "--merged"];
// Text drawn on a filled colour.
const ON_FILLS = [
  ["--accent-fg", "--accent"],
  ["--danger-fg", "--danger"],
];

// A sheet drawn on a ground of its own rather than on the theme's surfaces.
const GROUNDS: Record<string, string> = {
  "onboarding/onboarding.css": declared(sheets.get("onboarding/onboarding.css")!, ".ob-layer", "background"),
};

// Inactive controls need not meet the ratio.
const INACTIVE = /:disabled|\[disabled\]|\[aria-disabled/;

const ratio = (text: Rgba, under: Rgba) => Math.round(contrast(over(text, under), under) * 100) / 100;

describe("the theme's text colours on its surfaces", () => {
  it.each(scopes)("%s", (_name, scope) => {
    const colour = (name: string) => {
      const value = evaluate(`var(${name})`, { vars: scope.vars, aliases });
      expect(value, `${name} is set`).not.toBeNull();
      return value!;
    };
    const pairs = [...TEXTS.flatMap((t) => SURFACES.map((s) => [t, s])), ...ON_FILLS];
    const low = pairs.map(([t, s]) => [`${t} on ${s}`, ratio(colour(t), colour(s))] as const).filter(([, r]) => r < 4.5);
    expect(low).toEqual([]);
  });
});

describe("the text colours the sheets set", () => {
  it.each(scopes)("%s", (_name, scope) => {
    const inScope = { vars: scope.vars, aliases };
    const surfaces = SURFACES.map((s) => evaluate(`var(${s})`, inScope)!);
    const low: string[] = [];
    for (const [file, css] of sheets) {
      const ground = GROUNDS[file] ? [evaluate(GROUNDS[file], inScope)!] : surfaces;
      const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
      const rules = [...bare.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => [m[1].trim().replace(/\s+/g, " "), m[2]] as const);
      const colours = new Map(rules.flatMap(([s, body]) => (lastValue(body, "color") === null ? [] : [[s, lastValue(body, "color")!]])));
      for (const [selector, body] of rules) {
        if (selector.startsWith(":root") || INACTIVE.test(selector)) continue;
        // A variant that sets only a fill keeps the text colour of its base rule.
        const text = lastValue(body, "color") ?? colours.get(selector.replace(/(\[[^\]]*\]|:[a-z-]+)+$/, "")) ?? null;
        const colour = text === null ? null : evaluate(text, inScope);
        // currentColor, inherit and clear text (a mirror, a gradient's clip) are read elsewhere or not at all.
        if (!colour || colour[3] === 0) continue;
        const fill = lastValue(body, "background(?:-color)?");
        const fillColour = fill === null ? null : evaluate(fill, inScope);
        const unders = fillColour && fillColour[3] > 0 ? ground.map((g) => over(fillColour, g)) : ground;
        const worst = Math.min(...unders.map((u) => ratio(colour, u)));
        if (worst < 4.5) low.push(`${file} ${selector}: ${worst}`);
      }
    }
    expect(low).toEqual([]);
  });
});
