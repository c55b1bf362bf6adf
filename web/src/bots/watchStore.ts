// The page's one stall watch, wired to the session, bot and marks stores.
import { useEffect, useSyncExternalStore } from "react";
import { call, listen } from "../bridge";
import { isWindowFocused } from "../frame/focus";
import { PREFS, readPref, writePref } from "../prefs";
import { marksStore } from "../pulls/marks";
import { overlayReachable } from "../prompts/devaze";
import { sessionBranch } from "../pulls/state";
import { sessionStore } from "../sessions";
import type { Bridge } from "../store/types";
import { botStore } from ".";
import { pruneFixAsks, recordFixAsk } from "./stalls";
import { StallWatch } from "./watch";

const bridge: Bridge = {
  call: (cmd, args = {}, opts) => call(cmd, args, opts?.server, opts?.signal),
  listen: (event, handler) => listen(event, handler),
};

export const stallWatch = new StallWatch({
  bridge,
  bots: () => botStore.bots(),
  items: () => sessionStore.visibleItems(),
  statusOf: (i) => sessionStore.statusOf(i),
  asking: () => sessionStore.asking(),
  background: (id) => (sessionStore.liveStore.tasks.get(id) ?? []).length > 0,
  serverOf: (id) => sessionStore.serverOf(id),
  prOf: (i) => marksStore.markFor(i.projectPath, sessionBranch(i)) ?? null,
  prReadAt: (i) => marksStore.readAtOf(i.projectPath),
  now: () => Date.now(),
  focused: () => isWindowFocused(),
  viewedElsewhere: (id) => sessionStore.isViewedElsewhere(id),
  overlayOn: () => overlayReachable() && readPref<boolean>("ulo.devazeEnabled", true),
  readList: (key) => readPref(key === "dismissed" ? PREFS.dismissedStalls : PREFS.nudgedStalls),
  writeList: (key, keys) => writePref(key === "dismissed" ? PREFS.dismissedStalls : PREFS.nudgedStalls, keys),
  recordFixAsk,
  pruneFixAsks,
  log: (text) => console.warn(text),
  setInterval: (fn, ms) => setInterval(fn, ms),
});

let wired = false;
// The watch runs while the window shows bots; it recomputes when the lists
// it reads change, at most once a frame.
export function startStallWatch(): void {
  if (wired) return;
  wired = true;
  let queued = false;
  const soon = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      stallWatch.recompute();
    });
  };
  // The lists and what runs: a streamed reply leaves the watch alone.
  sessionStore.listStore.subscribe(soon);
  sessionStore.liveStore.subscribe(soon);
  botStore.subscribe(soon);
  marksStore.subscribe(soon);
  soon();
}

export function useStallWatch(): StallWatch {
  useEffect(() => startStallWatch(), []);
  useSyncExternalStore(stallWatch.subscribe, stallWatch.getVersion);
  return stallWatch;
}
