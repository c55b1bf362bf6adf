// A bot's library and routines as its chat's "More" view lists them.
import { timeOfDay } from "../frame/format";

export interface LibraryAnswer {
  docs: { rel: string; path: string; title?: string | null; modified: string }[];
  items: { id: string; kind: string; target: string; title?: string | null; added: string }[];
  pinned: string[];
}

export type EntryKind = "doc" | "text" | "image" | "video" | "file" | "link";

export interface LibraryEntry {
  key: string;
  kind: EntryKind;
  name: string;
  location: string;
  time: string;
  target: string;
  filed: boolean;
  id?: string;
  pinned: boolean;
}

const KINDS: [EntryKind, string[]][] = [
  ["doc", ["md", "markdown", "mdx", "pdf", "doc", "docx", "rtf", "odt", "pages"]],
  ["text", ["txt", "log", "csv", "tsv"]],
  ["image", ["png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "heic", "bmp", "ico"]],
  ["video", ["mp4", "mov", "webm", "mkv", "m4v", "avi"]],
];

const fileName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;
const extension = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");
const bare = (name: string) => name.replace(/\.[^.]+$/, "");

export function kindOf(name: string): EntryKind {
  const ext = extension(name);
  return KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? "file";
}

export function shortAddress(address: string): string {
  return address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/$/, "");
}

export function isMarkdown(entry: LibraryEntry): boolean {
  return ["md", "markdown", "mdx"].includes(extension(entry.target));
}

// Pinned entries first in the pin list's order, then the others newest first.
export function libraryEntries(answer: LibraryAnswer): LibraryEntry[] {
  const pins = answer.pinned ?? [];
  const all: LibraryEntry[] = [
    ...(answer.docs ?? []).map((d) => {
      const folders = d.rel.split("/").slice(0, -1).join("/");
      return {
        key: `doc:${d.rel}`,
        kind: kindOf(d.rel),
        name: d.title || bare(fileName(d.rel)),
        location: folders,
        time: d.modified,
        target: d.path,
        filed: false,
        pinned: false,
      };
    }),
    ...(answer.items ?? []).map((i) => {
      const link = i.kind === "link";
      const folder = i.target.split("/").slice(0, -1).join("/");
      return {
        key: `item:${i.id}`,
        kind: link ? ("link" as const) : kindOf(i.target),
        name: i.title || (link ? shortAddress(i.target) : bare(fileName(i.target))),
        location: link ? shortAddress(i.target) : folder,
        time: i.added,
        target: i.target,
        filed: true,
        id: i.id,
        pinned: false,
      };
    }),
  ].map((e) => ({ ...e, pinned: pins.includes(e.key) }));
  const pinned = pins.map((k) => all.find((e) => e.key === k)).filter((e): e is LibraryEntry => !!e);
  const rest = all.filter((e) => !e.pinned).sort((a, b) => Date.parse(b.time) - Date.parse(a.time));
  return [...pinned, ...rest];
}

export type Category = "all" | "docs" | "links" | "images" | "videos" | "files";
export const CATEGORY_LABELS: Record<Category, string> = { all: "All", docs: "Docs", links: "Links", images: "Images", videos: "Videos", files: "Files" };
const ORDER: Category[] = ["docs", "links", "images", "videos", "files"];

export function categoryOf(kind: EntryKind): Category {
  if (kind === "doc" || kind === "text") return "docs";
  if (kind === "link") return "links";
  if (kind === "image") return "images";
  if (kind === "video") return "videos";
  return "files";
}

// Search and a filter appear past 10 entries; the filter only with more than
// one category present.
export function libraryTools(entries: LibraryEntry[]): { search: boolean; categories: Category[] } {
  if (entries.length <= 10) return { search: false, categories: [] };
  const present = ORDER.filter((c) => entries.some((e) => categoryOf(e.kind) === c));
  return { search: true, categories: present.length > 1 ? ["all", ...present] : [] };
}

export function filterEntries(entries: LibraryEntry[], query: string, category: Category): LibraryEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return entries.filter((e) => {
    if (category !== "all" && categoryOf(e.kind) !== category) return false;
    const hay = `${e.name} ${e.location}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export interface Routine {
  id: string;
  name: string;
  prompt: string;
  paused: boolean;
  nextRun?: string | null;
  schedule: { everyMinutes?: number; days?: number[]; at?: string | null };
}

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function scheduleText(s: Routine["schedule"]): string {
  if (typeof s.everyMinutes === "number") {
    const n = s.everyMinutes;
    if (n % 1440 === 0) return `Every ${n / 1440}d`;
    if (n % 60 === 0) return `Every ${n / 60}h`;
    return `Every ${n}m`;
  }
  const days = [...new Set(s.days ?? [])].filter((d) => d >= 0 && d <= 6).sort((a, b) => a - b);
  const key = days.join(",");
  const label =
    days.length === 0 || days.length === 7 ? "Daily" : key === "0,1,2,3,4" ? "Weekdays" : key === "5,6" ? "Weekends" : days.map((d) => DAY_NAMES[d]).join(", ");
  return `${label} at ${s.at ?? "?"}`;
}

export function nextRunText(r: Routine, now: number = Date.now()): string {
  if (r.paused) return "Paused";
  const at = r.nextRun ? Date.parse(r.nextRun) : NaN;
  if (Number.isNaN(at)) return "Not scheduled";
  const minutes = Math.round((at - now) / 60_000);
  if (minutes <= 0) return "Due now";
  if (minutes < 60) return `Next in ${minutes}m`;
  return `Next ${timeOfDay(at, now)}`;
}

// The order is fixed when first shown: running before paused; later ones go
// to the end, running before paused among them.
export function routineOrder(previous: string[] | null, routines: Routine[]): string[] {
  const byPause = (list: Routine[]) => [...list.filter((r) => !r.paused), ...list.filter((r) => r.paused)].map((r) => r.id);
  if (!previous) return byPause(routines);
  const kept = previous.filter((id) => routines.some((r) => r.id === id));
  return [...kept, ...byPause(routines.filter((r) => !previous.includes(r.id)))];
}

// What an empty list says, and how it fills.
export const LIBRARY_EMPTY = "Nothing here yet. The links, files and documents the bot keeps for you show here.";
export const ROUTINES_EMPTY = "No routines. Ask the bot to do something on a schedule and it shows here.";

export const LIBRARY_ERRORS = { pin: "Couldn't pin it", unpin: "Couldn't unpin it", remove: "Couldn't remove it" };
export const ROUTINE_ERRORS = { pause: "Couldn't pause it", resume: "Couldn't resume it", delete: "Couldn't delete it", save: "Couldn't save it" };
