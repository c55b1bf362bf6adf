// The composer's text: the completion token under the caret, what a pick
// writes, list continuation on Shift+Enter, slash commands and the
// placeholder. Pure functions over (text, caret).

export interface Token {
  trigger: string;
  start: number; // index of the trigger
  end: number; // end of the token (next whitespace after the caret)
  query: string;
}

const SPACE = /\s/;

function runStart(text: string, caret: number): number {
  let s = caret;
  while (s > 0 && !SPACE.test(text[s - 1])) s--;
  return s;
}

function runEnd(text: string, caret: number): number {
  let e = caret;
  while (e < text.length && !SPACE.test(text[e])) e++;
  return e;
}

// "@" (files, bots) and "&" (tasks): the trigger starts the text or follows
// whitespace; the token runs to the next whitespace.
export function wordToken(text: string, caret: number, trigger: "@" | "&"): Token | null {
  const start = runStart(text, caret);
  if (text[start] !== trigger || caret <= start) return null;
  const end = runEnd(text, caret);
  return { trigger, start, end, query: text.slice(start + 1, end) };
}

// "/" opens the slash commands only as the message's first word.
export function slashToken(text: string, caret: number): Token | null {
  if (!text.startsWith("/")) return null;
  const end = runEnd(text, 0);
  if (caret < 1 || caret > end) return null;
  const name = text.slice(1, end);
  if (name.startsWith("/")) return null;
  return { trigger: "/", start: 0, end, query: name };
}

// "#": back to the start of the run, past any of ( [ " ', then a "#".
export function hashToken(text: string, caret: number): Token | null {
  let start = runStart(text, caret);
  while (start < caret && `([\"'`.includes(text[start])) start++;
  if (text[start] !== "#" || caret <= start) return null;
  const end = runEnd(text, caret);
  return { trigger: "#", start, end, query: text.slice(start + 1, end) };
}

export interface Edit {
  text: string;
  caret: number;
}

// The token replaced by the inserted text and one space (none added when
// a space already follows).
export function replaceToken(text: string, token: Pick<Token, "start" | "end">, insert: string): Edit {
  const after = text.slice(token.end);
  const space = after.startsWith(" ") ? "" : " ";
  const before = text.slice(0, token.start) + insert + space;
  return { text: before + after, caret: before.length + (space ? 0 : 1) };
}

// ---- list continuation --------------------------------------------------------

const LIST_LINE = /^(\s*)([-*+]|\d+[.)])( +)(.*)$/;

function lineBounds(text: string, caret: number): [number, number] {
  const start = text.lastIndexOf("\n", caret - 1) + 1;
  const nl = text.indexOf("\n", caret);
  return [start, nl === -1 ? text.length : nl];
}

// Shift+Enter inside a list line: the next item with the same marker (a
// number one higher, the numbered lines after it renumbered), or, on an
// empty item, the end of the list. Null outside a list.
export function continueList(text: string, caret: number): Edit | null {
  const [ls, le] = lineBounds(text, caret);
  const m = LIST_LINE.exec(text.slice(ls, le)) ?? /^(\s*)([-*+]|\d+[.)])()()$/.exec(text.slice(ls, le));
  if (!m) return null;
  const [, indent, marker, gap, body] = m;
  if (body.trim() === "") {
    return { text: text.slice(0, ls) + text.slice(le), caret: ls };
  }
  const num = /^(\d+)([.)])$/.exec(marker);
  const next = num ? `${Number(num[1]) + 1}${num[2]}` : marker;
  const insert = `\n${indent}${next}${gap || " "}`;
  let rest = text.slice(caret);
  if (num) {
    // Renumber the numbered lines that follow at the same indent.
    const lines = rest.split("\n");
    let n = Number(num[1]) + 2;
    for (let i = 1; i < lines.length; i++) {
      const lm = /^(\s*)(\d+)([.)])( +.*)?$/.exec(lines[i]);
      if (!lm || lm[1] !== indent || lm[3] !== num[2]) break;
      lines[i] = `${lm[1]}${n++}${lm[3]}${lm[4] ?? ""}`;
    }
    rest = lines.join("\n");
  }
  const before = text.slice(0, caret) + insert;
  return { text: before + rest, caret: before.length };
}

// ---- slash commands -----------------------------------------------------------

export interface SlashCommand {
  name: string;
  description?: string;
  argumentHint?: string;
  aliases?: string[];
}

// The command a message runs: a leading "/" and a name.
export function leadingCommand(text: string): string | null {
  const m = /^\/(\S+)/.exec(text);
  if (!m || m[1].startsWith("/")) return null;
  return m[1];
}

// Picking a command replaces the first word and keeps the rest.
export function pickCommand(text: string, name: string): Edit {
  const end = runEnd(text, 0);
  const rest = text.slice(end);
  const head = `/${name}${rest.startsWith(" ") ? "" : " "}`;
  return { text: head + rest, caret: head.length + (rest.startsWith(" ") ? 1 : 0) };
}

