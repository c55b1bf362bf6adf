// The browser store: every session's browser tabs, blank tabs, drafts,
// errors and sizes; the runtime's status; and the events of the native
// browser (keys, picked elements, agent shots, activity, recordings).
// It starts on first use and lives as long as the window.
import { useSyncExternalStore } from "react";
import { call, errorText, isBrowserMode, isCancelled, isUnknownCommand, listen, LOCAL, serverOfSession } from "../bridge";
import { composerState, targetKey } from "../composer/state";
import { forwardedAddress } from "../frame/link_route";
import { openLink } from "../frame/links";
import { zoomStore } from "../frame/zoom";
import { PREFS, readPref, writePref } from "../prefs";
import { closeTab, frontTab, groupHolding, keepTabs, onTabClose, openTab, tabKind, tabStore, type TabState } from "../tabs/tabs";
import {
  liveActivity,
  localPort,
  nextActivity,
  normaliseAddress,
  openTarget,
  pickedLines,
  readSavedSizes,
  replayedKey,
  savedSize,
  type Activity,
  type DeviceSize,
  type NativeKey,
  type PickedElement,
  type Rect,
  type RuntimeStatus,
  type Viewport,
  type Visit,
} from "./logic";
import { watchLayers } from "./layers";
import { Placer } from "./placer";

export interface BrowserTab {
  id: number;
  url: string;
  title: string;
  favicon?: string | null;
  active: boolean;
  loading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  error?: string | null;
  background?: string | null;
}

interface SessionBrowser {
  tabs: BrowserTab[];
  read: boolean;
  error: string | null;
  viewport: Viewport;
  drafts: Map<string, string>;
  picking: boolean;
  visits: Visit[];
  recording: { tab: number; since: number } | null;
  activity: Map<number, Activity>;
  // A page the user opened in a new tab, and the blank tab it came from.
  pending: { blank: string | null } | null;
  forwarded: Set<number>;
  // The first refused load of an address.
  failures: Map<string, number>;
}

export const pageKey = (id: number) => `page:${id}`;
export const pageId = (key: string): number | null => (tabKind(key) === "page" && key.startsWith("page:") ? Number(key.slice(5)) : null);

// The clock and the ids, given by tests.
type Deps = { now: () => number; uuid: () => string };

export class BrowserStore {
  private sessions = new Map<string, SessionBrowser>();
  private listeners = new Set<() => void>();
  private version = 0;
  private started = false;
  runtime: RuntimeStatus | null = null;
  // False in a browser tab, or when this build's window has no native browser.
  native = !isBrowserMode();
  readonly placer: Placer;

  constructor(private deps: Deps) {
    this.placer = new Placer({
      call: (cmd, args) => call(cmd, args, LOCAL),
      frame: (fn) => requestAnimationFrame(() => fn()),
      setTimeout: (fn, ms) => void window.setTimeout(fn, ms),
      zoom: () => (isBrowserMode() ? 1 : zoomStore.get()),
      onChange: () => this.changed(),
    });
  }

