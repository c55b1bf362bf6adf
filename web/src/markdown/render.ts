// What the Markdown view allows: link and image addresses, entities, and the
// local file paths that become links.

// Web addresses a link may open; paths go to the link handler's file route.
const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);
const IMAGE_SCHEMES = new Set(["http:", "https:"]);

export type Destination = { kind: "web"; href: string } | { kind: "file"; path: string; line?: number } | { kind: "none" };

const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;

// A local path: absolute, home-relative or relative ("./", "../", or a
// name with a folder), never with a scheme.
export function filePathOf(address: string): { path: string; line?: number } | null {
  const a = address.trim();
  if (a === "" || SCHEME.test(a) || a.startsWith("//") || a.startsWith("#") || a.startsWith("?")) return null;
  if (/[\s<>"`]/.test(a)) return null;
  const m = /^(.*?)(?::(\d+)(?::\d+)?|#L(\d+))?$/.exec(a);
  const path = m?.[1] ?? a;
  const line = m?.[2] ?? m?.[3];
  return line ? { path, line: Number(line) } : { path };
}

export function linkDestination(href: string): Destination {
  const a = href.trim();
  if (a.startsWith("file://")) {
    try {
      return { kind: "file", path: decodeURIComponent(new URL(a).pathname) };
    } catch {
      return { kind: "none" };
    }
  }
  if (SCHEME.test(a)) {
    try {
      const url = new URL(a);
      return LINK_SCHEMES.has(url.protocol) ? { kind: "web", href: url.href } : { kind: "none" };
    } catch {
      return { kind: "none" };
    }
  }
  const file = filePathOf(a);
  return file ? { kind: "file", ...file } : { kind: "none" };
}

// The address an image is drawn from: a web image, or a local file through
// the file route. Anything else draws no image.
export function imageSource(href: string, fileUrl: (path: string) => string): string | null {
  const a = href.trim();
  if (SCHEME.test(a) && !a.startsWith("file://")) {
    try {
      const url = new URL(a);
      return IMAGE_SCHEMES.has(url.protocol) ? url.href : null;
    } catch {
      return null;
    }
  }
  const d = linkDestination(a);
  if (d.kind !== "file") return null;
  const url = fileUrl(d.path);
  return url === "" ? null : url;
}

const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

export function decodeEntities(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(/&(#x[0-9a-fA-F]+|#\d+|[a-zA-Z]+);/g, (whole, body: string) => {
    if (body[0] === "#") {
      const code = body[1] === "x" || body[1] === "X" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code > 0 && code < 0x110000 ? String.fromCodePoint(code) : whole;
    }
    return NAMED[body] ?? whole;
  });
}

// Local file paths written in plain text: "/abs/file.ts", "~/x/y", "./a",
// "src/app/main.tsx:12". A bare word needs a folder and an extension.
const PATH_IN_TEXT = /(^|[\s(["'])((?:~\/|\.{1,2}\/|\/)?(?:[\w@.+-]+\/)+[\w@.+-]*\.[A-Za-z0-9]+(?::\d+(?::\d+)?)?)(?=$|[\s)\]"',;:!?]|\.(?:\s|$))/g;

export interface TextPiece {
  text: string;
  path?: string;
  line?: number;
}

export function splitPaths(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let last = 0;
  for (const m of text.matchAll(PATH_IN_TEXT)) {
    const start = (m.index ?? 0) + m[1].length;
    const found = m[2];
    if (/^\w+:\/\//.test(text.slice(Math.max(0, start - 10), start + 3))) continue;
    if (start > last) out.push({ text: text.slice(last, start) });
    const file = filePathOf(found);
    out.push({ text: found, path: file?.path ?? found, line: file?.line });
    last = start + found.length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}
