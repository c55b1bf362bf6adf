// Records as the server sends them. Only the fields the interface reads are
// typed; the rest ride along untouched.

export type SessionStatus = "idle" | "in_progress" | "completed";

export interface TaskNeed {
  text: string;
  at: string;
}

export interface SessionIndexItem {
  sessionId: string;
  harness: string;
  title: string;
  titleLocked?: boolean;
  status: SessionStatus;
  cwd: string;
  projectPath: string;
  branch?: string | null;
  worktreeName?: string | null;
  worktreeRemoved?: boolean;
  parentSessionId?: string | null;
  adoptedBy?: string | null;
  forkFrom?: string | null;
  created: string;
  modified: string;
  archived: boolean;
  pinned: boolean;
  hidden?: boolean;
  aside?: boolean;
  continueAt?: string | null;
  continueOff?: boolean;
  need?: TaskNeed | null;
  routineRun?: string | null;
  issues?: unknown[];
  model?: string;
  effort?: string | null;
  permissionMode?: string;
  fast?: boolean;
  [key: string]: unknown;
}

export interface Project {
  path: string;
  name: string;
  space?: string | null;
  remote?: string | null;
  lastSelected?: string | null;
}

export interface AgentEvent {
  id: string;
  sessionId: string;
  harness?: string;
  seq: number;
  ts?: string;
  turnId?: string | null;
  subagent?: unknown;
  payload: { type: string; [key: string]: unknown };
  [key: string]: unknown;
}

export interface Transcript {
  sessionId: string;
  events: AgentEvent[];
  olderBefore: number | null;
  lite: boolean;
  item: SessionIndexItem;
}

export interface WorktreeDisposition {
  exists: boolean;
  changedFiles: number;
  unpushedCommits: number;
  lockedBy?: string | null;
}

// A flag change kept on this machine while the session's machine is away.
export interface HeldEntry {
  machine: string;
  sessionId: string;
  aside?: boolean | null;
  pinned?: boolean | null;
  archived?: boolean | null;
  at?: string;
}

export interface SplitGroup {
  id: number;
  columns: string[][];
  space?: string | null;
}

// Pull-request state of a project's branch, as the marks store gives it.
export interface PrInfo {
  number: number;
  state: string;
  open: boolean;
  merged: boolean;
  checksRunning: boolean;
}

export type LiveFlags = Pick<SessionIndexItem, "archived" | "pinned" | "hidden" | "aside">;

// One event as the bridge delivers it.
export interface BridgeEvent<P = unknown> {
  event: string;
  id: number;
  payload: P;
  server: string;
}

// What the store needs of the bridge; the window hands in the real one.
export interface Bridge {
  call<T = unknown>(cmd: string, args?: Record<string, unknown>, opts?: { server?: string; signal?: AbortSignal }): Promise<T>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void>;
}

// A saved draft of a new task.
export interface Draft {
  id: string;
  prompt: string;
  projectPath: string;
  created: string;
  [key: string]: unknown;
}

// The composer's choices for one session, over the session's own settings.
export interface ComposerOverride {
  model?: string;
  effort?: string | null;
  efforts?: Record<string, string>;
  harness?: string;
  permissionMode?: string;
  fast?: boolean;
}

// A change of a session's flags; unnamed flags stay.
export interface FlagChange {
  archived?: boolean;
  pinned?: boolean;
  hidden?: boolean;
  aside?: boolean;
}

export const LOCAL = "local";

// Rejections carry the native text; an Error or a bare string.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// A command that answered its failure with null: nothing of it here (a
// stand-in of this build), not a fault to report.
export function isNullFailure(err: unknown): boolean {
  return err instanceof Error && "value" in err && (err as { value: unknown }).value === null;
}

export { isCancelled, isUnknownCommand } from "../bridge/errors";
