// The session's tab strip: tab keys in order, the active one, and the stack of
// closed tabs. Kept per session in memory.
import type { SessionTab } from "../frame/navigation";

export type TabKind = "chat" | "changes" | "files" | "page" | "blank" | "file" | "pick" | "subagent" | "task" | "group";

export interface ClosedTab {
  key: string;
  index: number;
  // A closed browser page, so that it can be opened again.
  page?: { url: string; title: string; favicon: string | null };
}

// Tabs shown side by side in one pane; the group takes one place in the
// strip ("group:{n}") and its members leave it.
export interface TabGroup {
  key: string;
  members: string[];
  lead: string;
}

export interface TabState {
  order: string[];
  active: string;
  closed: ClosedTab[];
  groups: TabGroup[];
}

// The kinds in the strip's order.
const RANK: Record<TabKind, number> = {
  chat: 0,
  changes: 1,
  files: 2,
  page: 3,
  blank: 3,
  file: 4,
  pick: 5,
  subagent: 6,
  task: 7,
  group: 0,
};

export function tabKind(key: string): TabKind {
  if (key === "chat" || key === "changes" || key === "files") return key;
  const head = key.slice(0, key.indexOf(":"));
  if (head === "pickfile") return "pick";
  if (head in RANK) return head as TabKind;
  return "page";
}

// The closed tabs kept per session for reopening, the most recent last.
export const CLOSED_KEPT = 25;

function withClosed(closed: ClosedTab[], tab: ClosedTab): ClosedTab[] {
  return [...closed, tab].slice(-CLOSED_KEPT);
}

export function initialTabs(): TabState {
  return { order: ["chat"], active: "chat", closed: [], groups: [] };
}

export function groupOf(state: TabState, key: string): TabGroup | undefined {
  return state.groups.find((g) => g.key === key);
}

// The group a tab is a member of.
export function groupHolding(state: TabState, member: string): TabGroup | undefined {
  return state.groups.find((g) => g.members.includes(member));
}

// A group sits among the kinds as its earliest member does.
function rankOf(state: TabState, key: string): number {
  const g = groupOf(state, key);
  if (g) return Math.min(...g.members.map((m) => RANK[tabKind(m)]));
  return RANK[tabKind(key)];
}

// The chat's place stays first, alone or inside a group.
function pinned(state: TabState, key: string): boolean {
  return key === "chat" || !!groupOf(state, key)?.members.includes("chat");
}

// Opens (or shows) a tab: a new one goes after the last tab of its kind or an
// earlier kind, so the kinds keep their order until the user drags them.
export function openTab(state: TabState, key: string, activate = true): TabState {
  if (state.order.includes(key)) return activate ? { ...state, active: key } : state;
  // A member of a group shows its group and leads it.
  const holder = groupHolding(state, key);
  if (holder) {
    if (!activate) return state;
    return { ...state, active: holder.key, groups: state.groups.map((g) => (g === holder ? { ...g, lead: key } : g)) };
  }
  const rank = RANK[tabKind(key)];
  let at = 0;
  state.order.forEach((k, i) => {
    if (rankOf(state, k) <= rank) at = i + 1;
  });
  const order = [...state.order];
  order.splice(at, 0, key);
  return { ...state, order, active: activate ? key : state.active };
}

// The first place is always the chat's (alone or in its group).
function placeAt(state: TabState, key: string, index: number): TabState {
  const order = state.order.filter((k) => k !== key);
  order.splice(Math.max(1, Math.min(index, order.length)), 0, key);
  return { ...state, order, active: key };
}

// Closing: never the chat or a locked tab; the active tab gives way to its
// left neighbour, else its right one.
export function closeTab(state: TabState, key: string, locked: (key: string) => boolean = () => false): TabState {
  const group = groupOf(state, key);
  // Closing a group closes the member that leads it.
  if (group) return closeMember(state, group.key, group.lead, locked);
  const holder = groupHolding(state, key);
  if (holder) return closeMember(state, holder.key, key, locked);
  const index = state.order.indexOf(key);
  if (key === "chat" || index < 0 || locked(key)) return state;
  const order = state.order.filter((k) => k !== key);
  let active = state.active;
  if (active === key) active = order[index - 1] ?? order[index] ?? "chat";
  const closed = withClosed(state.closed, { key, index });
  return { ...state, order, active, closed };
}

// Closing a member: the next member (else the one before) leads; a group
// left with one member gives its place back to that tab.
export function closeMember(state: TabState, groupKey: string, member: string, locked: (key: string) => boolean = () => false): TabState {
  const group = groupOf(state, groupKey);
  if (!group || member === "chat" || locked(member)) return state;
  const at = group.members.indexOf(member);
  if (at < 0) return state;
  const members = group.members.filter((m) => m !== member);
  const lead = group.lead === member ? (members[at] ?? members[at - 1]) : group.lead;
  const index = state.order.indexOf(groupKey);
  const closed = withClosed(state.closed, { key: member, index });
  return dissolveSingles({ ...state, closed, groups: state.groups.map((g) => (g === group ? { ...g, members, lead } : g)) });
}

