// Bots as the window holds them: the record `list_bots` answers, and the
// lookups every view shares (the bot of a folder, of a session, its chats).
import { LOCAL, serverOf } from "../bridge/paths";
import type { SessionIndexItem } from "../store/types";
import { seedAvatar, type Avatar } from "../botchat/face";

export interface Bot {
  id: string;
  name: string;
  // The bot's folder, machine-qualified for another machine's bot.
  path: string;
  avatar?: Avatar | null;
  welcome?: string | null;
  greeting?: string[];
  order?: number | null;
  autoMerge?: boolean | null;
  created?: string;
}

export interface BotPreview {
  text: string;
  replies: number;
  plain?: boolean;
}

export const machineOf = (bot: Bot): string => serverOf(bot.path);

// A bot without an avatar of its own takes its id's.
export const botAvatar = (bot: Bot): Avatar => bot.avatar ?? seedAvatar(bot.id);

const trimSlashes = (path: string) => path.replace(/\/+$/, "") || "/";
export const samePath = (a: string, b: string) => trimSlashes(a) === trimSlashes(b);

// Sorted by `order`; a bot without one sorts last, ties keep their order.
export function sortBots(bots: Bot[]): Bot[] {
  const key = (b: Bot) => (typeof b.order === "number" ? b.order : Infinity);
  return bots
    .map((b, i) => ({ b, i }))
    .sort((x, y) => key(x.b) - key(y.b) || x.i - y.i)
    .map((x) => x.b);
}

// This machine's bots first, then each server's, merged by order.
export function mergeBots(lists: Map<string, Bot[]>, servers: string[]): Bot[] {
  const out: Bot[] = [...(lists.get(LOCAL) ?? [])];
  for (const s of servers) if (s !== LOCAL) out.push(...(lists.get(s) ?? []));
  return sortBots(out);
}

// By id, else by a unique case-insensitive name.
export function findBot(bots: Bot[], idOrName: string): Bot | undefined {
  const byId = bots.find((b) => b.id === idOrName);
  if (byId) return byId;
  const wanted = idOrName.toLowerCase();
  const named = bots.filter((b) => b.name.toLowerCase() === wanted);
  return named.length === 1 ? named[0] : undefined;
}

export function botAt(bots: Bot[], folder: string): Bot | undefined {
  return bots.find((b) => samePath(b.path, folder));
}

export const OWNER_STEPS = 8;

// The bot owning a session: up its parent chain (else its adopter) at most
// eight steps, the first session in a bot's folder naming the bot.
export function botOfSession(bots: Bot[], items: SessionIndexItem[], sessionId: string): Bot | undefined {
  if (bots.length === 0) return undefined;
  const byId = new Map(items.map((i) => [i.sessionId, i]));
  let id: string | null | undefined = sessionId;
  for (let step = 0; step <= OWNER_STEPS && id; step++) {
    const item = byId.get(id);
    if (!item) return undefined;
    const bot = botAt(bots, item.cwd);
    if (bot) return bot;
    id = item.parentSessionId || item.adoptedBy;
  }
  return undefined;
}

// The sessions that are a bot's chats, oldest first; the newest is current.
export function botChats(items: SessionIndexItem[], bot: Bot): SessionIndexItem[] {
  return items
    .filter((i) => !i.archived && !i.routineRun && samePath(i.cwd, bot.path))
    .sort((a, b) => Date.parse(a.created) - Date.parse(b.created) || a.sessionId.localeCompare(b.sessionId));
}

// The bot the window shows: one of its chats is selected, or, with nothing
// selected, its home (the composer in its folder).
export function botShown(bot: Bot, selected: string | null, items: SessionIndexItem[], project: string | null): boolean {
  if (selected !== null) return botChats(items, bot).some((c) => c.sessionId === selected);
  return project !== null && samePath(project, bot.path);
}

export function currentChat(items: SessionIndexItem[], bot: Bot): SessionIndexItem | undefined {
  const chats = botChats(items, bot);
  return chats[chats.length - 1];
}

export function greetingOf(bot: Bot): string[] {
  if (bot.greeting && bot.greeting.length > 0) return bot.greeting;
  if (bot.welcome) return [bot.welcome];
  return [];
}

// A reply as one line: no code, no markers, links as their text.
export function previewText(reply: string): string {
  return reply
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .replace(/^[ \t]*(#{1,6}[ \t]+|>[ \t]?)+/gm, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[*`]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

// New positions of the whole list with `bot` moved to `index`, and per
// machine only the positions that changed.
export function reorderPlaces(bots: Bot[], botId: string, index: number): { bots: Bot[]; places: Map<string, Record<string, number>> } {
  const from = bots.findIndex((b) => b.id === botId);
  if (from < 0) return { bots, places: new Map() };
  const rest = bots.filter((b) => b.id !== botId);
  const at = Math.max(0, Math.min(index, rest.length));
  rest.splice(at, 0, bots[from]);
  const places = new Map<string, Record<string, number>>();
  const next = rest.map((b, position) => {
    if (b.order === position) return b;
    const machine = machineOf(b);
    const entry = places.get(machine) ?? {};
    entry[b.id] = position;
    places.set(machine, entry);
    return { ...b, order: position };
  });
  return { bots: next, places };
}
