// The page's one session store and notice list, wired to the bridge and the
// page's other stores, and the hooks the views read them with.

import { useSyncExternalStore } from "react";

import { call, isBrowserMode, linkState, listen } from "../bridge";
import { NoticeStore } from "../store/notices";
import { uploadToMachine } from "../composer/attach";
import type { DialogText } from "../store/worktreeCleanup";
import { readPref } from "../prefs";
import { playSound } from "../frame/sounds";
import { overlayReachable } from "../prompts/devaze";
import { platform } from "../frame/platform";
import { isWindowFocused, subscribeWindowFocus } from "../frame/focus";
import { SessionStore } from "../store/sessionStore";
import { useSelected } from "../store/select";
import { LOCAL } from "../store/types";
import { navigation } from "../frame/navigation";
import { marksStore, REPO_READ_SETTLE_MS, serversBack, SettledReads, type LinkHistory } from "../pulls/marks";
import { sessionBranch } from "../pulls/state";
import { PrWatch } from "../pulls/watch";
import { botStore, currentBots } from "../bots";
import { dropGoneSession } from "../sidebar/splitStore";
import { botChats, machineOf, samePath } from "../bots/bots";
import type { Bridge } from "../store/types";
import type { Bot } from "../bots/bots";
import { awayNote, isReachable, localServer, offlineStore, serverDisplayName, serverList, shownMachines } from "../bridge/servers";

const bridge: Bridge = {
  call: (cmd, args = {}, opts) => call(cmd, args, opts?.server, opts?.signal),
  listen: (event, handler) => listen(event, handler),
};

let lastActivity = Date.now();
if (typeof window !== "undefined") {
  const touch = () => (lastActivity = Date.now());
  for (const name of ["keydown", "pointerdown", "pointermove", "wheel"]) {
    window.addEventListener(name, touch, { passive: true, capture: true });
  }
}

// The worktree dialog waits here for the user's answer.
type DialogAsk = { text: DialogText; resolve: (yes: boolean) => void };
let dialog: DialogAsk | null = null;
const dialogListeners = new Set<() => void>();
export const worktreeDialog = {
  current: () => dialog,
  subscribe(fn: () => void) {
    dialogListeners.add(fn);
    return () => dialogListeners.delete(fn);
  },
  answer(yes: boolean) {
    const d = dialog;
    dialog = null;
    for (const fn of dialogListeners) fn();
    d?.resolve(yes);
  },
};

export const noticeStore = new NoticeStore();

// A repository's pull requests read again after its sessions' changes; a
// burst of changes (an agent's commits) asks once.
const repoReads = new SettledReads((paths) => void marksStore.refreshProjects(paths), REPO_READ_SETTLE_MS);

export const sessionStore = new SessionStore({
  bridge,
  notices: noticeStore,
  focused: () => isWindowFocused(),
  lastActivity: () => lastActivity,
  playSound,
  uuid: () => crypto.randomUUID(),
  now: () => Date.now(),
  log: (text) => console.warn(text),
  space: () => readPref<string | null>("ulo.space", null),
  linux: typeof navigator !== "undefined" && /Linux/.test(navigator.platform),
  mac: platform().mac,
  overlayEnabled: () => overlayReachable() && readPref<boolean>("ulo.devazeEnabled", true),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  askDialog: (text) =>
    new Promise<boolean>((resolve) => {
      dialog?.resolve(false);
      dialog = { text, resolve };
      for (const fn of dialogListeners) fn();
    }),
  machines: () => shownMachines(serverList.get()),
  reachable: (server) => isReachable(server, serverList.get()),
  machineName: (server) => serverDisplayName(server, serverList.get(), typeof navigator !== "undefined" ? navigator.platform : ""),
  isCloud: (server) => serverList.get().some((s) => s.id === server && s.cloud),
  isBotChat: (item) => !item.routineRun && currentBots().some((bot) => samePath(bot.path, item.cwd)),
  away: (server) =>
    awayNote(server, { browserMode: isBrowserMode(), link: linkState.get(), local: localServer.get(), servers: serverList.get(), offline: offlineStore.get() }),
  openPanel: (sessionId, view) => navigation.set((s) => ({ ...s, panels: { ...s.panels, [sessionId]: { ...s.panels[sessionId], open: true, tab: view } } })),
  prOpen: (item) => {
    const mark = marksStore.markFor(item.projectPath, sessionBranch(item));
    return mark ? mark.state === "OPEN" : undefined;
  },
  repoChanged: (item) => repoReads.ask(item.projectPath),
  upload: (server, paths, key, progress) => uploadToMachine(server, paths, key, progress),
  serverBots: (server) => botStore.listOf(server),
  seedBots: (server, bots) => botStore.seedBots(server, bots as Bot[]),
  sessionGone: (id) => dropGoneSession(id),
});

