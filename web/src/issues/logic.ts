// The issues view's rules: records as the issue commands give them, state
// groups, error and empty texts, priority glyphs, label colours, the
// pull-request chip and the prompt a task on an issue starts with.
import type { Priority, Tracker } from "../references/hash";
import { errorValue, isUnknownCommand } from "../bridge/errors";

export type { Priority, Tracker };
export type StateKind = "started" | "triage" | "unstarted" | "backlog" | "completed" | "canceled" | "other";
export type Scope = "assigned" | "created" | "all";

export interface Named {
  name: string;
  color?: string | null;
}
export interface Person {
  name: string;
  avatar?: string | null;
}
export interface IssueState {
  id: string;
  name: string;
  kind: StateKind;
  color?: string | null;
}

export interface Issue {
  id: string;
  identifier: string;
  tracker: Tracker;
  title: string;
  url: string;
  state?: IssueState | null;
  priority?: Priority | null;
  team?: string | null;
  project?: string | null;
  labels?: Named[];
  issueType?: Named | null;
  author?: Person | null;
  assignee?: Person | null;
  pullRequests?: number[];
  createdAt?: string;
}

export interface IssueDetail extends Issue {
  description?: string | null;
  comments?: { author?: Person | null; body: string; createdAt?: string }[];
  states?: IssueState[];
  updatedAt?: string;
}

export interface IssueFilters {
  teams: { id: string; name: string }[];
  projects: { id: string; name: string }[];
  teamStates: Record<string, IssueState[]>;
  labels: Named[];
  issueTypes: Named[];
}

export interface IssueQuery {
  tracker: Tracker;
  text: string | null;
  scope: Scope;
  teamId: string | null;
  projectId: string | null;
  label: string | null;
  issueType: string | null;
  settled: boolean;
}

export function newQuery(tracker: Tracker, repo: string | null): IssueQuery {
  return { tracker, text: null, scope: "assigned", teamId: tracker === "github" ? repo : null, projectId: null, label: null, issueType: null, settled: false };
}

export type ErrorKind = "unauthorized" | "offline" | "not_connected" | "other";
export interface IssueError {
  kind: ErrorKind;
  detail?: string;
}

export function issueError(e: unknown): IssueError {
  const given = errorValue(e);
  if (given && typeof given === "object" && "kind" in given) {
    const kind = (given as { kind: unknown }).kind;
    const detail = String((given as { detail?: unknown }).detail ?? "");
    if (kind === "unauthorized" || kind === "offline" || kind === "not_connected" || kind === "other") return { kind, detail };
  }
  if (e instanceof Error) return { kind: "other", detail: e.message };
  return { kind: "other", detail: typeof e === "string" ? e : JSON.stringify(e) };
}

const VIEW_TEXTS: Record<Tracker, Record<Exclude<ErrorKind, "other">, string>> = {
  linear: {
    unauthorized: "Linear rejected the saved key. Disconnect it in Settings, then paste a new one.",
    offline: "Could not reach Linear.",
    not_connected: "No issue tracker connected.",
  },
  github: {
    unauthorized: "GitHub refused that read. Sign in again with `gh auth login`.",
    offline: "Could not reach GitHub.",
    not_connected: "Not signed in to GitHub. Run `gh auth login`.",
  },
};

export function issueErrorText(e: IssueError, tracker: Tracker): string {
  return e.kind === "other" ? (e.detail ?? "") : VIEW_TEXTS[tracker][e.kind];
}

export function panelErrorText(e: IssueError): string {
  switch (e.kind) {
    case "not_connected":
      return "Connect a tracker on the Issues page to see this issue.";
    case "unauthorized":
      return "Linear rejected the saved key. Disconnect it in Settings, then paste a new one on the Issues page.";
    case "offline":
      return "Could not reach Linear.";
    default:
      return e.detail ?? "";
  }
}

export const STATE_GROUPS: { kind: StateKind; label: string }[] = [
  { kind: "started", label: "In Progress" },
  { kind: "triage", label: "Triage" },
  { kind: "unstarted", label: "Todo" },
  { kind: "backlog", label: "Backlog" },
  { kind: "completed", label: "Done" },
  { kind: "canceled", label: "Cancelled" },
  { kind: "other", label: "Other" },
];
export const SETTLED_KINDS: StateKind[] = ["completed", "canceled"];

export function stateKindOf(issue: Pick<Issue, "state">): StateKind {
  const k = issue.state?.kind;
  return k && STATE_GROUPS.some((g) => g.kind === k) ? k : "other";
}

export function groupByState(issues: readonly Issue[]): { kind: StateKind; label: string; issues: Issue[] }[] {
  return STATE_GROUPS.map((g) => ({ ...g, issues: issues.filter((i) => stateKindOf(i) === g.kind) })).filter((g) => g.issues.length > 0);
}

export function emptyIssuesText(q: IssueQuery): string {
  if (q.text?.trim()) return "No issue matches that.";
  if (q.tracker === "github" && q.settled) return q.scope === "all" ? "No closed issues in this repository." : "Nothing closed is assigned to you.";
  if (q.scope === "created") return "Nothing you filed is open.";
  if (q.scope === "all") return "No open issues in this repository.";
  return "Nothing assigned to you.";
}

