// Turns the built web interface into the C++ source of the asset table: every
// file Brotli-compressed under its path, the SHA-256 of every script (the
// chunks and each page's inline scripts) in the form a content security policy
// lists them. Usage: node embed.mjs DIST OUT.cpp
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync, writeFileSync, renameSync } from "node:fs";
import { join, relative, sep } from "node:path";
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

function bytesLiteral(buf) {
  const parts = [];
  for (let i = 0; i < buf.length; i += 24) {
    parts.push(Array.from(buf.subarray(i, i + 24), (b) => "0x" + b.toString(16).padStart(2, "0")).join(","));
  }
  return parts.join(",\n");
}

function cppString(text) {
  return '"' + text.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

// An empty C array is ill-formed: an empty list is left out and passed as {}.
function list(type, name, items) {
  if (!items.length) return "";
  return `const ${type} ${name}[] = {\n${items.map((i) => "    " + i + ",").join("\n")}\n};`;
}

export function embed(dist) {
  const files = walk(dist)
    .map((full) => ({ full, path: "/" + relative(dist, full).split(sep).join("/") }))
    .sort((a, b) => (Buffer.from(a.path) < Buffer.from(b.path) ? -1 : a.path === b.path ? 0 : 1));
  const scriptHashes = [];
  const pageHashes = [];
  const arrays = [];
  const entries = [];
  files.forEach(({ full, path }, i) => {
    const raw = readFileSync(full);
    if (path.endsWith(".js") || path.endsWith(".mjs")) scriptHashes.push(policyHash(raw));
    if (path.endsWith(".html")) {
      for (const text of inlineScripts(raw.toString("utf8"))) pageHashes.push([path, policyHash(Buffer.from(text, "utf8"))]);
    }
    const packed = brotliCompressSync(raw, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
    });
    arrays.push(`const unsigned char kAsset${i}[] = {\n${bytesLiteral(packed)}};`);
    entries.push(`    {${cppString(path)}, {reinterpret_cast<const char*>(kAsset${i}), sizeof kAsset${i}}},`);
  });
  scriptHashes.sort();
  return `// Made by web/scripts/embed.mjs from the built web interface.
#include "web_assets/asset_table.h"

namespace nolm::web_assets {
namespace {

${arrays.join("\n")}

// Sorted by path, byte for byte.
${entries.length ? "const AssetEntry kEntries[] = {\n" + entries.join("\n") + "\n};" : ""}

${list("std::string_view", "kScriptHashes", scriptHashes.map(cppString))}

${list("PageHash", "kPageHashes", pageHashes.map(([p, h]) => `{${cppString(p)}, ${cppString(h)}}`))}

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
  const text = embed(dist);
  // Written aside and renamed, so an interrupted run leaves no half file.
  writeFileSync(out + ".tmp", text);
  renameSync(out + ".tmp", out);
}
