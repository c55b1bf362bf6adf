// The turn model: a transcript's events as turns of work, with tool groups,
// results, subagent runs, segments and the open asks.

import { withCallInputs } from "../cards/asks";
import type { AgentEvent } from "../store/types";
import { callTarget, type Input } from "./tools";

export const STALE_TEXT = "No result — the session ended before this call finished.";

export interface ToolResult {
  text: string;
  isError: boolean;
  structured?: unknown;
  exitCode?: number | null;
  durationMs?: number | null;
  images: unknown[];
  stale?: boolean;
  _cut?: boolean;
}

export interface FileEdit {
  path: string;
  change?: string;
  unifiedDiff?: string;
}

export interface ToolGroup {
  type: "tool_group";
  name: string;
  calls: AgentEvent[];
  targets: number;
  target?: string;
  key: string;
}

export type WorkItem = AgentEvent | ToolGroup;

export interface Segment {
  items: WorkItem[];
  running: boolean;
  prompt?: AgentEvent;
  toolCalls: number;
  messages: number;
  rows: number;
}

export interface SubagentRun {
  id: string;
  taskId?: string;
  label?: string;
  description?: string;
  status?: string;
  lastTool?: string;
  done: boolean;
  background: boolean;
  usage?: unknown;
  inline: boolean;
  opensWhenDone: boolean;
  events: AgentEvent[];
  spawn?: AgentEvent;
  hidden: boolean;
  lastAt?: string;
}

export interface Turn {
  key: string;
  prompt?: AgentEvent;
  work: WorkItem[];
  cards: AgentEvent[];
  completed?: AgentEvent;
  finalText?: string;
  // The work's assistant text that the final text stands for, if any.
  finalEvent?: AgentEvent;
  failure?: string;
  toolCalls: number;
  messages: number;
  rows: number;
  running: boolean;
  segments?: Segment[];
}

export interface TimelineModel {
  turns: Turn[];
  results: Map<string, ToolResult>;
  edits: Map<string, FileEdit[]>;
  runs: Map<string, SubagentRun>;
  // Run ids by spawn call id.
  spawns: Map<string, SubagentRun>;
  pending: AgentEvent[];
  // The latest reaction on each message, by the message's event id.
  reactions: Map<string, { emoji: string; byUser: boolean }>;
  // Calls whose permission was refused: they ran nothing.
  denied?: Set<string>;
  // The issue numbers started from each issue card, by the card's event id.
  approvals?: Map<string, Set<number>>;
}

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function isGroup(item: WorkItem): item is ToolGroup {
  return (item as ToolGroup).type === "tool_group";
}

export function subagentId(e: AgentEvent): string | undefined {
  const s = rec(e.subagent);
  return str(s.id) || undefined;
}

const SHOWN_SECRET_OUTCOMES = new Set(["saved", "declined", "used"]);

export function isCardEvent(e: AgentEvent): boolean {
  const p = e.payload;
  switch (p.type) {
    case "merge_card":
    case "issue_card":
      return true;
    case "secret_answered":
      return SHOWN_SECRET_OUTCOMES.has(str(p.outcome) ?? "");
    case "secret_requested":
      return p.bot === true || (typeof p.bot === "string" && p.bot !== "");
    default:
      return false;
  }
}

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";

export function isVisibleRow(item: WorkItem): boolean {
  if (isGroup(item)) return true;
  const p = item.payload;
  switch (p.type) {
    case "user_message":
    case "tool_call_started":
    case "error":
    case "context_compacted":
    case "rate_limited":
    case "permission_denied":
    case "notice":
      return true;
    case "assistant_text":
      return !blank(p.text);
    case "reasoning":
      return p.encrypted !== true && !blank(p.text);
    case "secret_answered":
    case "secret_requested":
      return isCardEvent(item);
    default:
      return false;
  }
}

function readResult(p: Record<string, unknown>): ToolResult {
  const r = rec(p.result);
  return {
    text: str(r.text) ?? "",
    isError: r.isError === true,
    structured: r.structured,
    exitCode: typeof r.exitCode === "number" ? r.exitCode : null,
    durationMs: typeof r.durationMs === "number" ? r.durationMs : null,
    images: Array.isArray(r.images) ? r.images : [],
    _cut: r._cut === true,
  };
}

const STALE: ToolResult = { text: STALE_TEXT, isError: false, images: [], stale: true };

export interface BuildOptions {
  busy: boolean;
  liveTasks: Set<string>;
  harness?: string;
}

function sortedBySeq(events: AgentEvent[]): AgentEvent[] {
  for (let i = 1; i < events.length; i++) {
    if (events[i - 1].seq > events[i].seq) return [...events].sort((a, b) => a.seq - b.seq);
  }
  return events;
}