export function shownIdentifier(identifier: string): string {
  const at = identifier.lastIndexOf("#");
  return at >= 0 ? identifier.slice(at) : identifier;
}

export function trackerOfIdentifier(identifier: string): Tracker {
  return identifier.includes("#") ? "github" : "linear";
}

// `panel.toggle` in the issues view: open details close, else the
// remembered row's open (nothing without one).
export function toggledDetails(picked: string | null, remembered: string | null): string | null {
  return picked ? null : remembered;
}

export function prChip(numbers: readonly number[] | undefined): string | null {
  if (!numbers?.length) return null;
  return numbers.length === 1 ? `#${numbers[0]}` : `${numbers.length} PRs`;
}

export const PRIORITIES: { key: Priority; label: string }[] = [
  { key: "urgent", label: "Urgent" },
  { key: "high", label: "High priority" },
  { key: "medium", label: "Medium priority" },
  { key: "low", label: "Low priority" },
  { key: "none", label: "No priority" },
];

export function priorityLabel(p: Priority | null | undefined): string {
  return PRIORITIES.find((x) => x.key === p)?.label ?? "No priority";
}

// Three rising bars lit up to the level, a filled square for urgent, three
// dim dashes for none.
export type PriorityGlyph = { kind: "bars"; lit: 1 | 2 | 3 } | { kind: "urgent" } | { kind: "none" };
export function priorityGlyph(p: Priority | null | undefined): PriorityGlyph {
  switch (p) {
    case "urgent":
      return { kind: "urgent" };
    case "high":
      return { kind: "bars", lit: 3 };
    case "medium":
      return { kind: "bars", lit: 2 };
    case "low":
      return { kind: "bars", lit: 1 };
    default:
      return { kind: "none" };
  }
}

// ---- label colours ---------------------------------------------------------

const HEX = /^#([0-9a-f]{6})$/i;

function channels(hex: string): [number, number, number] {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

export function luminanceOf(rgb: readonly [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(rgb[0]) + 0.7152 * lin(rgb[1]) + 0.0722 * lin(rgb[2]);
}

export const LIGHT_LUMINANCE_CAP = 0.3;
export const DARKEN_ROUNDS = 8;

// Light mode darkens a bright colour until it reads on white.
export function labelColor(color: string, dark: boolean): string {
  const m = HEX.exec(color);
  if (!m || dark) return color;
  const base = channels(color);
  let rgb = base;
  let factor = 1;
  for (let round = 0; round < DARKEN_ROUNDS; round++) {
    const lum = luminanceOf(rgb);
    if (lum <= LIGHT_LUMINANCE_CAP) break;
    factor *= (LIGHT_LUMINANCE_CAP / lum) ** (1 / 2.4);
    rgb = base.map((c) => Math.min(255, Math.round(c * factor))) as [number, number, number];
  }
  return `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
}

// A tracker's colour goes only through a style object, and only when the
// browser reads it as a colour.
export function colorStyle(color: string | null | undefined, dark: boolean, prop: "color" | "background" | "borderColor"): Record<string, string> | undefined {
  if (!color || !isColor(color)) return undefined;
  return { [prop]: labelColor(color, dark) };
}

export function isColor(value: string): boolean {
  if (HEX.test(value) || /^#[0-9a-f]{3}$/i.test(value)) return true;
  if (!/^(?:[a-z]+|(?:rgb|rgba|hsl|hsla)\([\d\s.,%/]+\))$/i.test(value)) return false;
  return typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("color", value);
}

// ---- starting --------------------------------------------------------------

export function issuePrompt(issue: Pick<Issue, "identifier" | "title" | "url">, description: string | null | undefined, note: string): string {
  const head = issue.url ? `#${issue.identifier} ${issue.title}\n${issue.url}` : `#${issue.identifier} ${issue.title}`;
  return [head, (description ?? "").trim(), note.trim()].filter(Boolean).join("\n\n");
}

export function sendErrorText(message: string, bot: string): string {
  return isUnknownCommand(message) ? `Update ${bot}'s server to send it issues.` : message;
}

// A picked status or priority in a cached list: replaced, and moved or
// dropped where the list filters by state.
export function applyChange<T extends Issue>(
  list: readonly T[],
  identifier: string,
  change: { state?: IssueState; priority?: Priority },
  settledList: boolean | null,
): T[] {
  const out: T[] = [];
  for (const i of list) {
    if (i.identifier !== identifier) {
      out.push(i);
      continue;
    }
    const next = { ...i, ...(change.state ? { state: change.state } : {}), ...(change.priority ? { priority: change.priority } : {}) };
    if (settledList !== null && change.state) {
      const settled = SETTLED_KINDS.includes(change.state.kind);
      if (settled !== settledList) continue;
    }
    out.push(next);
  }
  return out;
}

// An asset answer is drawn only as an image type the page knows.
const IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp", "image/avif", "image/bmp"];
export function drawableImage(dataUrl: string | null | undefined): boolean {
  const m = /^data:([^;,]+)[;,]/i.exec(dataUrl ?? "");
  return !!m && IMAGE_TYPES.includes(m[1].toLowerCase());
}

// A download's name can never form a path.
export function safeFileName(name: string): string {
  const n = name.replace(/[/\\]/g, "_").trim();
  return n && n !== "." && n !== ".." ? n : "file";
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
