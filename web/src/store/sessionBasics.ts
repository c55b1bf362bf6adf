// What the session store's layers share: its timings, what it is given,
// what a send takes, and the small readers of event payloads.

import { NoticeStore } from "./notices";
import { type DialogText } from "./worktreeCleanup";
import { type AgentEvent, type Bridge, type SessionIndexItem } from "./types";

// Reads of another machine's lists lost with its connection: tried again
// after 1, 2 and 4 s.
export const LOST_LIST_RETRIES = 3;
export const LOST_LIST_RETRY_MS = 1000;

export const NOT_FOUND = "Session not found.";
export const VIEWING_EVERY_MS = 10_000;
export const EVICT_EVERY_MS = 60_000;
export const KEEP_VIEWED_MS = 600_000;
export const KEEP_LOADED = 8;
export const MAX_PREFETCHES = 2;

export interface StoreDeps {
  bridge: Bridge;
  notices: NoticeStore;
  focused(): boolean;
  // The user touched keyboard or pointer at this time.
  lastActivity(): number;
  playSound(path: string): void;
  uuid(): string;
  now(): number;
  log(text: string): void;
  // The current space; null for all.
  space(): string | null;
  // Linux plays the sound beside a system notification.
  linux: boolean;
  // The overlay takes other machines' sessions on macOS only.
  mac?: boolean;
  overlayEnabled(): boolean;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  askDialog(text: DialogText): Promise<boolean>;
  // Machines other than this one that are switched on (none in browser mode).
  machines(): string[];
  reachable(server: string): boolean;
  // A machine's name as the window shows it, and whether it is a cloud
  // machine (which holds only the sessions it was started for).
  machineName?(server: string): string;
  isCloud?(server: string): boolean;
  // Whether the session is a bot's chat, which is read in the bot's form.
  isBotChat?(item: SessionIndexItem): boolean;
  // Why the page does not hear a machine now (its link is down, it is
  // offline), or null while it does. Unset: every machine is heard.
  away?(server: string): string | null;
  // Opens a session's side panel on one of its views.
  openPanel?(sessionId: string, view: "pr"): void;
  // For the caches of other machines: whether a task's pull request is open
  // (undefined when not known here), and that machine's bots.
  prOpen?(item: SessionIndexItem): boolean | undefined;
  // The session's repository changed (a commit, a push, a pull request):
  // its pull-request views read again.
  repoChanged?(item: SessionIndexItem): void;
  // A message's attachments copied to the machine it goes to; the paths
  // that machine reads. `progress` hears 0 to 100.
  upload?(server: string, paths: string[], key: string, progress: (percent: number) => void): Promise<string[]>;
  serverBots?(server: string): unknown[] | undefined;
  seedBots?(server: string, bots: unknown[]): void;
  // The session was deleted or found gone: what else keeps it lets it go.
  sessionGone?(sessionId: string): void;
}

export interface SendInput {
  sessionId: string | null; // null: a new session
  prompt: string;
  attachmentPaths?: string[];
  // Image previews for the optimistic bubble.
  images?: string[];
  harness: string;
  model: string;
  effort?: string | null;
  permissionMode: string;
  fast: boolean;
  cwd: string | null;
  branch?: string | null;
  useWorktree?: boolean;
  baseRef?: string | null;
  device?: "mac" | "windows" | "linux" | null;
  server?: string;
  // Issues the new session is linked to.
  issueIds?: string[];
  // A start from a list view leaves the selection where it is.
  keepSelection?: boolean;
}

// A message to a listed task goes with the task's own agent and settings.
export function toTask(sessionId: string, item: SessionIndexItem, prompt: string): SendInput {
  return {
    sessionId,
    prompt,
    harness: item.harness,
    model: item.model ?? "",
    effort: item.effort ?? null,
    permissionMode: item.permissionMode ?? "default",
    fast: !!item.fast,
    cwd: item.cwd,
  };
}

export function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

export function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

// A permission request or question set: shown only, never in the log.
export function isAskEvent(e: AgentEvent): boolean {
  return e.payload.type === "permission_requested" || e.payload.type === "questions_asked";
}

// Cut by characters, not UTF-16 units: an emoji at the cut stays whole.
export function titleFromPrompt(prompt: string): string {
  return Array.from(prompt.replace(/\r?\n|\r/g, " ").trim())
    .slice(0, 60)
    .join("");
}