function runSpawnedBy(name: string): boolean {
  return name === "Bash" || name === "Monitor";
}

export function buildModel(input: AgentEvent[], opts: BuildOptions): TimelineModel {
  const events = sortedBySeq(input);
  const results = new Map<string, ToolResult>();
  const edits = new Map<string, FileEdit[]>();
  const runs = new Map<string, SubagentRun>();
  const calls = new Map<string, AgentEvent>();
  const open = new Map<string, AgentEvent>();
  const top: AgentEvent[] = [];
  const reactions = new Map<string, { emoji: string; byUser: boolean }>();
  const denied = new Set<string>();
  const approvals = new Map<string, Set<number>>();

  const runOf = (id: string): SubagentRun => {
    let run = runs.get(id);
    if (!run) {
      run = { id, done: false, background: false, inline: false, opensWhenDone: false, events: [], hidden: false };
      runs.set(id, run);
    }
    return run;
  };
  const live = (run: SubagentRun | undefined) => run !== undefined && (opts.liveTasks.has(run.taskId ?? "") || opts.liveTasks.has(run.id));
  const markStale = (callId: string) => {
    // A spawn whose task still runs keeps waiting for its result.
    if (live(runs.get(callId))) return;
    results.set(callId, STALE);
    open.delete(callId);
  };

  for (const e of events) {
    const p = e.payload;
    const sid = subagentId(e);
    if (sid) {
      const run = runOf(sid);
      run.events.push(e);
      run.lastAt = e.ts;
      const label = str(rec(e.subagent).label);
      if (label) run.label = label;
      if (p.type === "subagent_started") {
        run.taskId = str(p.agentId) ?? run.taskId;
        run.description = str(p.description) ?? run.description;
        run.label = str(p.label) ?? run.label;
      } else if (p.type === "subagent_progress") {
        run.taskId = str(p.agentId) ?? run.taskId;
        run.status = str(p.description) ?? run.status;
        run.lastTool = str(p.lastTool) ?? run.lastTool;
      } else if (p.type === "subagent_completed") {
        run.taskId = str(p.agentId) ?? run.taskId;
        run.usage = p.usage;
        run.done = true;
      }
    } else {
      top.push(e);
    }
    switch (p.type) {
      case "tool_call_started": {
        const id = str(p.callId);
        if (id) {
          open.set(id, e);
          calls.set(id, e);
        }
        break;
      }
      case "tool_call_completed": {
        const id = str(p.callId);
        if (id) {
          open.delete(id);
          results.set(id, readResult(p));
        }
        break;
      }
      case "permission_decided":
      case "permission_denied": {
        const id = str(p.toolUseId);
        if (id && (p.type === "permission_denied" || p.behavior === "deny")) denied.add(id);
        break;
      }
      case "file_edits": {
        const id = str(p.callId);
        if (id && Array.isArray(p.edits)) edits.set(id, p.edits as FileEdit[]);
        break;
      }
      case "issue_approved": {
        const card = str(p.cardId);
        const number = Number(p.number);
        if (card && Number.isInteger(number)) {
          const started = approvals.get(card) ?? new Set<number>();
          started.add(number);
          approvals.set(card, started);
        }
        break;
      }
      case "reaction": {
        const id = str(p.messageId);
        if (id && typeof p.emoji === "string") reactions.set(id, { emoji: p.emoji, byUser: p.byUser === true });
        break;
      }
      case "user_message":
        if (!sid && p.queued !== true) {
          for (const [id, call] of [...open]) if (!subagentId(call)) markStale(id);
        }
        break;
    }
  }

  // An idle session's open calls end first: a run whose spawn ended so, and
  // whose task is not live, is done.
  if (!opts.busy) for (const id of [...open.keys()]) markStale(id);

  // Runs: their spawns, and whether they are done.
  const spawns = new Map<string, SubagentRun>();
  for (const run of runs.values()) {
    const spawn = calls.get(run.id);
    if (spawn && !subagentId(spawn)) {
      run.spawn = spawn;
      spawns.set(run.id, run);
    }
    const spawnResult = results.get(run.id);
    if (!run.done && spawnResult && !live(run)) run.done = true;
    run.background = !run.done && spawnResult !== undefined;
    if (opts.harness === "fx" || run.events[0]?.harness === "fx") {
      const agent = str(rec(run.spawn?.payload.input).agent);
      run.inline = !agent;
      run.opensWhenDone = !!agent;
    }
    const spawnName = str(run.spawn?.payload.name) ?? "";
    if (runSpawnedBy(spawnName) || run.label === "local_bash" || run.label === "bash") run.hidden = true;
  }
  for (const [id, call] of [...open]) {
    const sid = subagentId(call);
    if (sid && runs.get(sid)?.done) markStale(id);
  }

  const pending = pendingAsks(events);
  const turns = buildTurns(top, { results, spawns, busy: opts.busy });
  return { turns, results, edits, runs, spawns, pending, reactions, denied, approvals };
}

