// The one update state of the window (the sidebar's update row and the About
// tab read it): the native status, the manual check's state and the channel.
import { useSyncExternalStore } from "react";
import { BridgeError, call, errorText, isBrowserMode, listen, LOCAL } from "../bridge";
import { subscribeWindowFocus } from "../frame/focus";
import { PREFS, prefStore } from "../prefs";
import { createStore, type Store } from "../prefs/store";

export interface UpdateStatus {
  state: "downloading" | "ready";
  version: string;
  percent: number | null;
}

export type ManualState = "idle" | "checking" | "up_to_date" | "failed" | "install_failed" | "relaunch_failed";
export type Channel = "stable" | "beta";

export interface UpdateState {
  status: UpdateStatus | null;
  manual: ManualState;
  channel: Channel;
}

export const CHECK_EVERY_MS = 3_600_000;
export const FOCUS_CHECK_AFTER_MS = 900_000;
export const RESULT_SHOWN_MS = 4_000;

export const UPDATE_ERROR_TEXT: Partial<Record<ManualState, string>> = {
  install_failed: "Couldn't install the update.",
  relaunch_failed: "Update installed. Quit and open Nolm again.",
};

export interface UpdateDeps {
  check: (channel: Channel) => Promise<unknown>;
  install: () => Promise<unknown>;
  onStatus: (handler: (status: UpdateStatus | null) => void) => void;
  onCheckRequested: (handler: () => void) => void;
  onFocus: (handler: (focused: boolean) => void) => void;
  channel: Store<Channel>;
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  log: (line: string) => void;
}

export interface Updates extends Store<UpdateState> {
  checkNow: () => Promise<void>;
  install: () => Promise<void>;
  setChannel: (channel: Channel) => void;
  start: () => void;
}

function readStatus(raw: unknown): UpdateStatus | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.version !== "string") return null;
  return {
    state: r.state === "downloading" ? "downloading" : "ready",
    version: r.version,
    percent: typeof r.percent === "number" && Number.isFinite(r.percent) ? r.percent : null,
  };
}

export function createUpdates(deps: UpdateDeps): Updates {
  const store = createStore<UpdateState>(() => ({ status: null, manual: "idle", channel: deps.channel.get() }));
  let running = false;
  let again = false;
  let lastCheck = -Infinity;
  let resultTimer: unknown = null;
  let started = false;

  const setManual = (manual: ManualState) => {
    if (resultTimer !== null) deps.clearTimeout(resultTimer);
    resultTimer = null;
    store.set((s) => ({ ...s, manual }));
    if (manual === "up_to_date" || manual === "failed") {
      resultTimer = deps.setTimeout(() => {
        resultTimer = null;
        store.set((s) => (s.manual === manual ? { ...s, manual: "idle" } : s));
      }, RESULT_SHOWN_MS);
    }
  };

  // Never two at once; a channel change during one asks for another.
  const check = async (manual: boolean): Promise<void> => {
    if (running) {
      if (manual) setManual("checking");
      return;
    }
    running = true;
    lastCheck = deps.now();
    const channel = store.get().channel;
    if (manual) setManual("checking");
    try {
      await deps.check(channel);
      if (manual || store.get().manual === "checking") setManual(store.get().status ? "idle" : "up_to_date");
    } catch (err) {
      deps.log(`[update check] ${errorText(err)}`);
      if (manual || store.get().manual === "checking") setManual("failed");
    } finally {
      running = false;
    }
    if (again || store.get().channel !== channel) {
      again = false;
      await check(false);
    }
  };

  const updates: Updates = {
    get: store.get,
    set: store.set,
    subscribe: store.subscribe,
    checkNow: () => check(true),
    async install() {
      setManual("idle");
      try {
        await deps.install();
      } catch (err) {
        deps.log(`[update install] ${errorText(err)}`);
        const value = err instanceof BridgeError ? err.value : err;
        const stage = value && typeof value === "object" ? (value as { stage?: unknown }).stage : null;
        setManual(stage === "relaunch" ? "relaunch_failed" : "install_failed");
      }
    },
    setChannel(channel) {
      if (channel === store.get().channel) return;
      deps.channel.set(channel);
      store.set((s) => ({ ...s, channel }));
      if (running) again = true;
      else void check(false);
    },
    start() {
      if (started) return;
      started = true;
      deps.onStatus((status) => store.set((s) => ({ ...s, status })));
      deps.onCheckRequested(() => void check(true));
      deps.onFocus((focused) => {
        if (focused && deps.now() - lastCheck > FOCUS_CHECK_AFTER_MS) void check(false);
      });
      deps.setInterval(() => void check(false), CHECK_EVERY_MS);
      void check(false);
    },
  };
  return updates;
}

let shared: Updates | null = null;
export function updates(): Updates {
  if (!shared) {
    shared = createUpdates({
      check: (channel) => call("check_update", { channel }, LOCAL),
      install: () => call("install_update", {}, LOCAL),
      onStatus: (handler) =>
        void listen("update_status", (e) => {
          if (e.server === LOCAL) handler(readStatus(e.payload));
        }),
      onCheckRequested: (handler) =>
        void listen("check_update_requested", (e) => {
          if (e.server === LOCAL) handler();
        }),
      onFocus: (handler) => void subscribeWindowFocus(handler),
      channel: prefStore(PREFS.updateChannel),
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      log: (line) => console.warn(line),
    });
  }
  return shared;
}

// The update checked for is the desktop app's own: a browser tab has no app
// behind it (its server knows no check_update), so it runs no checks of its
// own; a manual one still answers.
export function startUpdates(): void {
  if (!isBrowserMode()) updates().start();
}

export function useUpdates(): UpdateState & Pick<Updates, "checkNow" | "install" | "setChannel"> {
  const u = updates();
  startUpdates();
  const state = useSyncExternalStore(u.subscribe, u.get, u.get);
  return { ...state, checkNow: u.checkNow, install: u.install, setChannel: u.setChannel };
}