  subscribe = (fn: () => void) => {
    this.ensureStarted();
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  getVersion = () => this.version;

  changed() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  session(id: string): SessionBrowser {
    let s = this.sessions.get(id);
    if (!s) {
      s = {
        tabs: [],
        read: false,
        error: null,
        viewport: { kind: "none" },
        drafts: new Map(),
        picking: false,
        visits: [],
        recording: null,
        activity: new Map(),
        pending: null,
        forwarded: new Set(),
        failures: new Map(),
      };
      this.sessions.set(id, s);
    }
    return s;
  }

  ensureStarted() {
    if (this.started) return;
    this.started = true;
    if (!this.native) return;
    let heard = false;
    void listen<RuntimeStatus>("chromium_status", (e) => {
      if (e.server !== LOCAL) return;
      heard = true;
      this.runtime = e.payload;
      this.changed();
    });
    call<RuntimeStatus>("chromium_status", {}, LOCAL).then(
      (s) => {
        if (!heard && s) this.runtime = s;
        this.changed();
      },
      (err) => this.refused(err, "chromium"),
    );
    void listen<{ sessionId: string; tabs: BrowserTab[] }>("browser_tabs", (e) => {
      if (e.server === LOCAL && e.payload?.sessionId) this.setTabs(e.payload.sessionId, e.payload.tabs ?? []);
    });
    void listen<{ sessionId: string; element: PickedElement }>("browser_pick", (e) => e.server === LOCAL && this.picked(e.payload));
    void listen<NativeKey>("cef_key", (e) => e.server === LOCAL && replayKey(e.payload));
    void listen<{ sessionId: string; shooting: boolean; shot: number; tab: number | null }>("browser_shooting", (e) => {
      if (e.server !== LOCAL || !e.payload?.sessionId) return;
      this.placer.shooting(e.payload.sessionId, !!e.payload.shooting, Number(e.payload.shot), e.payload.tab ?? null);
      this.changed();
    });
    void listen<{ sessionId: string; run: number; tab: number | null; verb: string | null }>("browser_driven", (e) => {
      if (e.server === LOCAL && e.payload?.sessionId) this.driven(e.payload);
    });
    void listen<{ sessionId: string; tab: number | null }>("browser_recording", (e) => {
      if (e.server !== LOCAL || !e.payload?.sessionId) return;
      const s = this.session(e.payload.sessionId);
      s.recording = typeof e.payload.tab === "number" ? { tab: e.payload.tab, since: this.deps.now() } : null;
      this.changed();
    });
    this.placer.start();
  }

  private layersWatched = false;

  // "unknown command": the window has no native browser (browser mode, or
  // an older build).
  private refused(err: unknown, area: string) {
    if (isUnknownCommand(err)) {
      this.native = false;
      this.changed();
      return;
    }
    if (!isCancelled(err)) console.warn(`[${area}] ${errorText(err)}`);
  }

  // Whether the native view can show pages here.
  canShow(): boolean {
    return this.native && this.runtime?.state === "ready";
  }

  tabs(sessionId: string): BrowserTab[] {
    this.ensureStarted();
    const s = this.session(sessionId);
    if (!s.read && this.native) {
      s.read = true;
      call<BrowserTab[]>("browser_tabs", { sessionId }, LOCAL).then(
        (tabs) => Array.isArray(tabs) && this.setTabs(sessionId, tabs),
        (err) => this.refused(err, "browser"),
      );
    }
    return s.tabs;
  }

  tab(sessionId: string, id: number): BrowserTab | undefined {
    return this.session(sessionId).tabs.find((t) => t.id === id);
  }

  // The event's tabs replace the session's; the strip follows them.
  setTabs(sessionId: string, tabs: BrowserTab[]) {
    const s = this.session(sessionId);
    const before = new Set(s.tabs.map((t) => t.id));
    s.tabs = tabs;
    s.read = true;
    for (const t of tabs) {
      if (t.error && t.url) {
        if (!s.failures.has(t.url)) s.failures.set(t.url, this.deps.now());
      } else if (!t.loading) s.failures.delete(t.url);
    }
    const fresh = tabs.filter((t) => !before.has(t.id));
    const ids = new Set(tabs.map((t) => pageKey(t.id)));
    // A page that opened a new window or tab hands it the native side's
    // focus: shown in its place, it becomes current there too.
    const viewing = tabStore.get(sessionId).active.startsWith("page:");
    tabStore.update(sessionId, (state) => {
      // A pinned pane whose tab is gone stays to say so.
      let next: TabState = keepTabs(state, (k) => !k.startsWith("page:") || ids.has(k) || !!groupHolding(state, k));
      for (const t of fresh) {
        const key = pageKey(t.id);
        if (next.order.includes(key)) continue;
        const pending = s.pending;
        s.pending = null;
        const blank = pending?.blank;
        if (blank && next.order.includes(blank)) {
          // The blank tab that started the page gives it its place.
          next = { ...next, order: next.order.map((k) => (k === blank ? key : k)), active: next.active === blank ? key : next.active };
          s.drafts.delete(blank);
        } else {
          // Only a page the user opened, or one the page shown opened for
          // the user, comes to the front; the agent's stay behind.
          next = openTab(next, key, pending !== null || (viewing && t.active && before.size > 0));
        }
      }
      return next;
    });
    this.changed();
  }

  // Opening a page from typed text.
  // `tab`: a pinned pane navigates its own tab.
  async open(sessionId: string, typed: string, options: { newTab?: boolean; fromKey?: string; tab?: number } = {}): Promise<void> {
    let url = normaliseAddress(typed);
    if (!url) return;
    const s = this.session(sessionId);
    const server = serverOfSession(sessionId);
    const port = localPort(url);
    if (port !== null && server !== LOCAL) {
      try {
        const local = await call<number>("forward_port", { server, port }, LOCAL);
        if (typeof local === "number") {
          url = forwardedAddress(url, local);
          s.forwarded.add(port);
          s.forwarded.add(local);
        }
      } catch (err) {
        console.warn(`[browser] ${errorText(err)}`);
      }
    }
    // Counted once the page goes somewhere: a refused address is no open.
    const counted = () => call("track_feature", { feature: "browser_open", target: openTarget(url) }, LOCAL).catch(() => {});
    if (!this.canShow()) {
      // No native view: the system's own browser opens it (http and https only).
      if (!/^https?:/i.test(url)) return this.setError(sessionId, "Only http and https pages open here.");
      void counted();
      openLink(url);
      return;
    }
    void counted();
    if (options.tab !== undefined) {
      s.error = null;
      this.changed();
      try {
        await call("browser_open", { sessionId, url, newTab: false, tab: options.tab }, LOCAL);
      } catch (err) {
        if (!isCancelled(err)) this.setError(sessionId, errorText(err));
      }
      return;
    }
    const from = options.fromKey ?? tabStore.get(sessionId).active;
    const fromBlank = tabKind(from) === "blank";
    const newTab = options.newTab ?? (fromBlank || !s.tabs.some((t) => t.active));
    s.pending = newTab ? { blank: fromBlank ? from : null } : null;
    if (pageId(from) !== null) s.drafts.delete(from);
    s.error = null;
    this.changed();
    try {
      await call("browser_open", { sessionId, url, newTab }, LOCAL);
    } catch (err) {
      if (isCancelled(err)) return;
      s.pending = null;
      this.setError(sessionId, errorText(err));
    }
  }

  setError(sessionId: string, error: string | null) {
    this.session(sessionId).error = error;
    this.changed();
  }

  nav(sessionId: string, tab: number, action: "back" | "forward" | "reload" | "hard_reload" | "stop") {
    call("browser_nav", { sessionId, action, tab }, LOCAL).catch(() => {});
  }

  activate(sessionId: string, tab: number) {
    call("browser_activate", { sessionId, id: tab }, LOCAL).catch(() => {});
  }

  devtools(sessionId: string, tab: number) {
    call("browser_devtools", { sessionId, tab }, LOCAL).catch(() => {});
  }

  // A page tab closed from the strip closes the native tab; its address,
  // title and icon stay in the closed tabs.
  closePage(sessionId: string, key: string) {
    const id = pageId(key);
    const t = id !== null ? this.tab(sessionId, id) : undefined;
    tabStore.update(sessionId, (state) => {
      const next = closeTab(state, key, (k) => this.agentUsing(sessionId, k));
      if (next === state || !t) return next;
      const closed = [...next.closed];
      const last = closed[closed.length - 1];
      if (last?.key === key) closed[closed.length - 1] = { ...last, page: { url: t.url, title: t.title, favicon: t.favicon ?? null } };
      return { ...next, closed };
    });
    if (id !== null && !this.agentUsing(sessionId, key)) call("browser_close", { sessionId, id }, LOCAL).catch(() => {});
  }

  // A page the agent is using is not closed under it.
  agentUsing(sessionId: string, key: string): boolean {
    const id = pageId(key);
    return id !== null && this.activity(sessionId, id) !== undefined;
  }

  // The last closed tab, when it was a page, opens its address again.
  reopenPage(sessionId: string): boolean {
    const state = tabStore.get(sessionId);
    const last = state.closed[state.closed.length - 1];
    if (!last?.page) return false;
    const url = last.page.url;
    tabStore.update(sessionId, (t) => ({ ...t, closed: t.closed.slice(0, -1) }));
    void this.open(sessionId, url, { newTab: true });
    return true;
  }

  // A new blank tab after the last browser tab.
  newBlank(sessionId: string) {
    tabStore.update(sessionId, (state) => {
      const used = new Set(state.order.filter((k) => tabKind(k) === "blank"));
      let n = 1;
      while (used.has(`blank:${n}`)) n++;
      return openTab(state, `blank:${n}`);
    });
  }

  draft(sessionId: string, key: string): string | undefined {
    return this.session(sessionId).drafts.get(key);
  }

  setDraft(sessionId: string, key: string, text: string | null) {
    const drafts = this.session(sessionId).drafts;
    if (text === null) drafts.delete(key);
    else drafts.set(key, text);
    this.changed();
  }

  async readVisits(sessionId: string): Promise<void> {
    if (!this.native) return;
    try {
      const visits = await call<Visit[]>("browser_history", { sessionId }, LOCAL);
      this.session(sessionId).visits = Array.isArray(visits) ? visits : [];
    } catch {
      // A failure counts as no visits.
      this.session(sessionId).visits = [];
    }
    this.changed();
  }

  // Device sizes.
  saved(): DeviceSize[] {
    return readSavedSizes(readPref(PREFS.browserDevices));
  }

  setViewport(sessionId: string, viewport: Viewport) {
    this.session(sessionId).viewport = viewport;
    this.changed();
  }

  saveSize(sessionId: string, name: string, width: number, height: number) {
    const size = savedSize(name, width, height, this.deps.uuid());
    writePref(PREFS.browserDevices, [...(readPref(PREFS.browserDevices) as unknown[]), size]);
    this.setViewport(sessionId, { kind: "preset", preset: size.id, width, height });
  }

  deleteSize(id: string) {
    const kept = (readPref(PREFS.browserDevices) as unknown[]).filter((v) => !(v && typeof v === "object" && (v as { id?: unknown }).id === id));
    writePref(PREFS.browserDevices, kept);
    for (const s of this.sessions.values()) if (s.viewport.kind === "preset" && s.viewport.preset === id) s.viewport = { kind: "none" };
    this.changed();
  }

  // Picking an element in the page.
  startPick(sessionId: string, start: boolean) {
    const s = this.session(sessionId);
    s.picking = start;
    this.changed();
    call("browser_pick", { sessionId, start }, LOCAL).catch((err) => {
      s.picking = false;
      this.setError(sessionId, errorText(err));
    });
  }

  picked(payload: { sessionId: string; element: PickedElement }) {
    if (!payload?.sessionId || !payload.element) return;
    const { sessionId } = payload;
    this.session(sessionId).picking = false;
    const key = targetKey(sessionId, null, null);
    const before = composerState.text(key);
    const lines = pickedLines(payload.element);
    composerState.setText(key, before ? `${before.replace(/\n*$/, "")}\n${lines}` : lines);
    // Shown on its browser tab, the session goes to the chat.
    const tabs = tabStore.get(sessionId);
    if (frontTab(tabs) === "browser") tabStore.update(sessionId, (t) => ({ ...t, active: "chat" }));
    this.changed();
  }

  driven(p: { sessionId: string; run: number; tab: number | null; verb: string | null }) {
    const s = this.session(p.sessionId);
    const now = this.deps.now();
    if (p.verb === null) {
      // A run's end: the tabs it drove keep their word for a while.
      for (const [tab, a] of s.activity) if (p.tab === null || tab === p.tab) s.activity.set(tab, nextActivity(a, p.run, null, now) ?? a);
    } else if (p.tab !== null) {
      const next = nextActivity(s.activity.get(p.tab), p.run, p.verb, now);
      if (next) s.activity.set(p.tab, next);
    }
    this.changed();
    this.expireLater();
  }

  // One timer for the activity that ends first: a word goes when its time
  // is up, however many actions an agent runs meanwhile.
  private expiry: { at: number; timer: ReturnType<typeof setTimeout> } | null = null;
  private expireLater() {
    const now = this.deps.now();
    let first = Infinity;
    for (const s of this.sessions.values()) for (const a of s.activity.values()) if (a.until > now) first = Math.min(first, a.until);
    if (first === Infinity || (this.expiry && this.expiry.at <= first)) return;
    if (this.expiry) clearTimeout(this.expiry.timer);
    const timer = setTimeout(
      () => {
        this.expiry = null;
        this.changed();
        this.expireLater();
      },
      first - now + 20,
    );
    this.expiry = { at: first, timer };
  }

  activity(sessionId: string, tab: number): Activity | undefined {
    return liveActivity(this.session(sessionId).activity.get(tab), this.deps.now());
  }

  // Pane areas.
  register(key: string, sessionId: string, rect: Rect, priority = 2, tab?: number) {
    // The page is watched for layers once a view is placed at all.
    if (!this.layersWatched) {
      this.layersWatched = true;
      watchLayers((layers, off) => this.placer.setLayers(layers, off));
    }
    this.placer.register({ key, sessionId, rect, priority, ...(tab !== undefined ? { tab } : {}) });
  }

  unregister(key: string) {
    this.placer.unregister(key);
  }
}

// The interface's shortcuts work while the browser has focus.
export function replayKey(k: NativeKey) {
  const init = replayedKey(k);
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", init));
}

export const browserStore = new BrowserStore({ now: () => Date.now(), uuid: () => crypto.randomUUID() });

// A page tab closed from the strip closes its native tab.
onTabClose("page", (sessionId, key) => browserStore.closePage(sessionId, key));

export function useBrowserStore(): BrowserStore {
  useSyncExternalStore(browserStore.subscribe, browserStore.getVersion, browserStore.getVersion);
  return browserStore;
}
