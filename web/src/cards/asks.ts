// The open asks of a transcript and the rules of their cards, kept apart
// from drawing so they can be tested alone.
import type { AgentEvent } from "../store/types";

export interface PermissionOption {
  id: string;
  label: string;
  kind: string;
}

export interface PermissionAsk {
  requestId: string;
  toolName?: string;
  title?: string | null;
  displayName?: string | null;
  description?: string | null;
  input?: Record<string, unknown> | null;
  options?: PermissionOption[];
}

export interface QuestionOption {
  label: string;
  description?: string | null;
  preview?: string | null;
}

export interface Question {
  question: string;
  header?: string | null;
  options?: QuestionOption[];
  multiSelect?: boolean;
  freeText?: boolean;
}

export interface QuestionsAsk {
  requestId: string;
  questions: Question[];
}

export interface SecretTask {
  sessionId: string;
  title?: string;
  machine?: string;
}

export interface SecretAsk {
  requestId: string;
  name: string;
  label?: string | null;
  reason?: string;
  url?: string | null;
  savedNames?: string[];
  closest?: string | null;
  bot?: boolean;
  task?: SecretTask | null;
}

export type PendingAsk =
  | { kind: "permission"; requestId: string; seq: number; ask: PermissionAsk }
  | { kind: "questions"; requestId: string; seq: number; ask: QuestionsAsk }
  | { kind: "secret"; requestId: string; seq: number; ask: SecretAsk };

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

// Permission requests and question sets without a later decision, and
// secret requests (not a bot's) without a later answer, oldest first.
export function pendingAsks(all: AgentEvent[]): PendingAsk[] {
  const open = new Map<string, PendingAsk>();
  const events = withCallInputs(all, all);
  const sorted = events.every((e, i) => i === 0 || events[i - 1].seq <= e.seq) ? events : [...events].sort((a, b) => a.seq - b.seq);
  for (const e of sorted) {
    const p = e.payload;
    const requestId = text(p.requestId);
    if (!requestId) continue;
    switch (p.type) {
      case "permission_requested":
        open.set(`p:${requestId}`, { kind: "permission", requestId, seq: e.seq, ask: p as unknown as PermissionAsk });
        break;
      case "questions_asked":
        open.set(`p:${requestId}`, {
          kind: "questions",
          requestId,
          seq: e.seq,
          ask: { requestId, questions: Array.isArray(p.questions) ? (p.questions as Question[]) : [] },
        });
        break;
      case "permission_decided":
        open.delete(`p:${requestId}`);
        break;
      case "secret_requested":
        if (p.bot !== true) open.set(`s:${requestId}`, { kind: "secret", requestId, seq: e.seq, ask: p as unknown as SecretAsk });
        break;
      case "secret_answered":
        open.delete(`s:${requestId}`);
        break;
    }
  }
  return [...open.values()].sort((a, b) => a.seq - b.seq);
}

const isEmptyInput = (v: unknown) => v === null || v === undefined || (typeof v === "object" && !Array.isArray(v) && Object.keys(v as object).length === 0);

// A request that came without its input (the real Claude Code asks for
// ExitPlanMode with "input":{}) takes it from the tool call it is for, so
// the plan it asks to approve can be read.
export function withCallInputs(asks: AgentEvent[], events: AgentEvent[]): AgentEvent[] {
  if (!asks.some((a) => a.payload.type === "permission_requested" && isEmptyInput(a.payload.input))) return asks;
  return asks.map((a) => {
    const callId = text(a.payload.toolUseId);
    if (a.payload.type !== "permission_requested" || !callId || !isEmptyInput(a.payload.input)) return a;
    const call = events.find((e) => e.payload.type === "tool_call_started" && e.payload.callId === callId);
    if (!call || isEmptyInput(call.payload.input)) return a;
    return { ...a, payload: { ...a.payload, input: call.payload.input } };
  });
}

// Of a session's open asks, those its machine still holds: a permission
// request or question set only while the live asks name it (an agent that
// ended, or a server that restarted, answers none); a secret request stays
// until it is answered.
export function standingAsks(pending: AgentEvent[], open: ReadonlySet<string> | undefined): AgentEvent[] {
  const kept = pending.filter((e) => {
    if (e.payload.type !== "permission_requested" && e.payload.type !== "questions_asked") return true;
    const requestId = text(e.payload.requestId);
    return requestId !== null && open?.has(requestId) === true;
  });
  return kept.length === pending.length ? pending : kept;
}

// ---- cards that go ----------------------------------------------------------

export const LINGER_MS = 500;

// The cards drawn and those leaving. Only the last cards to go stay, and for
// `LINGER_MS` only: any open ask replaces them at once, so an answered card
// is never drawn beside the next one, nor drawn again once it went.
export interface Lingering {
  asks: PendingAsk[];
  leaving: PendingAsk[];
  until: number;
}

