// The product website's changelog: one fetch shared by the release notes and
// the Changelog tab, the version order, and which notes are new to a profile.
import { addresses, originOf } from "../frame/addresses";

export interface ReleaseMedia {
  kind: string;
  url: string;
  alt?: string;
}

export interface Highlight {
  apps?: string[];
  required?: boolean | string;
  otherwise?: string;
  otherwiseMedia?: ReleaseMedia[];
  action?: { label: string; target: string };
}

export interface ReleaseItem {
  title?: string;
  body?: string;
  media?: ReleaseMedia[];
  highlight?: Highlight;
}

export interface ReleaseSection {
  kind: string;
  items: ReleaseItem[];
}

export interface Release {
  version: string;
  date?: string;
  beta?: boolean;
  notify?: boolean;
  sections: ReleaseSection[];
}

export const CHANGELOG_TIMEOUT_MS = 15_000;
export const CHANGELOG_MAX_BYTES = 2 * 1024 * 1024;

export interface FetchDeps {
  fetch: typeof fetch;
  url: string;
  timeoutMs: number;
  maxBytes: number;
}

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

function readMedia(v: unknown): ReleaseMedia[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && typeof (m as { url?: unknown }).url === "string")
    .map((m) => ({ kind: text(m.kind) ?? "image", url: m.url as string, alt: text(m.alt) }));
}

function readItem(v: unknown): ReleaseItem | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const item: ReleaseItem = { title: text(r.title), body: text(r.body), media: readMedia(r.media) };
  if (r.highlight && typeof r.highlight === "object") {
    const h = r.highlight as Record<string, unknown>;
    const action = h.action as Record<string, unknown> | undefined;
    item.highlight = {
      apps: Array.isArray(h.apps) ? h.apps.filter((a): a is string => typeof a === "string") : [],
      required: typeof h.required === "boolean" || typeof h.required === "string" ? h.required : false,
      otherwise: text(h.otherwise),
      otherwiseMedia: readMedia(h.otherwiseMedia),
      action: action && typeof action.label === "string" && typeof action.target === "string" ? { label: action.label, target: action.target } : undefined,
    };
  }
  return item;
}

// The document as outside text: records of the known shapes only.
export function readChangelog(doc: unknown): Release[] {
  if (!Array.isArray(doc)) throw new Error("changelog: not a list of releases");
  const out: Release[] = [];
  for (const raw of doc) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.version !== "string" || !parseVersion(r.version)) continue;
    const sections = Array.isArray(r.sections)
      ? r.sections
          .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
          .map((s) => ({
            kind: text(s.kind) ?? "new",
            items: Array.isArray(s.items) ? s.items.map(readItem).filter((i): i is ReleaseItem => i !== null) : [],
          }))
      : [];
    out.push({ version: r.version, date: text(r.date), beta: r.beta === true, notify: r.notify === true, sections });
  }
  return out;
}

async function readLimited(response: Response, maxBytes: number): Promise<string> {
  const declared = Number(response.headers.get("content-length"));
  if (Number.isFinite(declared) && declared > maxBytes) throw new Error("changelog: body over 2 MB");
  if (!response.body) return response.text();
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      void reader.cancel();
      throw new Error("changelog: body over 2 MB");
    }
    parts.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.byteLength;
  }
  return new TextDecoder().decode(all);
}

// One try, bounded in time and size; every failure reads "changelog: …".
export async function fetchChangelogOnce(deps: FetchDeps): Promise<Release[]> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), deps.timeoutMs);
  try {
    let response: Response;
    try {
      response = await deps.fetch(deps.url, { signal: abort.signal, credentials: "omit", referrerPolicy: "no-referrer", cache: "no-cache" });
    } catch (err) {
      throw new Error(abort.signal.aborted ? "changelog: timed out" : `changelog: ${err instanceof Error ? err.message : String(err)}`);
    }
    if (!response.ok) throw new Error(`changelog: ${response.status}`);
    let body: string;
    try {
      body = await readLimited(response, deps.maxBytes);
    } catch (err) {
      if (abort.signal.aborted) throw new Error("changelog: timed out");
      throw err;
    }
    let doc: unknown;
    try {
      doc = JSON.parse(body);
    } catch {
      throw new Error("changelog: not JSON");
    }
    return readChangelog(doc);
  } finally {
    clearTimeout(timer);
  }
}

let shared: Promise<Release[]> | null = null;

// Shared while it runs and after it succeeds; a failure is forgotten so the
// next view fetches again.
export function fetchChangelog(): Promise<Release[]> {
  if (!shared) {
    shared = fetchChangelogOnce({
      fetch: (...a) => fetch(...a),
      url: `${addresses().site}/changelog.json`,
      timeoutMs: CHANGELOG_TIMEOUT_MS,
      maxBytes: CHANGELOG_MAX_BYTES,
    });
    shared.catch(() => (shared = null));
  }
  return shared;
}

export function forgetChangelog(): void {
  shared = null;
}

// ---- versions ---------------------------------------------------------------

interface Version {
  numbers: [number, number, number];
  pre: string | null;
}

