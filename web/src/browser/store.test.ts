import { beforeEach, describe, expect, it, vi } from "vitest";

// The bridge as the desktop window gives it: scripted answers, kept calls.
const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown>; server?: string }[],
  answers: new Map<string, (args: Record<string, unknown>) => unknown>(),
  servers: new Map<string, string>(),
  browserMode: false,
}));

vi.mock("../bridge", () => ({
  LOCAL: "local",
  call: async (cmd: string, args: Record<string, unknown> = {}, server?: string) => {
    bridge.calls.push({ cmd, args, server });
    const answer = bridge.answers.get(cmd);
    if (!answer) return null;
    const value = answer(args);
    if (value instanceof Error) throw value;
    return value;
  },
  listen: async () => () => {},
  isBrowserMode: () => bridge.browserMode,
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  isCancelled: () => false,
  isUnknownCommand: (e: unknown) => String(e).includes("unknown command"),
  serverOfSession: (id: string) => bridge.servers.get(id) ?? "local",
  desktopShell: () => null,
}));

const opened = vi.hoisted(() => [] as string[]);
vi.mock("../frame/links", () => ({ openLink: (a: string) => (opened.push(a), true) }));

const { BrowserStore, browserStore, pageKey } = await import("./store");
const { tabStore } = await import("../tabs/tabs");
const { composerState } = await import("../composer/state");
const { memoryStorage, setStorage } = await import("../prefs");
setStorage(memoryStorage());

const tab = (id: number, extra: Record<string, unknown> = {}) => ({
  id,
  url: `https://p${id}.test/`,
  title: `Page ${id}`,
  favicon: null,
  active: false,
  loading: false,
  canGoBack: false,
  canGoForward: false,
  ...extra,
});

