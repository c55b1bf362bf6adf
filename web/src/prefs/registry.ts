// Every stored preference: its key, its default, and how a stored value is
// read (a value of the wrong form reads as the default).
import { readJson, readRaw, writeJson, writeRaw } from "./storage";

export interface PrefSpec<T> {
  key: string;
  fallback: T;
  // Plain text on disk instead of JSON.
  plain?: boolean;
  // The stored value checked; undefined means "not of this form".
  check?: (value: unknown) => T | undefined;
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const oneOf =
  <T extends string>(...allowed: T[]) =>
  (v: unknown): T | undefined =>
    typeof v === "string" && (allowed as string[]).includes(v) ? (v as T) : undefined;
const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const num = (v: unknown) => (isNumber(v) ? v : undefined);
const text = (v: unknown) => (typeof v === "string" ? v : undefined);
// A record of texts; entries of another kind are dropped.
const textRecord = (v: unknown): Record<string, string> =>
  Object.fromEntries(Object.entries(record<Record<string, unknown>>(v) ?? {}).filter((e): e is [string, string] => typeof e[1] === "string"));
// A record of lists of texts, as the model shortlists keep them.
const listRecord = (v: unknown): Record<string, string[]> | undefined => {
  const r = record<Record<string, unknown>>(v);
  if (!r) return undefined;
  const lists = Object.entries(r).filter((e): e is [string, unknown[]] => Array.isArray(e[1]));
  return Object.fromEntries(lists.map(([k, l]) => [k, l.filter((x): x is string => typeof x === "string")]));
};
const textOrNull = (v: unknown) => (v === null || typeof v === "string" ? (v as string | null) : undefined);
const list = <T>(v: unknown) => (Array.isArray(v) ? (v as T[]) : undefined);
// A list of names: what is not a text is dropped.
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined);
const record = <T>(v: unknown) => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as T) : undefined);

export const THEME_IDS = ["default", "catppuccin", "cobalt2", "one-dark-pro", "gruvbox"] as const;
export type ThemeId = (typeof THEME_IDS)[number];
export type Mode = "light" | "dark" | "system";

export interface ComposerPrefs {
  harness: string;
  modelByHarness: Record<string, string>;
  effortByModel: Record<string, string>;
  permissionMode: string;
  useWorktree: boolean;
  fast: boolean;
}
export const COMPOSER_DEFAULTS: ComposerPrefs = {
  harness: "claude_code",
  modelByHarness: {},
  effortByModel: {},
  permissionMode: "auto",
  useWorktree: false,
  fast: false,
};

export interface BreakReminder {
  on: boolean;
  minutes: number;
  off: string[];
}
export const BREAK_MINUTES = [30, 45, 60, 90] as const;
export const BREAK_DEFAULTS: BreakReminder = { on: true, minutes: 60, off: ["Pull-ups", "Push-ups"] };

// A stored record field by field: a non-boolean `on` takes the default, other
// minutes become 60, and `off` keeps only its texts (none when it is there but
// no list); a field left out takes its default.
export function readBreakReminder(stored: unknown): BreakReminder {
  const r = (stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {}) as Record<string, unknown>;
  const minutes = (BREAK_MINUTES as readonly unknown[]).includes(r.minutes) ? (r.minutes as number) : 60;
  const off = Array.isArray(r.off) ? r.off.filter((x): x is string => typeof x === "string") : r.off === undefined ? [...BREAK_DEFAULTS.off] : [];
  return { on: typeof r.on === "boolean" ? r.on : BREAK_DEFAULTS.on, minutes, off };
}
export interface BoatPrefs {
  minutes: number;
  auto: boolean;
  offered: boolean;
}

function prefEntry<T>(key: string, fallback: T, check?: (v: unknown) => T | undefined, plain = false): PrefSpec<T> {
  return { key, fallback, check, plain };
}