export const noLingering = (asks: PendingAsk[]): Lingering => ({ asks, leaving: [], until: 0 });

export const askKey = (a: PendingAsk) => `${a.kind === "secret" ? "s" : "p"}:${a.requestId}`;

export function lingerStep(state: Lingering, asks: PendingAsk[], now: number): Lingering {
  if (asks.length > 0) return noLingering(asks);
  if (state.asks.length > 0) return { asks, leaving: state.asks, until: now + LINGER_MS };
  return now < state.until ? { ...state, asks } : noLingering(asks);
}

export function lingeringCards(state: Lingering, now: number): { ask: PendingAsk; live: boolean }[] {
  if (state.asks.length > 0) return state.asks.map((ask) => ({ ask, live: true }));
  return now < state.until ? state.leaving.map((ask) => ({ ask, live: false })) : [];
}

export function hasPendingCards(events: AgentEvent[]): boolean {
  return pendingAsks(events).length > 0;
}

// ---- permission ------------------------------------------------------------

const lastTwo = (path: string) => path.split(/[\\/]/).filter(Boolean).slice(-2).join("/");

export function permissionArgument(input: Record<string, unknown> | null | undefined): string | null {
  if (!input) return null;
  const pattern = text(input.pattern);
  if (pattern) return pattern;
  for (const key of ["file_path", "path", "notebook_path"]) {
    const path = text(input[key]);
    if (path) return lastTwo(path);
  }
  for (const key of ["command", "query", "url", "skill"]) {
    const v = text(input[key]);
    if (v) return v;
  }
  return null;
}

export function permissionDescription(ask: PermissionAsk): string {
  return ask.description || ask.title || ask.displayName || ask.toolName || "";
}

export function planOf(ask: PermissionAsk): string | null {
  if (ask.toolName !== "exit_plan_mode" && ask.toolName !== "ExitPlanMode") return null;
  const plan = text(ask.input?.plan);
  return plan && plan.trim() !== "" ? plan : null;
}

const KIND_ORDER = ["once", "always_rule", "always_directory", "switch_mode", "deny"];
export function sortOptions(options: PermissionOption[] | undefined): PermissionOption[] {
  const rank = (k: string) => {
    const at = KIND_ORDER.indexOf(k);
    return at < 0 ? KIND_ORDER.length - 1 : at;
  };
  return [...(options ?? [])]
    .map((o, i) => [o, i] as const)
    .sort((a, b) => rank(a[0].kind) - rank(b[0].kind) || a[1] - b[1])
    .map(([o]) => o);
}

// The keys of a permission card. The once option starts selected (nothing
// does without one); a number selects another, Enter answers the selected.
export function initialSelection(options: PermissionOption[]): string | null {
  return options.find((o) => o.kind === "once")?.id ?? null;
}

export interface PermissionKeyResult {
  selected: string | null;
  answer: string | null;
  took: boolean;
}

export function permissionKey(options: PermissionOption[], selected: string | null, key: string): PermissionKeyResult {
  if (key === "Enter") {
    if (selected === null || !options.some((o) => o.id === selected)) return { selected, answer: null, took: false };
    return { selected, answer: selected, took: true };
  }
  const n = Number(key);
  if (!Number.isInteger(n) || n < 1 || n > Math.min(9, options.length)) return { selected, answer: null, took: false };
  return { selected: options[n - 1].id, answer: null, took: true };
}

// ---- questions -------------------------------------------------------------

export const NOT_DONE = "Choose an answer or skip this question.";

export interface QuestionProgress {
  active: number;
  picks: Record<string, string[]>;
  text: Record<string, string>;
  skipped: Record<string, boolean>;
}

export const newProgress = (): QuestionProgress => ({ active: 0, picks: {}, text: {}, skipped: {} });

export function isDone(q: Question, p: QuestionProgress): boolean {
  return (p.picks[q.question]?.length ?? 0) > 0 || (p.text[q.question] ?? "") !== "" || p.skipped[q.question] === true;
}

export function pick(q: Question, p: QuestionProgress, label: string): QuestionProgress {
  const current = p.picks[q.question] ?? [];
  const next = q.multiSelect ? (current.includes(label) ? current.filter((l) => l !== label) : [...current, label]) : [label];
  return { ...p, picks: { ...p.picks, [q.question]: next } };
}

export function setText(q: Question, p: QuestionProgress, value: string): QuestionProgress {
  return { ...p, text: { ...p.text, [q.question]: value } };
}

export type Step = { progress: QuestionProgress; error: number | null; send: boolean };

// "Next" (and Enter on a choice, Ctrl+Enter, Right): on, or refused.
export function goNext(questions: Question[], p: QuestionProgress): Step {
  const q = questions[p.active];
  if (!q) return { progress: p, error: null, send: false };
  if (!isDone(q, p)) return { progress: p, error: p.active, send: false };
  if (p.active === questions.length - 1) return sendCheck(questions, p);
  return { progress: { ...p, active: p.active + 1 }, error: null, send: false };
}