let n = 0;
let sid = "";
beforeEach(() => {
  bridge.calls.length = 0;
  bridge.answers.clear();
  opened.length = 0;
  sid = `s${++n}`;
  browserStore.runtime = { state: "ready", version: "156.0.8078.159", sizeBytes: 1 };
  browserStore.native = true;
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("opening pages", () => {
  it("opens from a blank tab in a new tab, and the new page takes the blank tab's place", async () => {
    browserStore.newBlank(sid);
    tabStore.update(sid, (s) => ({ ...s, order: [...s.order, "changes"] }));
    await browserStore.open(sid, "example.test");
    expect(sent("browser_open")).toEqual([{ sessionId: sid, url: "https://example.test", newTab: true }]);
    expect(sent("track_feature")).toEqual([{ feature: "browser_open", target: "site" }]);
    browserStore.setTabs(sid, [tab(5, { active: true })]);
    expect(tabStore.get(sid).order).toEqual(["chat", "page:5", "changes"]);
    expect(tabStore.get(sid).active).toBe("page:5");
  });

  it("searches typed script addresses instead of opening them", async () => {
    browserStore.newBlank(sid);
    await browserStore.open(sid, "javascript:alert(document.cookie)");
    const [open] = sent("browser_open");
    expect(String(open.url)).toMatch(/^https:\/\/duckduckgo\.com\/\?q=javascript%3A/);
  });

  it("forwards a remote session's local address, and keeps the address when the forward fails", async () => {
    bridge.servers.set(sid, "box");
    bridge.answers.set("forward_port", () => 41234);
    await browserStore.open(sid, "localhost:3000/app");
    expect(sent("forward_port")).toEqual([{ server: "box", port: 3000 }]);
    expect(sent("browser_open")[0].url).toBe("http://localhost:41234/app");
    expect(sent("track_feature")[0].target).toBe("localhost");
    bridge.answers.set("forward_port", () => new Error("no route"));
    await browserStore.open(sid, "localhost:3000/app");
    expect(sent("browser_open")[1].url).toBe("http://localhost:3000/app");
  });

  it("keeps a failed open as the session's error", async () => {
    bridge.answers.set("browser_open", () => new Error("Chromium did not answer"));
    await browserStore.open(sid, "example.test");
    expect(browserStore.session(sid).error).toBe("Chromium did not answer");
  });

  it("with no native view opens http and https in the system's browser only", async () => {
    browserStore.native = false;
    await browserStore.open(sid, "localhost:8080");
    await browserStore.open(sid, "about:blank");
    expect(opened).toEqual(["http://localhost:8080"]);
    expect(sent("browser_open")).toEqual([]);
    // Only the page that opened is counted.
    expect(sent("track_feature")).toEqual([{ feature: "browser_open", target: "localhost" }]);
    expect(browserStore.session(sid).error).toBe("Only http and https pages open here.");
  });
});

describe("tab bookkeeping", () => {
  it("drops strip tabs whose page is gone and adds existing and the agent's pages without switching to them", () => {
    browserStore.setTabs(sid, [tab(1, { active: true })]);
    expect(tabStore.get(sid).active).toBe("chat");
    browserStore.setTabs(sid, [tab(1, { active: true }), tab(2)]);
    expect(tabStore.get(sid).order).toEqual(["chat", "page:1", "page:2"]);
    expect(tabStore.get(sid).active).toBe("chat");
    browserStore.setTabs(sid, [tab(2)]);
    expect(tabStore.get(sid).order).toEqual(["chat", "page:2"]);
  });

  it("shows a window or tab that the page on screen opened, which the native side made current", () => {
    browserStore.setTabs(sid, [tab(1, { active: true })]);
    tabStore.update(sid, (s) => ({ ...s, active: "page:1" }));
    // A link with target=_blank, or window.open, on page 1.
    browserStore.setTabs(sid, [tab(1), tab(2, { active: true })]);
    expect(tabStore.get(sid).active).toBe("page:2");
    // One the page did not open while the chat is shown stays behind.
    tabStore.update(sid, (s) => ({ ...s, active: "chat" }));
    browserStore.setTabs(sid, [tab(1), tab(2), tab(3, { active: true })]);
    expect(tabStore.get(sid).active).toBe("chat");
  });

  it("keeps a closed page's address, title and icon and opens it again on reopen", async () => {
    browserStore.setTabs(sid, [tab(3, { active: true, favicon: "data:image/png;base64,AA" })]);
    browserStore.closePage(sid, pageKey(3));
    expect(sent("browser_close")).toEqual([{ sessionId: sid, id: 3 }]);
    expect(tabStore.get(sid).closed.at(-1)).toMatchObject({
      key: "page:3",
      page: { url: "https://p3.test/", title: "Page 3", favicon: "data:image/png;base64,AA" },
    });
    expect(browserStore.reopenPage(sid)).toBe(true);
    await Promise.resolve();
    expect(sent("browser_open").at(-1)).toMatchObject({ url: "https://p3.test/", newTab: true });
    expect(tabStore.get(sid).closed).toEqual([]);
  });

  it("does not close a page the agent is using", () => {
    browserStore.setTabs(sid, [tab(4, { active: true })]);
    browserStore.driven({ sessionId: sid, run: 1, tab: 4, verb: "click" });
    browserStore.closePage(sid, pageKey(4));
    expect(tabStore.get(sid).order).toContain("page:4");
    expect(sent("browser_close")).toEqual([]);
  });
});

describe("agent activity", () => {
  it("keeps one timer however many actions run, and redraws as each word goes", () => {
    vi.useFakeTimers();
    try {
      // A store of its own: the shared one keeps timers of other tests.
      const store = new BrowserStore({ now: () => Date.now(), uuid: () => "u" });
      const redraws = vi.fn();
      const stop = store.subscribe(redraws);
      store.setTabs(sid, [tab(7, { active: true }), tab(8)]);
      for (let i = 0; i < 40; i++) {
        store.driven({ sessionId: sid, run: 1, tab: i % 2 ? 7 : 8, verb: "click" });
        vi.advanceTimersByTime(100);
      }
      expect(vi.getTimerCount()).toBe(1);
      // The run ends on tab 7 only: its word stays 8 s, tab 8's the full minute.
      store.driven({ sessionId: sid, run: 1, tab: 7, verb: null });
      redraws.mockClear();
      vi.advanceTimersByTime(8_100);
      expect(store.activity(sid, 7)).toBeUndefined();
      expect(store.activity(sid, 8)?.verb).toBe("click");
      expect(redraws).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(60_000);
      expect(store.activity(sid, 8)).toBeUndefined();
      expect(redraws).toHaveBeenCalledTimes(2);
      expect(vi.getTimerCount()).toBe(0);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("pinned panes", () => {
  it("open in their own tab, never a new one, and stay in their group when their page is gone", async () => {
    const { splitTab, groupOf, detachMember } = await import("../tabs/tabs");
    browserStore.setTabs(sid, [tab(1, { active: true }), tab(2)]);
    tabStore.update(sid, (s) => splitTab({ ...s, active: "page:1" }, "page:2", "right", true));
    const group = groupOf(tabStore.get(sid), tabStore.get(sid).active)!;
    expect(group.members).toEqual(["page:1", "page:2"]);
    await browserStore.open(sid, "example.test", { tab: 2 });
    expect(sent("browser_open")).toEqual([{ sessionId: sid, url: "https://example.test", newTab: false, tab: 2 }]);
    // The agent closed tab 2: its pane stays to say the page was closed.
    browserStore.setTabs(sid, [tab(1, { active: true })]);
    expect(groupOf(tabStore.get(sid), group.key)?.members).toEqual(["page:1", "page:2"]);
    // A page that is still open goes back into the strip when its pane closes.
    browserStore.setTabs(sid, [tab(1, { active: true }), tab(2)]);
    tabStore.update(sid, (s) => detachMember(s, group.key, "page:2"));
    expect(tabStore.get(sid).order).toEqual(["chat", "page:1", "page:2"]);
    expect(tabStore.get(sid).groups).toEqual([]);
  });
});

describe("picked elements", () => {
  it("writes the element after the draft and shows the chat", () => {
    browserStore.setTabs(sid, [tab(6, { active: true })]);
    tabStore.update(sid, (s) => ({ ...s, active: "page:6" }));
    composerState.setText(sid, "Fix this:");
    browserStore.picked({ sessionId: sid, element: { selector: "#buy", url: "https://p6.test/", tag: "button", text: "Buy" } });
    expect(composerState.text(sid)).toMatch(/^Fix this:\nBrowser element: `#buy` on https:\/\/p6\.test\/\n<button> "Buy" · /);
    expect(tabStore.get(sid).active).toBe("chat");
  });
});

describe("saved sizes", () => {
  it("saves a named size, selects it, and deleting it clears it from every session", () => {
    const other = `${sid}-other`;
    browserStore.saveSize(sid, "Kiosk", 1000, 700);
    const saved = browserStore.saved().find((s) => s.label === "Kiosk")!;
    expect(saved.id).toMatch(/^custom-/);
    expect(browserStore.session(sid).viewport).toEqual({ kind: "preset", preset: saved.id, width: 1000, height: 700 });
    browserStore.setViewport(other, { kind: "preset", preset: saved.id, width: 700, height: 1000 });
    browserStore.deleteSize(saved.id);
    expect(browserStore.saved().some((s) => s.id === saved.id)).toBe(false);
    expect(browserStore.session(sid).viewport).toEqual({ kind: "none" });
    expect(browserStore.session(other).viewport).toEqual({ kind: "none" });
  });
});