export const PREFS = {
  theme: prefEntry<ThemeId>("ulo.theme", "default", oneOf(...THEME_IDS), true),
  mode: prefEntry<Mode>("ulo.mode", "system", oneOf("light", "dark", "system"), true),
  zoom: prefEntry<number>("ulo.zoom", 1, (v) => (isNumber(v) && v >= 0.5 && v <= 3 ? v : undefined)),
  codeTheme: prefEntry<string>("ulo.codeTheme", "auto", text),
  shortcuts: prefEntry<Record<string, string | null> | null>("ulo.shortcuts", null, record),
  digitChords: prefEntry<Record<string, unknown>>("ulo.digitChords", {}, record),
  sidebarWidth: prefEntry<number>("ulo.sidebarWidth", 240, num),
  sidebarCollapsed: prefEntry<boolean>("ulo.sidebarCollapsed", false, bool),
  rightPanelWidth: prefEntry<number>("ulo.rightPanelWidth", 512, num),
  panelSide: prefEntry<"left" | "right">("ulo.panelSide", "right", oneOf("left", "right")),
  autoHidePanelInBrowser: prefEntry<boolean>("ulo.autoHidePanelInBrowser", true, bool),
  projectFilter: prefEntry<string | null>("ulo.projectFilter", null, textOrNull),
  space: prefEntry<string | null>("ulo.space", null, textOrNull),
  spaces: prefEntry<string[]>("ulo.spaces", [], texts),
  projectOrder: prefEntry<string[]>("ulo.projectOrder", [], texts),
  splitGroups: prefEntry<unknown[]>("ulo.splitGroups", [], list),
  splitLearned: prefEntry<boolean>("ulo.splitLearned", false, bool),
  pullsPeople: prefEntry<"all" | "involving" | "mine" | "review">("ulo.pullsPeople", "involving", oneOf("all", "involving", "mine", "review")),
  pullsScope: prefEntry<"space" | "all">("ulo.pullsScope", "space", oneOf("space", "all")),
  pullsOwner: prefEntry<string | null>("ulo.pullsOwner", null, (v) => (v === "" ? null : textOrNull(v))),
  pullsRepo: prefEntry<string | null>("ulo.pullsRepo", null, textOrNull),
  issueTracker: prefEntry<"linear" | "github">("ulo.issueTracker", "linear", oneOf("linear", "github")),
  issueRepo: prefEntry<string | null>("ulo.issueRepo", null, textOrNull),
  mentionKind: prefEntry<"issues" | "prs">("ulo.mentionKind", "issues", oneOf("issues", "prs")),
  botMentionRepo: prefEntry<Record<string, string>>("ulo.botMentionRepo", {}, record),
  recentCommands: prefEntry<string[]>("ulo.recentCommands", [], (v) =>
    Array.isArray(v) ? (v.filter((c) => typeof c === "string").slice(0, 20) as string[]) : undefined,
  ),
  // Field by field: a stored "modelByHarness": null made the composer throw.
  composerPrefs: prefEntry<ComposerPrefs>("ulo.composerPrefs", COMPOSER_DEFAULTS, (v) => {
    const r = record<Partial<Record<keyof ComposerPrefs, unknown>>>(v);
    if (!r) return undefined;
    const d = COMPOSER_DEFAULTS;
    return {
      harness: text(r.harness) ?? d.harness,
      modelByHarness: textRecord(r.modelByHarness),
      effortByModel: textRecord(r.effortByModel),
      permissionMode: text(r.permissionMode) ?? d.permissionMode,
      useWorktree: bool(r.useWorktree) ?? d.useWorktree,
      fast: bool(r.fast) ?? d.fast,
    };
  }),
  starredModelsByHarness: prefEntry<Record<string, string[]>>("ulo.starredModelsByHarness", {}, listRecord),
  starredModels: prefEntry<unknown[]>("ulo.starredModels", [], list),
  // The fx model lists (by provider) whose stars were seeded.
  fxStarsSeeded: prefEntry<string[]>("ulo.fxStarsSeeded", [], texts),
  offeredModels: prefEntry<Record<string, string[]>>("ulo.offeredModels", {}, listRecord),
  fxModels: prefEntry<unknown[]>("ulo.fxModels", [], list),
  fxModelPick: prefEntry<Record<string, unknown>>("ulo.fxModelPick", {}, record),
  disabledAgents: prefEntry<string[]>("ulo.disabledAgents", [], texts),
  // The quick actions' list (panel/quickActions.ts reads its entries).
  handoff: prefEntry<unknown[] | null>("ulo.handoff", null, (v) => (v === null ? null : Array.isArray(v) ? v : undefined)),
  autoUpdateAgents: prefEntry<boolean>("ulo.autoUpdateAgents", true, bool),
  updateChannel: prefEntry<"stable" | "beta">("ulo.updateChannel", "stable", oneOf("stable", "beta")),
  changelogSeen: prefEntry<string | null>("ulo.changelogSeen", null, textOrNull),
  breakReminder: prefEntry<BreakReminder>("ulo.breakReminder", BREAK_DEFAULTS, (v) => (record(v) ? readBreakReminder(v) : undefined)),
  devazeEnabled: prefEntry<boolean>("ulo.devazeEnabled", true, bool),
  devazeKey: prefEntry<"control" | "option" | "command">("ulo.devazeKey", "control", oneOf("control", "option", "command")),
  // Each field by its type: a stored "auto": "no" must not keep sandboxes alive.
  boat: prefEntry<BoatPrefs>("ulo.boat", { minutes: 120, auto: false, offered: false }, (v) => {
    const r = record<Partial<Record<keyof BoatPrefs, unknown>>>(v);
    return r ? { minutes: num(r.minutes) ?? 120, auto: bool(r.auto) ?? false, offered: bool(r.offered) ?? false } : undefined;
  }),
  boatHeld: prefEntry<unknown[]>("ulo.boatHeld", [], list),
  githubRepos: prefEntry<Record<string, unknown>>("ulo.githubRepos", {}, record),
  openWith: prefEntry<string | null>("ulo.openWith", null, textOrNull),
  openFileWith: prefEntry<string | null>("ulo.openFileWith", null, textOrNull),
  runInTerminal: prefEntry<string | null>("ulo.runInTerminal", null, textOrNull),
  dismissedStalls: prefEntry<string[]>("ulo.dismissedStalls", [], texts),
  fixAsks: prefEntry<Record<string, unknown>>("ulo.fixAsks", {}, record),
  // The last 400 stall keys sent to bots; an older build stored a record.
  nudgedStalls: prefEntry<string[]>("ulo.nudgedStalls", [], texts),
  browserDevices: prefEntry<unknown[]>("ulo.browserDevices", [], list),
  openFiles: prefEntry<Record<string, unknown>>("ulo.openFiles", {}, record),
  diffStyle: prefEntry<"split" | "unified">("ulo.diffStyle", "split", oneOf("split", "unified")),
  filesListSide: prefEntry<"left" | "right">("ulo.filesListSide", "right", oneOf("left", "right")),
  filesListWidth: prefEntry<number>("ulo.filesListWidth", 288, num),
  filesListShown: prefEntry<boolean>("ulo.filesListShown", true, bool),
  onboarded: prefEntry<string | null>("nolm.onboarded", null, text, true),
  signedIn: prefEntry<string | null>("nolm.signedIn", null, text, true),
  signInSkipped: prefEntry<string | null>("nolm.signInSkipped", null, text, true),
  lastSignInMethod: prefEntry<"github" | "google" | "email" | null>("nolm.lastSignInMethod", null, oneOf("github", "google", "email"), true),
  autoMergeHintHidden: prefEntry<boolean>("nolm.autoMergeHintHidden", false, bool),
  issueSendBot: prefEntry<string | null>("nolm.issueSendBot", null, textOrNull),
  prStartBot: prefEntry<string | null>("nolm.prStartBot", null, textOrNull),
  prStartMode: prefEntry<string>("nolm.prStartMode", "bot", text),
  serverOrgs: prefEntry<Record<string, unknown>>("nolm.serverOrgs", {}, record),
  addServerOrg: prefEntry<string | null>("nolm.addServerOrg", null, text, true),
} as const;