// Open permission and question asks, and secret requests not from a bot.
export function pendingAsks(events: AgentEvent[]): AgentEvent[] {
  const decided = new Set<string>();
  const answered = new Set<string>();
  for (const e of events) {
    const id = str(e.payload.requestId);
    if (!id) continue;
    if (e.payload.type === "permission_decided") decided.add(id);
    if (e.payload.type === "secret_answered") answered.add(id);
  }
  const open = events.filter((e) => {
    const p = e.payload;
    const id = str(p.requestId);
    if (!id) return false;
    if (p.type === "permission_requested" || p.type === "questions_asked") return !decided.has(id);
    if (p.type === "secret_requested") return !isCardEvent(e) && !answered.has(id);
    return false;
  });
  return withCallInputs(open, events);
}

interface TurnContext {
  results: Map<string, ToolResult>;
  spawns: Map<string, SubagentRun>;
  busy: boolean;
}

function newTurn(key: string, prompt?: AgentEvent): Turn {
  return { key, prompt, work: [], cards: [], toolCalls: 0, messages: 0, rows: 0, running: false };
}

function buildTurns(top: AgentEvent[], ctx: TurnContext): Turn[] {
  const turns: Turn[] = [];
  let turn: Turn | null = null;
  let closed = true;
  for (const e of top) {
    const p = e.payload;
    if (p.type === "user_message") {
      if (p.queued === true && turn && !closed) {
        turn.work.push(e);
        continue;
      }
      turn = newTurn(e.id, e);
      turns.push(turn);
      closed = false;
      continue;
    }
    if (p.type === "agent_switched" || p.type === "issue_approved") continue;
    if (!turn || closed) {
      // Events after a closed turn and before the next prompt stay with it.
      if (!turn) {
        turn = newTurn(`head-${e.id}`);
        turns.push(turn);
        closed = false;
      }
    }
    if (p.type === "turn_completed") {
      turn.completed = e;
      closed = true;
      continue;
    }
    if (isCardEvent(e)) {
      turn.cards.push(e);
      continue;
    }
    turn.work.push(e);
  }
  turns.forEach((t, n) => closeTurn(t, ctx, n === turns.length - 1));
  return turns;
}