export function parseVersion(text: string): Version | null {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/.exec(text.trim());
  if (!m) return null;
  return { numbers: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ?? null };
}

// Pre-release parts compare as text with their runs of digits as numbers.
function comparePre(a: string, b: string): number {
  const split = (s: string) => s.match(/\d+|\D+/g) ?? [];
  const pa = split(a);
  const pb = split(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    if (i >= pa.length) return -1;
    if (i >= pb.length) return 1;
    const x = pa[i];
    const y = pb[i];
    const nx = /^\d/.test(x);
    const ny = /^\d/.test(y);
    if (nx && ny) {
      const d = Number(x) - Number(y);
      if (d !== 0) return d < 0 ? -1 : 1;
    } else if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// Negative when a is older than b; a version that does not parse is oldest.
export function compareVersions(a: string, b: string): number {
  const va = parseVersion(a);
  const vb = parseVersion(b);
  if (!va || !vb) return va ? 1 : vb ? -1 : 0;
  for (let i = 0; i < 3; i++) if (va.numbers[i] !== vb.numbers[i]) return va.numbers[i] < vb.numbers[i] ? -1 : 1;
  if (va.pre === vb.pre) return 0;
  if (va.pre === null) return 1;
  if (vb.pre === null) return -1;
  return comparePre(va.pre, vb.pre);
}

// ---- which notes to show ------------------------------------------------------

export function releasesFor(releases: readonly Release[], channel: "stable" | "beta"): Release[] {
  return releases.filter((r) => channel === "beta" || !r.beta);
}

// The settings page's list: the channel's releases that have sections, in
// the document's own order.
export function changelogShown(releases: readonly Release[], channel: "stable" | "beta"): Release[] {
  return releasesFor(releases, channel).filter((r) => r.sections.length > 0);
}

export interface ShownHighlight {
  item: ReleaseItem;
  title: string;
  media: ReleaseMedia[];
  required: boolean;
  action: { label: string; target: string } | null;
}

export interface NotesPlan {
  latest: string | null;
  unseen: Release[];
  highlights: ShownHighlight[];
  // The card for the first unseen release that asks to be told.
  notify: Release | null;
  // Some highlight names a condition, so remote access must be asked.
  needsRemoteAccess: boolean;
}

const newestFirst = (a: Release, b: Release) => compareVersions(b.version, a.version);

export function planNotes(
  all: readonly Release[],
  options: { seen: string | null; running: string; channel: "stable" | "beta"; remoteAccess?: boolean },
): NotesPlan {
  const releases = releasesFor(all, options.channel)
    .filter((r) => compareVersions(r.version, options.running) <= 0)
    .sort(newestFirst);
  const latest = releases[0]?.version ?? null;
  const unseen = options.seen ? releases.filter((r) => compareVersions(r.version, options.seen!) > 0) : releases;
  const from = options.seen ? unseen : unseen.slice(0, 1);
  const raw = from.flatMap((r) => r.sections.flatMap((s) => s.items)).filter((i) => i.highlight?.apps?.includes("desktop"));
  const needsRemoteAccess = raw.some((i) => typeof i.highlight?.required === "string");
  const shown = raw.map((item): ShownHighlight => {
    const h = item.highlight!;
    let required = h.required === true;
    let title = item.title ?? "";
    let media = item.media ?? [];
    let action = h.action ?? null;
    if (typeof h.required === "string") {
      // A failed read of remote access counts as on.
      const met = h.required === "remote-access" && options.remoteAccess !== false;
      if (met) required = true;
      else {
        title = h.otherwise ?? title;
        media = h.otherwiseMedia ?? [];
        action = null;
      }
    }
    return { item, title, media, required, action };
  });
  const highlights = [...shown.filter((h) => h.required), ...shown.filter((h) => !h.required)];
  const notify = unseen.find((r) => r.notify) ?? null;
  return { latest, unseen, highlights, notify, needsRemoteAccess };
}

// What closing the notes stores: the latest version, or the stored one when
// that is newer.
export function seenAfterClosing(latest: string | null, stored: string | null): string | null {
  if (!latest) return stored;
  if (stored && compareVersions(stored, latest) > 0) return stored;
  return latest;
}

// Media of outside text load only from the site's own origin.
export function siteMedia(media: readonly ReleaseMedia[], site: string = addresses().site): ReleaseMedia[] {
  return media.filter((m) => originOf(m.url) === site);
}

export function highlightsTitle(highlights: readonly ShownHighlight[]): string {
  const ordinary = highlights.filter((h) => !h.required).length;
  return ordinary <= 1 ? "New in Nolm." : `${ordinary} new things in Nolm.`;
}

// Title text with Markdown marks taken out.
export function plainTitle(title: string): string {
  return title.replace(/\*\*|__|`|\*|_/g, "");
}

// "Jan 5, 2026", read as a day in UTC.
export function releaseDate(date: string | undefined): string {
  if (!date || !/^\d{4}-\d{2}-\d{2}$/.test(date)) return "";
  const d = new Date(`${date}T00:00:00Z`);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric", timeZone: "UTC" });
}

export function paragraphs(body: string | undefined): string[] {
  return (body ?? "")
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}
