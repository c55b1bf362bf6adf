// The session's tab strip: tab keys in order, the active one, and the stack of
// closed tabs. Kept per session in memory.

export type TabKind = "chat" | "changes" | "files" | "page" | "blank" | "file" | "pick" | "subagent" | "task";

export interface ClosedTab {
  key: string;
  index: number;
}

export interface TabState {
  order: string[];
  active: string;
  closed: ClosedTab[];
}

export const CLOSED_KEPT = 25;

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
};

export function tabKind(key: string): TabKind {
  if (key === "chat" || key === "changes" || key === "files") return key;
  const head = key.slice(0, key.indexOf(":"));
  if (head === "pickfile") return "pick";
  if (head in RANK) return head as TabKind;
  return "page";
}

export function initialTabs(): TabState {
  return { order: ["chat"], active: "chat", closed: [] };
}

// Opens (or shows) a tab: a new one goes after the last tab of its kind or an
// earlier kind, so the kinds keep their order until the user drags them.
export function openTab(state: TabState, key: string, activate = true): TabState {
  if (state.order.includes(key)) return activate ? { ...state, active: key } : state;
  const rank = RANK[tabKind(key)];
  let at = 0;
  state.order.forEach((k, i) => {
    if (RANK[tabKind(k)] <= rank) at = i + 1;
  });
  const order = [...state.order];
  order.splice(at, 0, key);
  return { ...state, order, active: activate ? key : state.active };
}

function placeAt(state: TabState, key: string, index: number): TabState {
  const order = state.order.filter((k) => k !== key);
  order.splice(Math.min(index, order.length), 0, key);
  return { ...state, order, active: key };
}

// Closing: never the chat or a locked tab; the active tab gives way to its
// left neighbour, else its right one.
export function closeTab(state: TabState, key: string, locked: (key: string) => boolean = () => false): TabState {
  const index = state.order.indexOf(key);
  if (key === "chat" || index < 0 || locked(key)) return state;
  const order = state.order.filter((k) => k !== key);
  let active = state.active;
  if (active === key) active = order[index - 1] ?? order[index] ?? "chat";
  const closed = [...state.closed, { key, index }].slice(-CLOSED_KEPT);
  return { order, active, closed };
}

// Brings the last closed tab back at its former place (one still open is
// only shown).
export function reopenTab(state: TabState): TabState {
  const last = state.closed[state.closed.length - 1];
  if (!last) return state;
  const rest = { ...state, closed: state.closed.slice(0, -1) };
  if (rest.order.includes(last.key)) return { ...rest, active: last.key };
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
  if (!state.order.includes(key) || key === "chat" || to < 1) return state;
  const order = state.order.filter((k) => k !== key);
  order.splice(Math.min(to, order.length), 0, key);
  return { ...state, order };
}

// Drops tabs whose subject is gone (the active one falls back to the chat).
export function keepTabs(state: TabState, present: (key: string) => boolean): TabState {
  const order = state.order.filter((k) => k === "chat" || present(k));
  return { ...state, order, active: order.includes(state.active) ? state.active : "chat" };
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
