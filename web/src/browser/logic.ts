// The browser pane's decisions as pure functions: typed addresses, hosts,
// sizes, the bar's colours, agent activity, suggestions, where the native
// view goes and when it must be covered.
import { formatSize } from "../frame/format";
import { trackTarget } from "../frame/link_route";

// Typed text that is not an address goes to this search (a build setting).
export const SEARCH_ADDRESS = "https://duckduckgo.com/?q=";

const KEPT_PREFIXES = ["about:", "data:", "mailto:", "blob:", "chrome:"];

// The text before the first "/", "?" or "#".
function hostPart(text: string): string {
  const end = text.search(/[/?#]/);
  return end < 0 ? text : text.slice(0, end);
}

function isLoopbackHost(host: string): boolean {
  const m = /^(localhost|\d{1,3}(?:\.\d{1,3}){3}|\[::1\])(?::\d+)?$/i.exec(host);
  return m !== null;
}

export function normaliseAddress(typed: string, search = SEARCH_ADDRESS): string {
  const text = typed.trim();
  if (!text) return text;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return text;
  const lower = text.toLowerCase();
  if (KEPT_PREFIXES.some((p) => lower.startsWith(p))) return text;
  const host = hostPart(text);
  if (isLoopbackHost(host)) return `http://${text}`;
  // The host ends at its port's ":", so "javascript:…" has no dotted host
  // and is searched for, never opened.
  const name = host.split(":")[0];
  if (/\s/.test(text) || !name.includes(".")) return search + encodeURIComponent(text);
  return `https://${text}`;
}

// "localhost" for local and private-network hosts, else "site".
export function openTarget(address: string): "localhost" | "site" {
  return trackTarget(address);
}

// The port of a local address, which a remote session's page is forwarded
// for: the window's own rule.
export { devServerPort as localPort } from "../frame/link_route";

// Device sizes.
export interface DeviceSize {
  id: string;
  label: string;
  width: number;
  height: number;
}

export const DEVICE_PRESETS: readonly DeviceSize[] = [
  { id: "iphone-se", label: "iPhone SE", width: 375, height: 667 },
  { id: "iphone-15", label: "iPhone 15", width: 393, height: 852 },
  { id: "pixel-8", label: "Pixel 8", width: 412, height: 915 },
  { id: "ipad-mini", label: "iPad Mini", width: 768, height: 1024 },
  { id: "ipad-air", label: "iPad Air", width: 820, height: 1180 },
  { id: "laptop", label: "Laptop", width: 1280, height: 800 },
  { id: "desktop", label: "Desktop", width: 1440, height: 900 },
  { id: "macbook-pro-14", label: "MacBook Pro 14", width: 1512, height: 982 },
  { id: "macbook-pro-16", label: "MacBook Pro 16", width: 1728, height: 1117 },
  { id: "1080p", label: "1080p", width: 1920, height: 1080 },
  { id: "4k", label: "4K", width: 3840, height: 2160 },
];

export const SIZE_MIN = 200;
export const SIZE_MAX = 4000;

// A typed size: rounded and clamped; not a number keeps the old one.
export function clampSize(typed: string | number, old: number): number {
  const n = typeof typed === "number" ? typed : typed.trim() === "" ? NaN : Number(typed);
  if (!Number.isFinite(n)) return old;
  return Math.min(SIZE_MAX, Math.max(SIZE_MIN, Math.round(n)));
}

// The stored sizes, each kept only when it has the record's form.
export function readSavedSizes(stored: unknown): DeviceSize[] {
  if (!Array.isArray(stored)) return [];
  const out: DeviceSize[] = [];
  for (const v of stored) {
    if (!v || typeof v !== "object") continue;
    const r = v as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.width !== "number" || typeof r.height !== "number") continue;
    if (!Number.isFinite(r.width) || !Number.isFinite(r.height)) continue;
    const label = typeof r.label === "string" && r.label ? r.label : sizeLabel(r.width, r.height);
    out.push({ id: r.id, label, width: r.width, height: r.height });
  }
  return out;
}

export function sizeLabel(width: number, height: number): string {
  return `${width} × ${height}`;
}

export function savedSize(name: string, width: number, height: number, uuid: string): DeviceSize {
  return { id: `custom-${uuid}`, label: name.trim() || sizeLabel(width, height), width, height };
}

export type Viewport =
  { kind: "none" } | { kind: "responsive"; width: number; height: number } | { kind: "preset"; preset: string; width: number; height: number };

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const EMPTY_RECT: Rect = { x: 0, y: 0, width: 0, height: 0 };

// The box of a device size inside the area: centred, and cut to the area
// where it is larger.
export function deviceBox(area: Rect, viewport: Viewport): Rect {
  if (viewport.kind === "none") return area;
  const width = Math.min(viewport.width, area.width);
  const height = Math.min(viewport.height, area.height);
  return { x: area.x + (area.width - width) / 2, y: area.y + (area.height - height) / 2, width, height };
}

export function scaleRect(r: Rect, factor: number): Rect {
  return { x: r.x * factor, y: r.y * factor, width: r.width * factor, height: r.height * factor };
}

export function intersects(a: Rect, b: Rect): boolean {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The bar's colours from the page's colour: only rgb()/rgba() texts count.
export interface BarColours {
  background: string;
  text: string;
  muted: string;
}

export function barColours(background: unknown): BarColours | null {
  if (typeof background !== "string") return null;
  const m = /^rgba?\(\s*(\d{1,3}(?:\.\d+)?)\s*,\s*(\d{1,3}(?:\.\d+)?)\s*,\s*(\d{1,3}(?:\.\d+)?)\s*(?:,\s*(?:0|1|0?\.\d+|1\.0+|\d{1,3}%)\s*)?\)$/.exec(
    background.trim(),
  );
  if (!m) return null;
  const [r, g, b] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (r > 255 || g > 255 || b > 255) return null;
  const brightness = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const light = brightness >= 140;
  return {
    background: `rgb(${r}, ${g}, ${b})`,
    text: light ? "#000" : "#fff",
    muted: light ? "rgba(0, 0, 0, 0.55)" : "rgba(255, 255, 255, 0.6)",
  };
}

// Agent activity.
const ACTIVITY: Record<string, string> = {
  open: "opening a page",
  back: "going back",
  forward: "going forward",
  reload: "reloading the page",
  close: "closing the tab",
  tabs: "listing tabs",
  tab_new: "opening a tab",
  tab_switch: "switching tabs",
  tab_close: "closing a tab",
  snapshot: "reading the page",
  click: "clicking",
  dbl_click: "double-clicking",
  focus: "focusing a field",
  hover: "hovering",
  type: "typing",
  fill: "filling a field",
  press: "pressing a key",
  check: "ticking a box",
  uncheck: "unticking a box",
  select: "picking an option",
  scroll: "scrolling",
  scroll_into_view: "scrolling",
  get: "reading the page",
  is: "reading the page",
  wait: "waiting on the page",
  screenshot: "taking a screenshot",
  eval: "running a script",
  console: "reading the console",
  errors: "reading the page's errors",
  set_viewport: "resizing the page",
  set_device: "resizing the page",
  zoom: "zooming",
  record_start: "recording",
  record_stop: "saving a recording",
};

export function activityText(verb: string): string {
  return `Agent is ${Object.hasOwn(ACTIVITY, verb) ? ACTIVITY[verb] : "using this tab"}`;
}

export const ACTIVE_LIFETIME_MS = 60_000;
export const ENDED_LIFETIME_MS = 8_000;

export interface Activity {
  verb: string;
  run: number;
  until: number;
}

// The activity a `browser_driven` event leaves: a verb lasts 60 s; the run's
// end (no verb) leaves the last verb for 8 s.
export function nextActivity(current: Activity | undefined, run: number, verb: string | null, now: number): Activity | undefined {
  if (verb) return { verb, run, until: now + ACTIVE_LIFETIME_MS };
  if (!current || current.run !== run) return current;
  return { ...current, until: now + ENDED_LIFETIME_MS };
}

export function liveActivity(a: Activity | undefined, now: number): Activity | undefined {
  return a && a.until > now ? a : undefined;
}

// Suggestions from the visits.
export interface Visit {
  url: string;
  title: string;
  visits: number;
  favicon?: string | null;
}

export const SUGGESTIONS_SHOWN = 6;

export function bareAddress(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/^www\./i, "");
}

export function suggestions(visits: readonly Visit[], typed: string): Visit[] {
  // An empty field is a start every address shares: the most visited.
  const text = typed.trim().toLowerCase();
  const ranked: { v: Visit; rank: number }[] = [];
  for (const v of visits) {
    const bare = bareAddress(v.url).toLowerCase();
    if (bare.startsWith(text)) ranked.push({ v, rank: 0 });
    else if (v.url.toLowerCase().includes(text) || (v.title ?? "").toLowerCase().includes(text)) ranked.push({ v, rank: 1 });
  }
  ranked.sort((a, b) => a.rank - b.rank || b.v.visits - a.v.visits);
  return ranked.slice(0, SUGGESTIONS_SHOWN).map((r) => r.v);
}

// Where the main view goes: the registered area of the highest priority
// with a size; null hides the view.
export interface Registration {
  key: string;
  sessionId: string;
  priority: number;
  rect: Rect;
  // A pinned pane shows this tab.
  tab?: number;
}

export function mainPlacement(registrations: Iterable<Registration>): Registration | null {
  let best: Registration | null = null;
  for (const r of registrations) {
    if (r.tab !== undefined) continue;
    if (r.rect.width <= 0 || r.rect.height <= 0) continue;
    if (!best || r.priority > best.priority) best = r;
  }
  return best;
}

// Whether something of the interface must not be hidden under the view.
export interface CoverFacts {
  area: Rect;
  layers: readonly Rect[];
  pointerEventsOff: boolean;
  suggestionsOpen: boolean;
  shooting: boolean;
}

export function isCovered(f: CoverFacts): boolean {
  if (f.pointerEventsOff || f.suggestionsOpen || f.shooting) return true;
  return f.layers.some((l) => intersects(l, f.area));
}

// A snapshot answer is a picture only as a PNG or JPEG data address or a
// blob address.
export function usablePicture(answer: unknown): answer is string {
  if (typeof answer !== "string") return false;
  return /^data:image\/(png|jpeg);/i.test(answer) || answer.startsWith("blob:");
}

// Stopped local servers.
const REFUSED = "ERR_CONNECTION_REFUSED";
const FORWARD_FAILURES = ["ERR_EMPTY_RESPONSE", "ERR_CONNECTION_CLOSED", "ERR_CONNECTION_RESET"];

export function isLocalHttp(address: string): boolean {
  try {
    const url = new URL(address);
    return url.protocol === "http:" && openTarget(address) === "localhost";
  } catch {
    return false;
  }
}

export function isStopError(error: string | null | undefined, forwarded: boolean): boolean {
  if (!error) return false;
  if (error.endsWith(REFUSED)) return true;
  return forwarded && FORWARD_FAILURES.some((e) => error.endsWith(e));
}

export function stoppedAge(ms: number): string {
  const minutes = Math.floor(Math.max(0, ms) / 60_000);
  if (minutes < 1) return "stopped just now";
  if (minutes < 60) return `stopped ${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `stopped ${hours} hr ago`;
  const days = Math.floor(hours / 24);
  return days === 1 ? "stopped 1 day ago" : `stopped ${days} days ago`;
}

export function restartMessage(port: number): string {
  return `The dev server on localhost:${port} has stopped: nothing answers there. Start it again.`;
}

// "{minutes}:{seconds}" with two-digit seconds.
export function elapsedText(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The picked element as the draft's two lines; a page cannot fill the
// composer: a long class is left out and every value is cut.
export interface PickedElement {
  selector?: string;
  url?: string;
  tag?: string;
  attrs?: Record<string, unknown>;
  text?: string;
  rect?: { x?: number; y?: number; width?: number; height?: number };
  styles?: { font?: string; color?: string; background?: string };
}

const VALUE_CUT = 200;
const cut = (v: unknown) => String(v ?? "").slice(0, VALUE_CUT);
const round = (v: unknown) => Math.round(Number(v) || 0);

export function pickedLines(e: PickedElement): string {
  const first = `Browser element: \`${cut(e.selector)}\` on ${cut(e.url)}`;
  const tag = cut(e.tag).replace(/[^a-zA-Z0-9-]/g, "") || "element";
  const attrs: string[] = [];
  for (const [name, value] of Object.entries(e.attrs ?? {})) {
    const text = String(value ?? "");
    if (name === "class" && text.length >= 80) continue;
    const safeName = name.replace(/[^a-zA-Z0-9_:.-]/g, "").slice(0, 60);
    if (!safeName) continue;
    attrs.push(` ${safeName}="${cut(text).replace(/"/g, "&quot;")}"`);
  }
  let second = `<${tag}${attrs.join("")}>`;
  const text = cut(e.text).replace(/\s+/g, " ").trim();
  if (text) second += ` "${text}"`;
  const r = e.rect ?? {};
  second += ` · ${round(r.width)}×${round(r.height)} at (${round(r.x)}, ${round(r.y)})`;
  const s = e.styles ?? {};
  second += ` · ${cut(s.font)} · ${cut(s.color)} on ${cut(s.background)}`;
  return `${first}\n${second}`;
}

// A key pressed in the native view, as the page's key-down.
export interface NativeKey {
  key?: string;
  code?: string;
  shift?: boolean;
  alt?: boolean;
  ctrl?: boolean;
  accel?: boolean;
}

export function replayedKey(k: NativeKey): KeyboardEventInit {
  const key = String(k.key ?? "");
  const shift = !!k.shift;
  return {
    key: shift && [...key].length === 1 ? key.toUpperCase() : key,
    code: String(k.code ?? ""),
    shiftKey: shift,
    altKey: !!k.alt,
    ctrlKey: !!k.ctrl || k.accel !== false,
    bubbles: true,
    cancelable: true,
  };
}

// The runtime's status line; on this system Chromium is a package.
export interface RuntimeStatus {
  state: "absent" | "downloading" | "extracting" | "ready" | "failed";
  received?: number;
  total?: number;
  version?: string;
  sizeBytes?: number;
  message?: string;
}

export const ABSENT_TEXT = "Chromium isn't installed, so the browser is off. Install it with `sudo apt install chromium`.";

// One line for the pane's card and the settings' row.
export function runtimeLine(s: RuntimeStatus): string {
  switch (s.state) {
    case "downloading": {
      const percent = s.total ? Math.floor(((s.received ?? 0) / s.total) * 100) : 0;
      return `Downloading Chromium for the browser… ${percent}%`;
    }
    case "extracting":
      return "Unpacking Chromium…";
    case "ready":
      return `Chromium ${s.version ?? ""}, ${formatSize(s.sizeBytes ?? 0)} on disk.`;
    case "failed":
      return `Chromium could not be downloaded: ${s.message ?? ""}`;
    default:
      return ABSENT_TEXT;
  }
}

// The absent runtime is a package to install, so its button only checks again.
export function runtimeAction(s: RuntimeStatus): string | null {
  if (runtimeBusy(s) || s.state === "ready") return null;
  return s.state === "failed" ? "Retry" : "Check again";
}

export function runtimeBusy(s: RuntimeStatus | null): boolean {
  return s?.state === "downloading" || s?.state === "extracting";
}