// A member's pane closes and the member goes back into the strip, right
// after its group.
export function detachMember(state: TabState, groupKey: string, member: string): TabState {
  const group = groupOf(state, groupKey);
  if (!group || member === "chat" || !group.members.includes(member)) return state;
  const at = group.members.indexOf(member);
  const members = group.members.filter((m) => m !== member);
  const lead = group.lead === member ? (members[at] ?? members[at - 1]) : group.lead;
  const order = [...state.order];
  order.splice(order.indexOf(groupKey) + 1, 0, member);
  return dissolveSingles({ ...state, order, groups: state.groups.map((g) => (g === group ? { ...g, members, lead } : g)) });
}

function dissolveSingles(state: TabState): TabState {
  const singles = state.groups.filter((g) => g.members.length < 2);
  if (!singles.length) return state;
  let { order, active } = state;
  for (const g of singles) {
    const only = g.members[0];
    order = only ? order.map((k) => (k === g.key ? only : k)) : order.filter((k) => k !== g.key);
    if (active === g.key) active = only ?? "chat";
  }
  return { ...state, order, active, groups: state.groups.filter((g) => g.members.length >= 2) };
}

// Brings the last closed tab back at its former place (one still open is
// only shown).
export function reopenTab(state: TabState): TabState {
  const last = state.closed[state.closed.length - 1];
  if (!last) return state;
  const rest = { ...state, closed: state.closed.slice(0, -1) };
  if (rest.order.includes(last.key)) return { ...rest, active: last.key };
  if (groupHolding(rest, last.key)) return openTab(rest, last.key);
  return placeAt(rest, last.key, last.index);
}

// `tab.pick` slot 0..8 (digits 1..9): the ninth is the last tab.
export function pickTab(state: TabState, slot: number): TabState {
  const key = slot >= 8 ? state.order[state.order.length - 1] : state.order[slot];
  return key ? { ...state, active: key } : state;
}

export function cycleTab(state: TabState, by: 1 | -1): TabState {
  const n = state.order.length;
  const at = state.order.indexOf(state.active);
  return { ...state, active: state.order[(((at + by) % n) + n) % n] };
}

export function moveTab(state: TabState, key: string, to: number): TabState {
  if (!state.order.includes(key) || pinned(state, key) || to < 1) return state;
  const order = state.order.filter((k) => k !== key);
  order.splice(Math.min(to, order.length), 0, key);
  return { ...state, order };
}

// Drops tabs whose subject is gone (the active one falls back to the chat).
export function keepTabs(state: TabState, present: (key: string) => boolean): TabState {
  const kept = (k: string) => k === "chat" || present(k);
  const groups = state.groups.map((g) => {
    const members = g.members.filter(kept);
    return { ...g, members, lead: members.includes(g.lead) ? g.lead : (members[0] ?? g.lead) };
  });
  const grouped = dissolveSingles({ ...state, groups });
  const order = grouped.order.filter((k) => !!groupOf(grouped, k) || kept(k));
  return { ...grouped, order, active: order.includes(grouped.active) ? grouped.active : (order[0] ?? "chat") };
}

// Splitting the page: the tabs that may be dragged out of the strip, the
// width each member needs, and the group the drop makes.
export const SPLIT_GAP = 6;

// A browser page splits out where its native view can be pinned beside
// the others (`pages`).
export function splitsOut(key: string, pages = false): boolean {
  const kind = tabKind(key);
  if (kind === "page" && key.startsWith("page:")) return pages;
  return kind === "changes" || kind === "file" || kind === "task" || kind === "pick";
}

export function memberMinimum(key: string): number {
  const kind = tabKind(key);
  return kind === "chat" || kind === "task" ? 360 : 320;
}

export function groupWidth(members: string[]): number {
  return members.reduce((sum, m) => sum + memberMinimum(m), 0) + SPLIT_GAP * Math.max(0, members.length - 1);
}

export type SplitSide = "left" | "right";

// What dropping `dragged` at `x` of a content area `width` wide would do:
// null when it cannot split, else the side and its label.
export function splitOffer(state: TabState, dragged: string, x: number, width: number, pages = false): { side: SplitSide; label: string } | null {
  if (!splitsOut(dragged, pages) || !state.order.includes(dragged) || dragged === state.active) return null;
  const active = groupOf(state, state.active);
  const members = active ? [...active.members, dragged] : [state.active, dragged];
  if (width < groupWidth(members)) return null;
  const side: SplitSide = x < width / 2 ? "left" : "right";
  return { side, label: side === "left" ? "Split left" : "Split right" };
}

// The dropped tab joins the active tab (or its group) on that side and leads.
export function splitTab(state: TabState, dragged: string, side: SplitSide, pages = false): TabState {
  if (!splitsOut(dragged, pages) || !state.order.includes(dragged) || dragged === state.active) return state;
  const order = state.order.filter((k) => k !== dragged);
  const active = groupOf(state, state.active);
  if (active) {
    const members = side === "left" ? [dragged, ...active.members] : [...active.members, dragged];
    return { ...state, order, groups: state.groups.map((g) => (g === active ? { ...g, members, lead: dragged } : g)) };
  }
  const used = new Set(state.groups.map((g) => g.key));
  let n = 1;
  while (used.has(`group:${n}`)) n++;
  const key = `group:${n}`;
  const members = side === "left" ? [dragged, state.active] : [state.active, dragged];
  return {
    ...state,
    order: order.map((k) => (k === state.active ? key : k)),
    active: key,
    groups: [...state.groups, { key, members, lead: dragged }],
  };
}

