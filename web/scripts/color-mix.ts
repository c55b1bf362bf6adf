// The desktop window's engine (Chromium 102) has no color-mix(): one that
// holds a var() parses, replaces any fallback before it, and then fails when
// its value is computed. Each such mix is computed here for every theme of
// frame.css and read from a custom property that the themes' own selectors
// set, so the window draws what a current browser draws.
import { createHash } from "node:crypto";

export interface Theme {
  selector: string;
  vars: Map<string, string>;
}

type Rgba = [number, number, number, number];

// The top-level ":root…" rules of a style sheet, in order, each with the
// custom properties it sets.
export function readThemes(css: string): Theme[] {
  const out: Theme[] = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const rule = /([^{}]+)\{([^{}]*)\}/g;
  for (let m = rule.exec(text); m; m = rule.exec(text)) {
    const selector = m[1].trim();
    if (!selector.startsWith(":root")) continue;
    out.push({ selector, vars: declarations(m[2]) });
  }
  return out;
}

function declarations(body: string): Map<string, string> {
  const vars = new Map<string, string>();
  const decl = /(--[A-Za-z0-9_-]+)\s*:\s*([^;]*)/g;
  for (let m = decl.exec(body); m; m = decl.exec(body)) vars.set(m[1], m[2].trim());
  return vars;
}

// What each theme's selector sees: the light base under everything, the
// dark base under a dark variant, a theme's light block under its dark one.
export function themeScopes(themes: Theme[]): { selector: string; vars: Map<string, string> }[] {
  const bySelector = new Map(themes.map((t) => [t.selector, t.vars]));
  return themes.map((t) => {
    const layers: (Map<string, string> | undefined)[] = [bySelector.get(":root")];
    const dark = t.selector.endsWith(".dark");
    if (dark) layers.push(bySelector.get(":root.dark"));
    if (dark && t.selector !== ":root.dark") layers.push(bySelector.get(t.selector.slice(0, -".dark".length)));
    layers.push(t.vars);
    const vars = new Map<string, string>();
    for (const layer of layers) for (const [k, v] of layer ?? []) vars.set(k, v);
    return { selector: t.selector, vars };
  });
}

// The custom properties set outside the themes (".sb { --sb-accent: … }"),
// where each is set to one value only.
export function readAliases(sheets: string[], themes: Theme[]): Map<string, string> {
  const themed = new Set(themes.flatMap((t) => [...t.vars.keys()]));
  const seen = new Map<string, Set<string>>();
  for (const css of sheets) {
    const decl = /(--[A-Za-z0-9_-]+)\s*:\s*([^;{}]*)/g;
    const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
    for (let m = decl.exec(text); m; m = decl.exec(text)) {
      if (themed.has(m[1])) continue;
      seen.set(m[1], (seen.get(m[1]) ?? new Set()).add(m[2].trim()));
    }
  }
  const out = new Map<string, string>();
  for (const [name, values] of seen) if (values.size === 1) out.set(name, [...values][0]);
  return out;
}

// The arguments of a function call whose "(" is at `open`: split at its
// top-level commas, and the index after its ")".
function callArgs(text: string, open: number): { args: string[]; end: number } | null {
  let depth = 0;
  let start = open + 1;
  const args: string[] = [];
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === "(") depth++;
    else if (c === ")") {
      depth--;
      if (depth === 0) {
        args.push(text.slice(start, i).trim());
        return { args, end: i + 1 };
      }
    } else if (c === "," && depth === 1) {
      args.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  return null;
}

const NAMED: Record<string, Rgba> = {
  transparent: [0, 0, 0, 0],
  black: [0, 0, 0, 1],
  white: [255, 255, 255, 1],
};

function hex(text: string): Rgba | null {
  const m = /^#([0-9a-f]{3,8})$/i.exec(text);
  if (!m || ![3, 4, 6, 8].includes(m[1].length)) return null;
  let h = m[1];
  if (h.length <= 4) h = [...h].map((c) => c + c).join("");
  const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
  return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
}

function rgbCall(inner: string): Rgba | null {
  const [channels, alpha] = inner.split("/").map((s) => s.trim());
  const parts = channels.split(/[\s,]+/).filter(Boolean);
  const a = alpha ?? (parts.length === 4 ? parts.pop() : undefined);
  if (parts.length !== 3) return null;
  const value = (s: string, scale: number) => (s.endsWith("%") ? (parseFloat(s) / 100) * scale : parseFloat(s));
  const rgba: Rgba = [value(parts[0], 255), value(parts[1], 255), value(parts[2], 255), a === undefined ? 1 : value(a, 1)];
  return rgba.some((x) => Number.isNaN(x)) ? null : rgba;
}

interface Scope {
  vars: Map<string, string>;
  aliases: Map<string, string>;
}

// A var() reference's text in this scope, its fallback where it has none;
// null when neither is there.
function resolveVar(args: string[], scope: Scope, depth: number): string | null {
  const name = args[0];
  const own = scope.vars.get(name) ?? scope.aliases.get(name);
  if (own !== undefined) return substitute(own, scope, depth + 1);
  if (args.length > 1) return substitute(args.slice(1).join(","), scope, depth + 1);
  return null;
}