// Ready-to-merge notices and automatic merge cards, from the marks store.
const prWatch = new PrWatch({
  sessions: () =>
    [...sessionStore.listStore.items.entries()].flatMap(([machine, items]) =>
      items.map((item) => ({ item, machine, running: sessionStore.statusOf(item) === "in_progress" })),
    ),
  mark: (project, branch) => marksStore.markFor(project, branch),
  readAt: (project) => marksStore.readAtOf(project),
  botSessions: () => {
    const items = [...sessionStore.listStore.items.values()].flat();
    return currentBots().flatMap((bot) => botChats(items, bot).map((chat) => chat.sessionId));
  },
  botMachines: () => currentBots().map(machineOf),
  local: LOCAL,
  now: () => Date.now(),
  announceReady: (id) => void sessionStore.announceReady(id),
  sendCard: (machine, args) => call<string | null>("auto_merge_card", args, machine),
});

let started = false;
export function startSessionStore(): void {
  if (started) return;
  started = true;
  subscribeWindowFocus((focused) => {
    if (focused) sessionStore.windowFocused();
  });
  sessionStore.start().catch((err) => console.warn(`[store] could not start: ${String(err)}`));
  // The list shows the machines switched on; a change of that set or of a
  // machine's connection redraws it, and a machine that connects is read.
  let machinesSeen = "";
  // A machine whose link comes back has its pull requests read at once.
  const linkSeen: LinkHistory = new Map();
  const onServers = () => {
    for (const id of serversBack(linkSeen, serverList.get())) void marksStore.serverBack(id);
    const now = serverList
      .get()
      .map((s) => `${s.id}:${s.on !== false}:${s.status ?? ""}`)
      .join("\n");
    if (now === machinesSeen) return;
    machinesSeen = now;
    sessionStore.machinesChanged(serverList.get().flatMap((s) => (s.status === "connected" && s.on !== false ? [s.id] : [])));
    sessionStore.linksChanged();
  };
  serverList.subscribe(onServers);
  onServers();
  // This machine's link, in a browser or the window's, and the network.
  for (const store of [linkState, localServer, offlineStore]) store.subscribe(() => sessionStore.linksChanged());
  const localSeen: LinkHistory = new Map();
  const onLocal = () => {
    const link = linkState.get().kind === "open" ? localServer.get().status : linkState.get().kind;
    for (const id of serversBack(localSeen, [{ id: LOCAL, status: link }])) void marksStore.serverBack(id);
  };
  for (const store of [linkState, localServer]) store.subscribe(onLocal);
  onLocal();
  marksStore.subscribe(() => {
    prWatch.check();
    sessionStore.cacheChanged();
  });
  botStore.subscribe(() => sessionStore.cacheChanged());
  prWatch.start();
}

const sessionRevisions = { subscribe: sessionStore.subscribe, revision: sessionStore.revision };

// What `select` picks of the session store; the view draws again only when
// that changed (by `equal`, same by default). The store starts with its
// first view.
export function useSessions<T>(select: (store: SessionStore) => T, equal?: (a: T, b: T) => boolean): T {
  startSessionStore();
  return useSelected(sessionRevisions, sessionStore, select, equal);
}

export function useNotices() {
  return useSyncExternalStore(noticeStore.subscribe, () => noticeStore.notices);
}