// Alt+drag inside a group moves a member to another place.
export function moveMember(state: TabState, groupKey: string, member: string, to: number): TabState {
  const group = groupOf(state, groupKey);
  if (!group || !group.members.includes(member)) return state;
  const members = group.members.filter((m) => m !== member);
  members.splice(Math.max(0, Math.min(to, members.length)), 0, member);
  if (members.every((m, i) => m === group.members[i])) return state;
  return { ...state, groups: state.groups.map((g) => (g === group ? { ...g, members } : g)) };
}

export function leadMember(state: TabState, groupKey: string, member: string): TabState {
  const group = groupOf(state, groupKey);
  if (!group || group.lead === member || !group.members.includes(member)) return state;
  return { ...state, groups: state.groups.map((g) => (g === group ? { ...g, lead: member } : g)) };
}

// A group's label joins its members' names.
export function groupLabel(members: string[], labelOf: (key: string) => string): string {
  return members.map(labelOf).join(" and ");
}

// What "Add a tab" offers: Diff, Files and a browser tab until both views
// are open (an open one is only shown again); then none, and the button
// opens a browser tab at once.
export function addTabOffers(open: string[]): { key: string; label: string }[] | null {
  if (open.includes("changes") && open.includes("files")) return null;
  return [
    { key: "changes", label: "Diff" },
    { key: "files", label: "Files" },
    { key: "browser", label: "Browser" },
  ];
}

// The machine a task tab names: the one holding the task, unless it is
// this one.
export function taskMachine(key: string, serverOf: (sessionId: string) => string, local: string): string | null {
  if (tabKind(key) !== "task") return null;
  const server = serverOf(key.slice("task:".length));
  return server === local ? null : server;
}

// Names of open files: the file name, with the parent folder after " — " when
// two open files share a name.
export function fileTabLabels(paths: string[]): Map<string, string> {
  const name = (p: string) => p.split("/").filter(Boolean).pop() ?? p;
  const parent = (p: string) => {
    const parts = p.split("/").filter(Boolean);
    return parts.length > 1 ? parts[parts.length - 2] : "";
  };
  const count = new Map<string, number>();
  for (const p of paths) count.set(name(p), (count.get(name(p)) ?? 0) + 1);
  return new Map(paths.map((p) => [p, (count.get(name(p)) ?? 0) > 1 && parent(p) ? `${name(p)} — ${parent(p)}` : name(p)]));
}

// The tab strip of every session, in memory.
const states = new Map<string, TabState>();
const listeners = new Set<() => void>();

export const tabStore = {
  get(sessionId: string): TabState {
    let s = states.get(sessionId);
    if (!s) {
      s = initialTabs();
      states.set(sessionId, s);
    }
    return s;
  },
  update(sessionId: string, change: (s: TabState) => TabState) {
    const before = tabStore.get(sessionId);
    const after = change(before);
    if (after === before) return;
    states.set(sessionId, after);
    for (const l of [...listeners]) l();
  },
  subscribe(fn: () => void): () => void {
    listeners.add(fn);
    return () => {
      listeners.delete(fn);
    };
  },
};

// Kinds whose views guard their close (a file with unsaved edits asks
// first); `close` does the strip's part.
type CloseHook = (sessionId: string, key: string, close: () => void) => void;
const closeHooks = new Map<TabKind, CloseHook>();

export function onTabClose(kind: TabKind, hook: CloseHook): void {
  closeHooks.set(kind, hook);
}

export function requestTabClose(sessionId: string, key: string, close?: () => void): void {
  const group = groupOf(tabStore.get(sessionId), key);
  const subject = group ? group.lead : key;
  const done = close ?? (() => tabStore.update(sessionId, (s) => closeTab(s, key)));
  const hook = closeHooks.get(tabKind(subject));
  if (hook) hook(sessionId, subject, done);
  else done();
}

// The navigation's name for the tab in front (a group showing the chat
// counts as the chat).
export function frontTab(state: TabState): SessionTab {
  const group = groupOf(state, state.active);
  const key = group ? (group.members.includes("chat") ? "chat" : group.lead) : state.active;
  const kind = tabKind(key);
  if (kind === "chat" || kind === "changes" || kind === "files" || kind === "subagent" || kind === "pick") return kind;
  if (kind === "file") return "files";
  if (kind === "task") return "pick";
  return "browser";
}

// The tab being dragged out of a strip (a drop target reads it while the
// drag passes over it).
export const TAB_DRAG_TYPE = "application/x-nolm-tab";
export const tabDrag: { sessionId: string | null; key: string | null } = { sessionId: null, key: null };
