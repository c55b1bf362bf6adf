// Fails when the first view (the page and what it loads before any view is
// opened: its module script, the preloaded chunks, the style sheets) passes
// 300 kB gzip. Later views are chunks loaded on first use and do not count.
// Usage: node budget.mjs DIST
import { readFileSync } from "node:fs";
import { join } from "node:path";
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

if (process.argv[2]) {
  const { total, sizes } = firstViewSize(process.argv[2]);
  for (const [path, size] of sizes) console.log(`${path} ${size}`);
  if (total > BUDGET) {
    console.log(`first view: ${total} bytes gzip, over the budget of ${BUDGET}`);
    process.exit(1);
  }
  console.log(`first view: ${total} bytes gzip of ${BUDGET}`);
}