// The text with every var() put in place.
function substitute(text: string, scope: Scope, depth = 0): string | null {
  if (depth > 16) return null;
  let out = "";
  let at = 0;
  for (;;) {
    const found = text.indexOf("var(", at);
    if (found < 0) return out + text.slice(at);
    const call = callArgs(text, found + 3);
    if (!call) return null;
    const value = resolveVar(call.args, scope, depth);
    if (value === null) return null;
    out += text.slice(at, found) + value;
    at = call.end;
  }
}

// A colour and its share ("var(--a) 40%").
function colourAndShare(arg: string, scope: Scope): { colour: Rgba; share: number | null } | null {
  const m = /^(.*?)(?:\s+(\d+(?:\.\d+)?)%)?$/s.exec(arg.trim());
  if (!m) return null;
  const colour = evaluate(m[1], scope);
  if (!colour) return null;
  return { colour, share: m[2] === undefined ? null : parseFloat(m[2]) / 100 };
}

function mix(args: string[], scope: Scope): Rgba | null {
  if (args.length !== 3 || args[0].replace(/\s+/g, " ") !== "in srgb") return null;
  const a = colourAndShare(args[1], scope);
  const b = colourAndShare(args[2], scope);
  if (!a || !b) return null;
  let p = a.share;
  let q = b.share;
  if (p === null && q === null) p = q = 0.5;
  else if (p === null) p = 1 - q!;
  else if (q === null) q = 1 - p;
  const sum = p + q!;
  if (sum <= 0) return null;
  const wa = p / sum;
  const wb = q! / sum;
  // Interpolated with premultiplied alpha, as CSS Color 5 says.
  const alpha = a.colour[3] * wa + b.colour[3] * wb;
  const channel = (i: number) => (alpha === 0 ? 0 : (a.colour[i] * a.colour[3] * wa + b.colour[i] * b.colour[3] * wb) / alpha);
  return [channel(0), channel(1), channel(2), alpha * Math.min(sum, 1)];
}

// A colour value in this scope; null for what cannot be known here
// (currentColor, an unset property).
export function evaluate(text: string, scope: Scope): Rgba | null {
  const t = text.trim();
  const lower = t.toLowerCase();
  if (lower in NAMED) return NAMED[lower];
  if (t.startsWith("#")) return hex(t);
  const fn = /^([a-z-]+)\(/i.exec(t);
  if (!fn) return null;
  const call = callArgs(t, fn[1].length);
  if (!call || call.end !== t.length) return null;
  switch (fn[1].toLowerCase()) {
    case "var": {
      const value = resolveVar(call.args, scope, 0);
      return value === null ? null : evaluate(value, scope);
    }
    case "color-mix":
      return mix(call.args, scope);
    case "rgb":
    case "rgba": {
      const inner = substitute(t.slice(fn[1].length + 1, -1), scope);
      return inner === null ? null : rgbCall(inner);
    }
    default:
      return null;
  }
}

function written([r, g, b, a]: Rgba): string {
  const c = (x: number) => Math.round(Math.min(255, Math.max(0, x)));
  const alpha = Math.round(Math.min(1, Math.max(0, a)) * 1000) / 1000;
  return `rgb(${c(r)} ${c(g)} ${c(b)} / ${alpha})`;
}

export interface Lowered {
  sheets: string[];
  // The themes' blocks that set the properties the sheets now read.
  themeBlocks: string;
}

// Every color-mix() that holds a var() in `sheets` becomes a var() of its
// own property, set by each theme's selector to the colour it computes to
// there. A mix that cannot be computed in some theme is an error: the
// window would draw nothing for it.
export function lowerColorMixes(sheets: string[], themes: Theme[]): Lowered {
  const scopes = themeScopes(themes);
  const aliases = readAliases(sheets, themes);
  const names = new Map<string, string>();
  const lowerSheet = (css: string): string => {
    let out = "";
    let at = 0;
    for (;;) {
      const found = css.indexOf("color-mix(", at);
      if (found < 0) return out + css.slice(at);
      const call = callArgs(css, found + "color-mix".length);
      if (!call) return out + css.slice(at);
      const expression = css.slice(found, call.end);
      if (!expression.includes("var(")) {
        out += css.slice(at, call.end);
        at = call.end;
        continue;
      }
      const key = expression.replace(/\s+/g, " ").replace(/\s*,\s*/g, ", ");
      let name = names.get(key);
      if (!name) {
        name = "--cm-" + createHash("sha256").update(key).digest("hex").slice(0, 10);
        names.set(key, name);
      }
      out += css.slice(at, found) + `var(${name})`;
      at = call.end;
    }
  };
  const lowered = sheets.map(lowerSheet);
  const blocks: string[] = [];
  for (const scope of scopes) {
    const decls: string[] = [];
    for (const [key, name] of names) {
      const colour = evaluate(key, { vars: scope.vars, aliases });
      if (!colour) throw new Error(`${key} cannot be computed for ${scope.selector}`);
      decls.push(`${name}:${written(colour)}`);
    }
    if (decls.length > 0) blocks.push(`${scope.selector}{${decls.join(";")}}`);
  }
  return { sheets: lowered, themeBlocks: blocks.join("") };
}