// "Send" checks every question and goes to the first one not done.
export function sendCheck(questions: Question[], p: QuestionProgress): Step {
  const missing = questions.findIndex((q) => !isDone(q, p));
  if (missing >= 0) return { progress: { ...p, active: missing }, error: missing, send: false };
  return { progress: p, error: null, send: true };
}

export function skip(questions: Question[], p: QuestionProgress): Step {
  const q = questions[p.active];
  if (!q) return { progress: p, error: null, send: false };
  const next = { ...p, skipped: { ...p.skipped, [q.question]: true } };
  if (p.active === questions.length - 1) return { progress: next, error: null, send: true };
  return { progress: { ...next, active: p.active + 1 }, error: null, send: false };
}

export function goPrevious(p: QuestionProgress): QuestionProgress {
  return p.active > 0 ? { ...p, active: p.active - 1 } : p;
}

// Every pick and the free text, blanks dropped, joined by ", "; a question
// with nothing left is left out.
export function collectAnswers(questions: Question[], p: QuestionProgress): Record<string, string> {
  const out: Record<string, string> = {};
  for (const q of questions) {
    const parts = [...(p.picks[q.question] ?? []), p.text[q.question] ?? ""].filter((s) => s.trim() !== "");
    if (parts.length > 0) out[q.question] = parts.join(", ");
  }
  return out;
}

// A number key picks that choice of the active question.
export function questionKey(questions: Question[], p: QuestionProgress, key: string): { progress: QuestionProgress; took: boolean; picked: number | null } {
  const q = questions[p.active];
  const n = Number(key);
  const options = q?.options ?? [];
  if (!q || !Number.isInteger(n) || n < 1 || n > Math.min(9, options.length)) return { progress: p, took: false, picked: null };
  return { progress: pick(q, p, options[n - 1].label), took: true, picked: n - 1 };
}

// Progress kept per request while its card is open or comes back.
const progressByRequest = new Map<string, QuestionProgress>();
export const questionProgress = {
  get: (requestId: string): QuestionProgress => progressByRequest.get(requestId) ?? newProgress(),
  save: (requestId: string, p: QuestionProgress) => void progressByRequest.set(requestId, p),
  drop: (requestId: string) => void progressByRequest.delete(requestId),
  has: (requestId: string) => progressByRequest.has(requestId),
};

// ---- secrets ---------------------------------------------------------------

export type SecretMode = "paste" | "saved";

export function initialMode(ask: SecretAsk): SecretMode {
  return ask.closest ? "saved" : "paste";
}

export function initialSavedName(ask: SecretAsk): string {
  return ask.closest || ask.savedNames?.[0] || ask.name;
}

export interface SecretChoices {
  mode: SecretMode;
  value: string;
  save: boolean;
  always: boolean;
  savedName: string;
}

export function secretNote(ask: SecretAsk, save: boolean, always: boolean): string {
  const keep = "Kept out of chat and logs.";
  if (ask.task) return `${keep} On ${ask.task.machine || "this machine"} for 24 hours.`;
  if (save || always) return `${keep} Saved on this machine.`;
  return `${keep} Deleted in 24 hours.`;
}

export function secretAnswerArgs(sessionId: string, requestId: string, c: SecretChoices, decline = false): Record<string, unknown> {
  if (decline) return { sessionId, requestId, value: null, keep: false, useSaved: false, always: false, from: null };
  const paste = c.mode === "paste";
  return {
    sessionId,
    requestId,
    value: paste ? c.value.trim() : null,
    keep: paste && (c.save || c.always),
    useSaved: !paste,
    always: c.always,
    from: paste ? null : c.savedName,
  };
}

export function canSubmit(c: SecretChoices): boolean {
  return c.mode === "saved" || c.value.trim() !== "";
}

// Host and path of an address, for the card's link.
export function shortUrl(url: string): string {
  try {
    const u = new URL(url);
    const path = u.pathname === "/" ? "" : u.pathname.replace(/\/$/, "");
    return `${u.host}${path}`;
  } catch {
    return url;
  }
}

// Names that contain every word of the query (words split at spaces and
// underscores, any case).
export function matchSaved(names: string[], query: string): string[] {
  const words = query
    .toLowerCase()
    .split(/[\s_]+/)
    .filter(Boolean);
  return names.filter((n) => words.every((w) => n.toLowerCase().includes(w)));
}

export const SAVED_SEARCH_FROM = 7;
export const SAVED_ROWS = 9;

// An error text never carries the secret's value, even quoted back.
export function withoutSecret(message: string, value: string): string {
  const v = value.trim();
  if (v.length === 0) return message;
  let out = message.split(value).join("•••");
  if (v !== value) out = out.split(v).join("•••");
  return out;
}
