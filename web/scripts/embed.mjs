// Turns the built web interface into the C++ source of the asset table: every
// file Brotli-compressed under its path, the SHA-256 of each page's inline
// scripts in the form a content security policy lists them (the chunks are
// 'self'). The compressed bytes go into files beside OUT.cpp, named by their
// digest, that the source takes in with the assembler's .incbin: a megabyte
// of array literal would take the compiler minutes, and a digest in the name
// changes the source (and so the compiler cache's key) with the bytes.
// Usage: node embed.mjs DIST OUT.cpp
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

export function policyHash(bytes) {
  return "'sha256-" + createHash("sha256").update(bytes).digest("base64") + "'";
}

// The text of each inline <script> (one without a src) of a page.
export function inlineScripts(html) {
  const found = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (const m of html.matchAll(re)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    found.push(m[2]);
  }
  return found;
}

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...walk(full));
    else out.push(full);
  }
  return out;
}

function cppString(text) {
  return '"' + text.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

// An empty C array is ill-formed: an empty list is left out and passed as {}.
function list(type, name, items) {
  if (!items.length) return "";
  return `const ${type} ${name}[] = {\n${items.map((i) => "    " + i + ",").join("\n")}\n};`;
}

// The source for `blobs` (directory of the compressed files, absolute).
export function embed(dist, blobs) {
  const files = walk(dist)
    .map((full) => ({ full, path: "/" + relative(dist, full).split(sep).join("/") }))
    .sort((a, b) => (Buffer.from(a.path) < Buffer.from(b.path) ? -1 : a.path === b.path ? 0 : 1));
  const scriptHashes = [];
  const pageHashes = [];
  const arrays = [];
  const entries = [];
  files.forEach(({ full, path }, i) => {
    const raw = readFileSync(full);
    // Chunks are admitted by 'self'; with every grammar a chunk of its own,
    // listing them all would make the policy header longer than 20 kB.
    if (path.endsWith(".html")) {
      for (const text of inlineScripts(raw.toString("utf8"))) pageHashes.push([path, policyHash(Buffer.from(text, "utf8"))]);
    }
    const packed = brotliCompressSync(raw, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
    });
    const digest = createHash("sha256").update(packed).digest("hex");
    const file = join(blobs, digest + ".br");
    writeFileSync(file, packed);
    const label = `nolm_web_asset_${i}`;
    arrays.push(
      `__asm__(".section .rodata\\n.balign 16\\n.globl ${label}\\n.hidden ${label}\\n${label}:\\n.incbin \\"${file}\\"\\n` +
        `.globl ${label}_end\\n.hidden ${label}_end\\n${label}_end:\\n.previous");`,
      `extern "C" const char ${label}[], ${label}_end[];`,
    );
    entries.push(`    {${cppString(path)}, {${label}, std::size_t(${label}_end - ${label})}},`);
  });
  scriptHashes.sort();
  return `// Made by web/scripts/embed.mjs from the built web interface.
#include "web_assets/asset_table.h"

${arrays.join("\n")}

namespace nolm::web_assets {
namespace {

// Sorted by path, byte for byte.
${entries.length ? "const AssetEntry kEntries[] = {\n" + entries.join("\n") + "\n};" : ""}

${list("std::string_view", "kScriptHashes", scriptHashes.map(cppString))}

${list(
  "PageHash",
  "kPageHashes",
  pageHashes.map(([p, h]) => `{${cppString(p)}, ${cppString(h)}}`),
)}

}  // namespace

const AssetTable& embedded_asset_table() {
  static const AssetTable table{${entries.length ? "kEntries" : "{}"}, ${
    scriptHashes.length ? "kScriptHashes" : "{}"
  }, ${pageHashes.length ? "kPageHashes" : "{}"}};
  return table;
}

}  // namespace nolm::web_assets
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dist, out] = process.argv.slice(2);
  const blobs = resolve(dirname(out), "blobs");
  rmSync(blobs, { recursive: true, force: true });
  mkdirSync(blobs, { recursive: true });
  const text = embed(dist, blobs);
  // Written aside and renamed, so an interrupted run leaves no half file.
  writeFileSync(out + ".tmp", text);
  renameSync(out + ".tmp", out);
}
