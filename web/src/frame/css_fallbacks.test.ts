// The desktop window's engine (Chromium 102) drops a declaration that uses
// color-mix(); each one needs a plain declaration of the same property
// before it, or banners, borders and selected rows lose their colours there.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("..", import.meta.url));

function cssFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return cssFiles(path);
    return entry.name.endsWith(".css") ? [path] : [];
  });
}

// The declarations of a rule body in order: [property, value].
function declarations(css: string): [string, string][] {
  const out: [string, string][] = [];
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const body of bare.matchAll(/\{([^{}]*)\}/g)) {
    for (const declaration of body[1].split(";")) {
      const colon = declaration.indexOf(":");
      if (colon < 0) continue;
      out.push([declaration.slice(0, colon).trim(), declaration.slice(colon + 1).trim()]);
    }
  }
  return out;
}

// A color-mix() that only a var()'s fallback holds is never used while the
// variable is set, and a custom property keeps any text.
function needsFallback(property: string, value: string): boolean {
  if (property.startsWith("--")) return false;
  return value.replace(/var\(--[\w-]+,[^()]*(\([^()]*(\([^()]*\)[^()]*)*\)[^()]*)*\)/g, "").includes("color-mix(");
}

function missingFallbacks(css: string): string[] {
  const list = declarations(css);
  const missing: string[] = [];
  list.forEach(([property, value], i) => {
    if (!needsFallback(property, value)) return;
    const before = i > 0 ? list[i - 1] : undefined;
    if (!before || before[0] !== property || needsFallback(before[0], before[1])) missing.push(`${property}: ${value}`);
  });
  return missing;
}

describe("colour fallbacks for Chromium 102", () => {
  it("finds a color-mix() without a plain declaration before it", () => {
    expect(missingFallbacks(".a { color: red; background: color-mix(in srgb, red 5%, blue); }")).toEqual(["background: color-mix(in srgb, red 5%, blue)"]);
    expect(missingFallbacks(".a { background: red; background: color-mix(in srgb, red 5%, blue); }")).toEqual([]);
    expect(missingFallbacks(".a { --x: color-mix(in srgb, red 5%, blue); color: var(--m, color-mix(in srgb, red 5%, blue)); }")).toEqual([]);
  });

  it("holds for every style sheet of the page", () => {
    const found = cssFiles(root).flatMap((file) => missingFallbacks(readFileSync(file, "utf8")).map((d) => `${file.slice(root.length)}: ${d}`));
    expect(found).toEqual([]);
  });
});
