// Fails when the first view (the page and what it loads before any view is
// opened: its module script, the preloaded chunks, the style sheets) passes
// 300 kB gzip. Later views are chunks loaded on first use and do not count.
// Usage: node budget.mjs DIST
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

export const BUDGET = 300_000;

// The table paths that index.html loads at once.
export function firstViewFiles(html) {
  const files = new Set(["/index.html"]);
  for (const m of html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)) files.add(m[1]);
  for (const m of html.matchAll(/<link\b[^>]*\brel="(?:modulepreload|stylesheet)"[^>]*>/g)) {
    const href = /\bhref="([^"]+)"/.exec(m[0]);
    if (href) files.add(href[1]);
  }
  return [...files];
}

export function firstViewSize(dist) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  let total = 0;
  const sizes = [];
  for (const path of firstViewFiles(html)) {
    const size = gzipSync(readFileSync(join(dist, path))).length;
    sizes.push([path, size]);
    total += size;
  }
  return { total, sizes };
}

// Every `lazyView(() => import("…"))` of the sources (tests left out), as
// absolute module paths.
export function lazyImports(srcDir) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
        // Line comments left out; type arguments may stand between the name and the call.
        const text = readFileSync(full, "utf8").replace(/^\s*\/\/.*$/gm, "");
        for (const m of text.matchAll(/\blazyView\b[\s\S]{0,400}?\(\)\s*=>\s*import\(\s*["']([^"']+)["']\s*\)/g)) {
          found.push({ from: full, module: resolveModule(dirname(full), m[1]) });
        }
      }
    }
  };
  walk(srcDir);
  return found;
}

function resolveModule(dir, specifier) {
  const base = resolve(dir, specifier);
  for (const tail of ["", ".tsx", ".ts", "/index.tsx", "/index.ts"]) {
    if (existsSync(base + tail) && statSync(base + tail).isFile()) return base + tail;
  }
  return base;
}

// What is wrong with the later views: each must be a chunk of its own that the
// first view does not load (a static import elsewhere pulls it into the entry).
export function laterViewFaults(chunks, firstView, lazies) {
  const faults = [];
  const first = new Set(firstView);
  const inFirst = new Set(chunks.filter((c) => first.has(c.file)).flatMap((c) => c.modules));
  for (const { module } of lazies) {
    const chunk = chunks.find((c) => c.facade === module && c.dynamicEntry);
    if (!chunk) faults.push(`${module}: not a chunk of its own`);
    else if (first.has(chunk.file) || inFirst.has(module)) faults.push(`${module}: loaded with the first view`);
  }
  return faults;
}

if (process.argv[2] && process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2];
  const { total, sizes } = firstViewSize(dist);
  for (const [path, size] of sizes) console.log(`${path} ${size}`);
  let failed = false;
  if (total > BUDGET) {
    console.log(`first view: ${total} bytes gzip, over the budget of ${BUDGET}`);
    failed = true;
  } else {
    console.log(`first view: ${total} bytes gzip of ${BUDGET}`);
  }
  const map = join(dist, "..", "chunks.json");
  if (!existsSync(map)) {
    console.log(`no chunk map at ${map}`);
    process.exit(1);
  }
  const chunks = JSON.parse(readFileSync(map, "utf8"));
  const lazies = lazyImports(join(dirname(fileURLToPath(import.meta.url)), "..", "src"));
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const faults = laterViewFaults(chunks, firstViewFiles(html), lazies);
  for (const f of faults) console.log(`later view ${f}`);
  console.log(`later views: ${lazies.length - faults.length} of ${lazies.length} in chunks of their own`);
  if (failed || faults.length) process.exit(1);
}