export const RECENT_SHOWN = 4;
export const RECENT_KEPT = 20;

export function rememberCommand(recent: string[], name: string): string[] {
  return [name, ...recent.filter((n) => n !== name)].slice(0, RECENT_KEPT);
}

function isPluginOrUser(c: SlashCommand): boolean {
  return c.name.includes(":") || /\((user|project)\)\s*$/.test(c.description ?? "");
}

// How many of the menu's first rows are the recently used ones, which go
// under their heading: none while a query ranks the list.
export function recentShownCount(commands: SlashCommand[], query: string, recent: string[]): number {
  if (query) return 0;
  return recent.slice(0, RECENT_SHOWN).filter((n) => commands.some((c) => c.name === n)).length;
}
export const RECENT_HEADING = "Recently used";

// The menu's order: recently used first, then the agent's own commands,
// then plugin, user and project commands; a query ranks and filters.
export function rankCommands(commands: SlashCommand[], query: string, recent: string[]): SlashCommand[] {
  const q = query.toLowerCase();
  if (!q) {
    const recentShown = recent
      .slice(0, RECENT_SHOWN)
      .map((n) => commands.find((c) => c.name === n))
      .filter((c): c is SlashCommand => c !== undefined);
    const rest = commands.filter((c) => !recentShown.includes(c));
    return [...recentShown, ...rest.filter((c) => !isPluginOrUser(c)), ...rest.filter(isPluginOrUser)];
  }
  const rank = (c: SlashCommand): number => {
    const name = c.name.toLowerCase();
    if (name.startsWith(q)) return 0;
    if ((c.aliases ?? []).some((a) => a.toLowerCase().startsWith(q))) return 1;
    const colon = name.indexOf(":");
    if (colon >= 0 && name.slice(colon + 1).startsWith(q)) return 2;
    if (name.includes(q)) return 3;
    if ((c.description ?? "").toLowerCase().includes(q)) return 4;
    return -1;
  };
  return commands
    .map((c, i) => ({ c, r: rank(c), i }))
    .filter((x) => x.r >= 0)
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.c);
}

// ---- references -----------------------------------------------------------------

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";

// "&", the title without any " (uuid)" parts, and the session id.
export function taskReference(title: string, sessionId: string): string {
  const clean = title.replace(new RegExp(` \\(${UUID}\\)`, "g"), "").trim();
  return `&${clean} (${sessionId})`;
}

// "@", the bot's name without "@" and "&" and with single spaces, and its id.
export function botReference(name: string, botId: string): string {
  const clean = name.replace(/[@&]/g, "").replace(/\s+/g, " ").trim();
  return `@${clean} (${botId})`;
}

// ---- placeholder, button ------------------------------------------------------------

export interface PlaceholderInput {
  newTask: boolean;
  targetName?: string | null;
  botChat?: boolean;
  otherTasks?: boolean;
  github?: boolean;
  otherTracker?: boolean;
}

export function placeholder(p: PlaceholderInput): string {
  const parts = [p.newTask ? "Describe a task." : p.targetName ? p.targetName : "Follow-up."];
  parts.push(p.botChat ? "@bots." : "@files.");
  parts.push("/skills.");
  if (p.otherTasks) parts.push("&tasks.");
  if (p.github) parts.push("#issues and PRs.");
  else if (p.otherTracker) parts.push("#issues.");
  return parts.join(" ");
}

// The one line above the field, by precedence: the send's error, the
// agent the next message goes to, an update of the agent that holds sending
// back, then the usage-limit wait (with its switch on or off).
export type AboveField = "error" | "harness" | "holdSend" | "continueOn" | "continueOff" | null;

export function aboveField(p: { error: boolean; harnessDiffers: boolean; holdSend: boolean; continueAt: boolean; continueOff: boolean }): AboveField {
  if (p.error) return "error";
  if (p.harnessDiffers) return "harness";
  if (p.holdSend) return "holdSend";
  if (p.continueAt) return p.continueOff ? "continueOff" : "continueOn";
  return null;
}

export type SendButton = { kind: "stop"; label: "Stop" } | { kind: "send"; label: string };

// An empty field stops a running turn, attachments or not.
export function sendButton(text: string, running: boolean): SendButton {
  if (running && text === "") return { kind: "stop", label: "Stop" };
  return { kind: "send", label: running ? "Send — queued onto this turn" : "Send" };
}

// A queued message's text put back after the current text on a new line.
export function putBack(current: string, taken: string): string {
  if (!taken) return current;
  return current ? `${current}\n${taken}` : taken;
}

export function draftLabel(prompt: string): string {
  const first = prompt.trim().split("\n")[0]?.trim() ?? "";
  return first || "Empty draft";
}

export const ATTACH_LIMIT = 104_857_600;
export const OVER_LIMIT = "Over 100MB, the most a remote server takes.";
export const ON_OTHER_SERVER = "This file is on another server.";
export const TEXT_ONLY = "This model takes text only — the image will be sent, and the provider may refuse it.";
