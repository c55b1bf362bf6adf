// A bot's chat as a conversation: its events (current and earlier sessions of
// the bot, in order) become chat items.
import type { AgentEvent } from "../store/types";
import { commandOf, nolmMessages, startsTask, type NolmMessage } from "./commandLine";

export interface LearnedFile {
  path: string;
  kind: string;
  change: string;
  summary: string;
}

interface Base {
  key: string;
  ts?: string;
}
export type ChatItem =
  | (Base & { kind: "user"; event: AgentEvent; text: string; reaction: string | null })
  | (Base & { kind: "assistant"; event: AgentEvent; text: string })
  | (Base & { kind: "botMessage"; event: AgentEvent; botId: string; title: string; reply: boolean; text: string })
  | (Base & { kind: "report"; event: AgentEvent; sessionId: string; title: string; text: string })
  | (Base & { kind: "sent"; target: string; text: string })
  | (Base & { kind: "botSent"; bot: string; botId: string | null; text: string })
  | (Base & { kind: "task"; sessionId: string; title: string })
  | (Base & { kind: "learned"; sessionId: string; commit: string; file: LearnedFile; undone: boolean })
  | (Base & { kind: "notice"; event: AgentEvent; text: string })
  | (Base & { kind: "card"; event: AgentEvent })
  | (Base & { kind: "talk"; items: (TalkReport | TalkSent)[] });
