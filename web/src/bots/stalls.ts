// Stalled tasks of bots: the pull-request problems a bot is asked to fix,
// the fix asks kept in preferences, and the stalls computed here for a
// machine that does not judge its own.
import { PREFS, readPref, writePref } from "../prefs";
import { badgeOf, type PrMark } from "../pulls/state";

export const STALL_MS = 120_000;
export const WATCH_EVERY_MS = 60_000;
export const FIX_ASKS_KEPT = 200;
export const DISMISSED_KEPT = 200;
export const NUDGED_KEPT = 400;

export type ProblemStatus = "conflict" | "checksFailing" | "behind" | "changesRequested";

export const PROBLEMS: Record<ProblemStatus, { problem: (n: number) => string; fixing: string }> = {
  conflict: { problem: (n) => `PR #${n} has merge conflicts.`, fixing: "Fixing merge conflicts" },
  checksFailing: { problem: (n) => `PR #${n} has failing checks.`, fixing: "Fixing failing checks" },
  behind: { problem: (n) => `PR #${n} is behind its base branch.`, fixing: "Updating from base" },
  changesRequested: { problem: (n) => `A review on PR #${n} asked for changes.`, fixing: "Addressing review" },
};

export function fixAskLabel(status: string): string {
  return PROBLEMS[status as ProblemStatus]?.fixing ?? status;
}

// The problem status of a pull request; a draft whose checks fail is a draft.
export function problemOf(pr: PrMark): ProblemStatus | null {
  const badge = badgeOf(pr);
  if (badge === "conflict" || badge === "checksFailing" || badge === "behind" || badge === "changesRequested") {
    if (badge === "checksFailing" && pr.isDraft) return null;
    return badge;
  }
  return null;
}

export interface FixAsk {
  pr: number;
  status: string;
  at: number;
}

export function readFixAsks(): Record<string, FixAsk> {
  const raw = readPref(PREFS.fixAsks) as Record<string, unknown>;
  const out: Record<string, FixAsk> = {};
  for (const [id, v] of Object.entries(raw ?? {})) {
    const a = v as Partial<FixAsk> | null;
    if (a && typeof a.pr === "number" && typeof a.status === "string" && typeof a.at === "number") out[id] = { pr: a.pr, status: a.status, at: a.at };
  }
  return out;
}

// At most 200 asks, the newest kept.
export function withFixAsk(asks: Record<string, FixAsk>, sessionId: string, ask: FixAsk): Record<string, FixAsk> {
  const next = { ...asks, [sessionId]: ask };
  const entries = Object.entries(next)
    .sort((a, b) => b[1].at - a[1].at)
    .slice(0, FIX_ASKS_KEPT);
  return Object.fromEntries(entries);
}

export function recordFixAsk(sessionId: string, ask: FixAsk): void {
  const current = readFixAsks()[sessionId];
  // The machine's judgement reports the same ask at every round; a new ask
  // for the same problem counts from now.
  if (current && current.pr === ask.pr && current.status === ask.status && current.at === ask.at) return;
  writePref(PREFS.fixAsks, withFixAsk(readFixAsks(), sessionId, ask) as Record<string, unknown>);
}

// Keeps the last `limit` keys, each once, the newest at the end.
export function keepLast(keys: string[], added: string[], limit: number): string[] {
  const fresh = new Set(added);
  return [...keys.filter((k) => !fresh.has(k)), ...added].slice(-limit);
}

// Asks whose task now has another pull request or another problem are done.
export function prunedFixAsks(asks: Record<string, FixAsk>, now: Map<string, { pr: number | null; status: string | null }>): Record<string, FixAsk> {
  const out: Record<string, FixAsk> = {};
  for (const [id, ask] of Object.entries(asks)) {
    const seen = now.get(id);
    if (seen && (seen.pr !== ask.pr || seen.status !== ask.status)) continue;
    out[id] = ask;
  }
  return out;
}

export function pruneFixAsks(now: Map<string, { pr: number | null; status: string | null }>): void {
  const asks = readFixAsks();
  const kept = prunedFixAsks(asks, now);
  if (Object.keys(kept).length !== Object.keys(asks).length) writePref(PREFS.fixAsks, kept as Record<string, unknown>);
}