// The right panel's width of one session.
export function rightPanelWidthPref(sessionId: string | null): PrefSpec<number> {
  return sessionId ? prefEntry<number>(`ulo.rightPanelWidth.${sessionId}`, 512, num) : PREFS.rightPanelWidth;
}

// A key of the registry by name, or its entry; an unregistered name is a JSON
// key with the given default.
function specOf<T>(pref: PrefSpec<T> | string, fallback?: T): PrefSpec<T> {
  if (typeof pref !== "string") return pref;
  const known = (Object.values(PREFS) as PrefSpec<unknown>[]).find((p) => p.key === pref);
  if (known) return fallback === undefined ? (known as PrefSpec<T>) : { ...(known as PrefSpec<T>), fallback };
  return { key: pref, fallback: fallback as T };
}

export function readPref<T>(key: PrefSpec<T> | string, fallback?: T): T {
  const pref = specOf(key, fallback);
  if (pref.plain) {
    const raw = readRaw(pref.key);
    if (raw === null) return pref.fallback;
    return pref.check ? (pref.check(raw) ?? pref.fallback) : (raw as unknown as T);
  }
  const missing = Symbol("missing");
  const value = readJson<unknown>(pref.key, missing);
  if (value === missing) return pref.fallback;
  if (!pref.check) return value as T;
  const checked = pref.check(value);
  return checked === undefined ? pref.fallback : checked;
}

export function writePref<T>(key: PrefSpec<T> | string, value: T): void {
  const pref = specOf<T>(key);
  if (pref.plain) writeRaw(pref.key, value === null || value === undefined ? null : String(value));
  else writeJson(pref.key, value);
}