function trimmed(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function joinsGroups(e: AgentEvent, ctx: TurnContext): boolean {
  const p = e.payload;
  if (p.toolType === "subagent_spawn") return false;
  const id = str(p.callId) ?? "";
  if (ctx.spawns.has(id)) return false;
  const r = ctx.results.get(id);
  return !(r && r.images.length > 0);
}

function targetKey(e: AgentEvent): string {
  const p = e.payload;
  const t = callTarget(str(p.name) ?? "", rec(p.input) as Input, str(p.title), str(p.toolType));
  return t ? (t.path ?? t.text) : "";
}

export function groupCalls(work: AgentEvent[], ctx: TurnContext): WorkItem[] {
  const out: WorkItem[] = [];
  let i = 0;
  while (i < work.length) {
    const e = work[i];
    if (e.payload.type !== "tool_call_started" || !joinsGroups(e, ctx)) {
      out.push(e);
      i++;
      continue;
    }
    const name = str(e.payload.name) ?? "";
    const calls = [e];
    const between: AgentEvent[] = [];
    let j = i + 1;
    let end = i + 1;
    while (j < work.length) {
      const next = work[j];
      if (next.payload.type === "tool_call_started") {
        if (str(next.payload.name) !== name || !joinsGroups(next, ctx)) break;
        calls.push(next);
        end = j + 1;
      } else if (isVisibleRow(next)) {
        break;
      } else {
        between.push(next);
      }
      j++;
    }
    if (calls.length < 2) {
      out.push(e);
      i++;
      continue;
    }
    // Hidden events after the last call stay where they are.
    const kept = between.filter((b) => b.seq < calls[calls.length - 1].seq);
    const targets = new Set(calls.map(targetKey));
    const group: ToolGroup = {
      type: "tool_group",
      name,
      calls,
      targets: targets.size,
      key: `group-${e.id}`,
    };
    if (targets.size === 1) {
      const t = callTarget(name, rec(e.payload.input) as Input, str(e.payload.title), str(e.payload.toolType));
      group.target = t?.text;
    }
    out.push(group, ...kept);
    i = end;
  }
  return out;
}

function countItems(items: WorkItem[]): { toolCalls: number; messages: number; rows: number } {
  let toolCalls = 0;
  let messages = 0;
  let rows = 0;
  for (const it of items) {
    if (isGroup(it)) {
      toolCalls += it.calls.length;
      rows++;
      continue;
    }
    if (it.payload.type === "tool_call_started") toolCalls++;
    if (it.payload.type === "assistant_text") messages++;
    if (isVisibleRow(it) && it.payload.type !== "user_message") rows++;
  }
  return { toolCalls, messages, rows };
}

function closeTurn(turn: Turn, ctx: TurnContext, last: boolean) {
  const c = turn.completed?.payload;
  const failed = c?.status === "error";
  let work = turn.work as AgentEvent[];
  if (failed && !String(c?.stopReason ?? "").startsWith("aborted")) {
    turn.failure = trimmed(c?.finalText) || "Turn failed";
  }
  if (failed) {
    const failureText = trimmed(c?.finalText) || "Turn failed";
    for (let i = work.length - 1; i >= 0; i--) {
      if (work[i].payload.type !== "assistant_text") continue;
      if (trimmed(work[i].payload.text) === failureText) work = work.filter((_, n) => n !== i);
      break;
    }
  }
  turn.running = !turn.completed && last && ctx.busy;
  turn.work = groupCalls(work, ctx);
  const counted = countItems(turn.work);
  turn.toolCalls = counted.toolCalls;
  turn.messages = counted.messages;

  // The final text: the turn's, else its last assistant text.
  let lastText: AgentEvent | undefined;
  for (let i = turn.work.length - 1; i >= 0; i--) {
    const it = turn.work[i];
    if (!isGroup(it) && it.payload.type === "assistant_text" && !blank(it.payload.text)) {
      lastText = it;
      break;
    }
  }
  if (!failed && turn.completed) {
    const given = trimmed(c?.finalText);
    if (given) {
      turn.finalText = given;
      if (lastText && trimmed(lastText.payload.text) === given) turn.finalEvent = lastText;
    } else if (lastText) {
      turn.finalText = trimmed(lastText.payload.text);
      turn.finalEvent = lastText;
    }
  }
  turn.rows = counted.rows - (turn.finalEvent ? 1 : 0);
  if (turn.running || (turn.completed && turn.rows >= 3)) turn.segments = segmentsOf(turn);
}

function segmentsOf(turn: Turn): Segment[] {
  const out: Segment[] = [];
  let items: WorkItem[] = [];
  const push = (prompt?: AgentEvent) => {
    const counted = countItems(items);
    out.push({ items, running: false, prompt, ...counted });
    items = [];
  };
  for (const it of turn.work) {
    if (!isGroup(it) && it.payload.type === "user_message") {
      push(it);
      continue;
    }
    items.push(it);
  }
  push();
  const lastSeg = out[out.length - 1];
  lastSeg.running = turn.running;
  if (turn.finalEvent && lastSeg.items.includes(turn.finalEvent)) {
    lastSeg.messages--;
    lastSeg.rows--;
  }
  return out;
}

// "3 tool calls · 1 message", or "2 steps".
export function segmentLabel(s: { toolCalls: number; messages: number; rows: number }): string {
  const parts: string[] = [];
  const n = (count: number, noun: string) => `${count} ${noun}${count === 1 ? "" : "s"}`;
  if (s.toolCalls > 0) parts.push(n(s.toolCalls, "tool call"));
  if (s.messages > 0) parts.push(n(s.messages, "message"));
  if (parts.length === 0) return n(s.rows, "step");
  return parts.join(" · ");
}

// Turns by top-level prompts that are not queued: the window counts these.
export function isTurnStart(e: AgentEvent): boolean {
  return e.payload.type === "user_message" && !subagentId(e) && e.payload.queued !== true;
}

// The model, reused while the list, its length, the busy flag and the live
// tasks match (a list that grew in place is built again).
const cache = new WeakMap<AgentEvent[], { length: number; busy: boolean; live: string; model: TimelineModel }[]>();

export function cachedModel(events: AgentEvent[], opts: BuildOptions): TimelineModel {
  const live = [...opts.liveTasks].sort().join("\n");
  const entries = cache.get(events) ?? [];
  const hit = entries.find((c) => c.length === events.length && c.busy === opts.busy && c.live === live);
  if (hit) return hit.model;
  const model = buildModel(events, opts);
  entries.push({ length: events.length, busy: opts.busy, live, model });
  while (entries.length > 4) entries.shift();
  cache.set(events, entries);
  return model;
}