export type TalkReport = Extract<ChatItem, { kind: "report" }>;
export type TalkSent = Extract<ChatItem, { kind: "sent" }>;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
// What the command-line client prints for a message to a bot.
const BOT_LINE = /^(?:Sent to|Queued for) bot "(.*)" \(([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)\.$/i;
const SHOWN_SECRET_OUTCOMES = new Set(["saved", "declined", "used"]);

type Payload = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function secretNotice(p: Payload): string {
  const name = str(p.name);
  const task = p.task as { title?: string } | null | undefined;
  switch (p.outcome) {
    case "declined":
      return `Declined ${name}` + (task ? ` for ${task.title ?? "Task"}` : "");
    case "used":
      return `Used saved ${name}` + (p.auto ? " without asking" : "");
    default:
      if (task) return `Sent ${name} to ${task.title ?? "Task"}`;
      return `Saved ${name}` + (p.kept ? " on this machine" : " for 24 hours");
  }
}

export function buildChatItems(events: AgentEvent[]): ChatItem[] {
  const top = events.filter((e) => !e.subagent);
  const mergeTitles = new Map<string, string>();
  const undone = new Set<string>();
  const startedTasks = new Set<string>();
  const reactions = new Map<string, string>();
  for (const e of top) {
    const p = e.payload as Payload;
    if (p.type === "merge_card" && typeof p.taskId === "string") mergeTitles.set(p.taskId, str(p.title));
    if (p.type === "learned_undone") undone.add(`${str(p.commit)}\n${str(p.path)}`);
    if (p.type === "task_started" && typeof p.taskId === "string") startedTasks.add(p.taskId);
    if (p.type === "reaction" && !p.byUser && typeof p.messageId === "string") reactions.set(p.messageId, str(p.emoji));
  }

  const items: ChatItem[] = [];
  const calls = new Map<string, { task: boolean; messages: NolmMessage[] }>();
  let hideReplies = false;
  for (const e of top) {
    const p = e.payload as Payload;
    switch (p.type) {
      case "user_message": {
        const text = str(p.text);
        hideReplies = !!p.kickoff && text.startsWith("Review:");
        const from = p.from as { sessionId?: string; title?: string; botId?: string; reply?: boolean } | null | undefined;
        if (from?.botId) {
          items.push({ kind: "botMessage", key: e.id, ts: e.ts, event: e, botId: from.botId, title: str(from.title), reply: !!from.reply, text });
        } else if (from?.sessionId) {
          items.push({ kind: "report", key: e.id, ts: e.ts, event: e, sessionId: from.sessionId, title: str(from.title), text });
        } else if (!p.kickoff) {
          items.push({ kind: "user", key: e.id, ts: e.ts, event: e, text, reaction: reactions.get(e.id) ?? null });
        }
        break;
      }
      case "assistant_text": {
        const text = str(p.text);
        if (!hideReplies && text.trim() !== "") items.push({ kind: "assistant", key: e.id, ts: e.ts, event: e, text });
        break;
      }
      case "error":
        items.push({ kind: "notice", key: e.id, ts: e.ts, event: e, text: str(p.message) });
        break;
      case "notice":
        items.push({ kind: "notice", key: e.id, ts: e.ts, event: e, text: str(p.text) });
        break;
      case "merge_card":
      case "issue_card":
        items.push({ kind: "card", key: e.id, ts: e.ts, event: e });
        break;
      case "secret_answered":
        if (SHOWN_SECRET_OUTCOMES.has(str(p.outcome))) items.push({ kind: "notice", key: e.id, ts: e.ts, event: e, text: secretNotice(p) });
        break;
      case "task_started": {
        const id = str(p.taskId);
        items.push({ kind: "task", key: e.id, ts: e.ts, sessionId: id, title: mergeTitles.get(id) || str(p.title) });
        break;
      }
      case "learned": {
        const files = Array.isArray(p.files) ? (p.files as LearnedFile[]) : [];
        files.forEach((file, i) => {
          items.push({
            kind: "learned",
            key: `${e.id}:${i}`,
            ts: e.ts,
            sessionId: e.sessionId,
            commit: str(p.commit),
            file,
            undone: undone.has(`${str(p.commit)}\n${file.path}`),
          });
        });
        break;
      }
      case "turn_completed": {
        if (p.status !== "error") break;
        const text = str(p.finalText) || "The turn failed.";
        const last = items[items.length - 1];
        if (last?.kind === "assistant" && last.text.trim() === text.trim()) items.pop();
        items.push({ kind: "notice", key: e.id, ts: e.ts, event: e, text });
        break;
      }
      case "tool_call_started": {
        const command = commandOf(p.input);
        if (command === null) break;
        const messages = nolmMessages(command);
        const task = startsTask(command);
        if (task || messages.length) calls.set(str(p.callId), { task, messages });
        break;
      }
      case "tool_call_completed": {
        const callId = str(p.callId);
        const call = calls.get(callId);
        const result = (p.result ?? {}) as { text?: string; isError?: boolean };
        if (!call || result.isError) break;
        // A line names a task only when it is a UUID and nothing else.
        const lines = str(result.text).split(/\r?\n/);
        let n = 0;
        if (call.task) {
          for (const line of lines) {
            if (!UUID.test(line) || startedTasks.has(line)) continue;
            startedTasks.add(line);
            items.push({ kind: "task", key: `${callId}:${n++}`, ts: e.ts, sessionId: line, title: mergeTitles.get(line) ?? "" });
          }
        }
        const botIds = lines.map((l) => BOT_LINE.exec(l)).filter((m): m is RegExpExecArray => !!m);
        let b = 0;
        for (const m of call.messages) {
          if (m.kind === "session") items.push({ kind: "sent", key: `${callId}:${n++}`, ts: e.ts, target: m.target, text: m.text });
          else items.push({ kind: "botSent", key: `${callId}:${n++}`, ts: e.ts, bot: m.bot, botId: botIds[b++]?.[2] ?? null, text: m.text });
        }
        break;
      }
    }
  }

  // Runs of reports and sent messages (one or more) become one exchange.
  const out: ChatItem[] = [];
  for (const item of items) {
    if (item.kind === "report" || item.kind === "sent") {
      const last = out[out.length - 1];
      if (last?.kind === "talk") last.items.push(item);
      else out.push({ kind: "talk", key: item.key, ts: item.ts, items: [item] });
      continue;
    }
    out.push(item);
  }
  return out;
}

// The heading of an exchange.
export function talkLabel(item: Extract<ChatItem, { kind: "talk" }>): string {
  const parts = item.items;
  if (parts.every((i) => i.kind === "sent")) return "Messaged";
  if (parts.every((i) => i.kind === "report")) return "From";
  return `${parts.length} messages with`;
}

// The sessions an exchange involves, in first-seen order.
export function talkSessions(item: Extract<ChatItem, { kind: "talk" }>): string[] {
  const ids = item.items.map((i) => (i.kind === "report" ? i.sessionId : i.target));
  return [...new Set(ids)];
}

export function learnedLabel(file: LearnedFile): string {
  const label = file.kind === "instructions" ? "Rule" : file.kind === "skill" ? "Skill" : file.kind === "memory" ? "Memory" : "Lesson";
  if (file.change === "added") return `New ${label.toLowerCase()}`;
  if (file.change === "removed") return `Removed ${label.toLowerCase()}`;
  return label;
}

// Showing what a task reported: from the exchange holding its last report up
// to the next user message, report or bot message. Null when it never reported.
export function focusRange(items: ChatItem[], taskId: string): { start: number; end: number } | null {
  const holds = (i: ChatItem) => i.kind === "talk" && i.items.some((t) => t.kind === "report" && t.sessionId === taskId);
  let start = -1;
  items.forEach((i, n) => {
    if (holds(i)) start = n;
  });
  if (start < 0) return null;
  let end = start + 1;
  while (end < items.length) {
    const i = items[end];
    if (i.kind === "user" || i.kind === "botMessage" || (i.kind === "talk" && i.items.some((t) => t.kind === "report"))) break;
    end++;
  }
  return { start, end };
}
