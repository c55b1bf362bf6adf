import { describe, expect, it, vi } from "vitest";

import { NoticeStore } from "./notices";
import { mergeEvents } from "./transcript";
import { NOT_FOUND, SessionStore, titleFromPrompt, type StoreDeps } from "./sessionStore";
import { CACHE_SAVE_MS } from "./serverCache";
import type { TranscriptStore } from "./transcriptStore";
import { LOCAL, type AgentEvent, type Bridge, type BridgeEvent, type SessionIndexItem } from "./types";

type Handler = (args: Record<string, unknown>, server?: string) => unknown;

function item(id: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem {
  return {
    sessionId: id,
    harness: "claude_code",
    title: `Task ${id}`,
    status: "idle",
    cwd: "/repo",
    projectPath: "/repo",
    created: "2026-12-19T10:00:00.000Z",
    modified: "2026-12-19T10:00:00.000Z",
    archived: false,
    pinned: false,
    ...over,
  };
}

function event(sessionId: string, seq: number, payload: AgentEvent["payload"], id = `e${seq}`): AgentEvent {
  return { id, sessionId, seq, payload };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function setup(answers: Record<string, Handler> = {}, over: Partial<StoreDeps> = {}) {
  const calls: { cmd: string; args: Record<string, unknown>; server?: string }[] = [];
  const handlers = new Map<string, Set<(e: BridgeEvent) => void>>();
  const base: Record<string, Handler> = {
    list_session_index_items: () => [],
    list_projects: () => [{ path: "/repo", name: "repo", space: "Work" }],
    held_session_flags: () => Promise.reject(new Error("held flags are not available in this build yet.")),
    reconnect_servers: () => Promise.reject(new Error("unknown command reconnect_servers")),
    mark_session_read: () => null,
    viewed_elsewhere: () => false,
    set_viewing: () => null,
    flush_held_flags: () => null,
    devaze_running: () => Promise.reject(new Error("unknown command devaze_running")),
    notify_session: () => Promise.reject(new Error("unknown command notify_session")),
  };
  const table = { ...base, ...answers };
  const bridge: Bridge = {
    async call<T>(cmd: string, args: Record<string, unknown> = {}, opts?: { server?: string; signal?: AbortSignal }) {
      calls.push({ cmd, args, server: opts?.server });
      if (opts?.signal?.aborted) throw new Error("cancelled");
      const h = table[cmd];
      if (!h) throw new Error(`unknown command ${cmd}`);
      const answer = h(args, opts?.server);
      if (opts?.signal) {
        return (await Promise.race([
          Promise.resolve(answer),
          new Promise((_, reject) => opts.signal!.addEventListener("abort", () => reject(new Error("cancelled")))),
        ])) as T;
      }
      return (await answer) as T;
    },
    async listen(name, handler) {
      const set = handlers.get(name) ?? new Set();
      set.add(handler);
      handlers.set(name, set);
      return () => set.delete(handler);
    },
  };
  const notices = new NoticeStore();
  let focused = true;
  const deps: StoreDeps = {
    bridge,
    notices,
    focused: () => focused,
    lastActivity: () => Date.parse("2026-12-19T12:00:00.000Z"),
    playSound: vi.fn(),
    uuid: (() => {
      let n = 0;
      return () => `uuid-${++n}`;
    })(),
    now: () => Date.parse("2026-12-19T12:00:00.000Z"),
    log: vi.fn(),
    space: () => null,
    linux: true,
    overlayEnabled: () => true,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setInterval: () => 0,
    askDialog: async () => false,
    machines: () => [],
    reachable: () => true,
    ...over,
  };
  const store = new SessionStore(deps);
  const emit = (name: string, payload: unknown, server = "local") => {
    for (const h of handlers.get(name) ?? []) h({ event: name, id: 0, payload, server });
  };
  const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { store, deps, calls, sent, emit, notices, table, setFocused: (f: boolean) => (focused = f) };
}

describe("loading", () => {
  it("loads items and projects, degrades on missing commands and logs the held stand-in", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] });
    await t.store.start();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a", "b"]);
    expect(t.store.allProjects()).toHaveLength(1);
    expect(t.store.selectionStore.error).toBeNull();
    expect(t.sent("reconnect_servers")).toHaveLength(1);
    expect(t.deps.log).toHaveBeenCalledWith(expect.stringContaining("[held]"));
  });

  // This build's stand-in answers held_session_flags with a null failure.
  it("takes a null failure of the held flags for none held, quietly", async () => {
    const t = setup({ held_session_flags: () => Promise.reject(Object.assign(new Error("null"), { value: null })) });
    await t.store.start();
    expect(t.store.listStore.held).toEqual([]);
    expect(t.deps.log).not.toHaveBeenCalled();
  });

  it("lays held flags over the items", async () => {
    const t = setup({
      list_session_index_items: () => [item("a", { aside: true })],
      held_session_flags: () => [{ machine: "box", sessionId: "a", aside: false, at: "2026-12-19T11:00:00.000Z" }],
    });
    await t.store.start();
    expect(t.store.visibleItems()[0]).toMatchObject({ aside: false, modified: "2026-12-19T11:00:00.000Z" });
  });

  it("uses only the newest of overlapping list reads", async () => {
    const releases: ((v: SessionIndexItem[]) => void)[] = [];
    const t = setup({
      list_session_index_items: () => new Promise<SessionIndexItem[]>((r) => releases.push(r)),
    });
    const first = t.store.loadLists("local");
    const second = t.store.loadLists("local");
    await tick();
    releases[1]([item("new")]);
    await second;
    releases[0]([item("old")]);
    await first;
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["new"]);
  });
});

describe("pushed events", () => {
  it("adds a created session at once, then follows its status to unread and announces Done", async () => {
    const t = setup({ list_session_index_items: () => [item("other")] });
    await t.store.start();
    t.store.select("other");
    t.emit("session_created", item("new", { status: "in_progress", title: "Write it" }));
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["new", "other"]);
    t.emit("session_status", { sessionId: "new", status: "in_progress", modified: "2026-12-19T11:59:00.000Z" });
    expect(t.store.statusOf(t.store.find("new")!)).toBe("in_progress");
    t.emit("session_status", { sessionId: "new", status: "completed", modified: "2026-12-19T11:59:30.000Z" });
    expect(t.store.statusOf(t.store.find("new")!)).toBe("completed");
    expect(t.store.find("new")!.modified).toBe("2026-12-19T11:59:30.000Z");
    expect(t.notices.notices.map((n) => [n.key, n.label, n.subject])).toEqual([["new:completed", "Done", "Write it"]]);
    await tick();
    expect(t.deps.playSound).toHaveBeenCalledWith("/notification.wav");
    // opening it reads it and drops the notice
    t.store.select("new");
    expect(t.store.statusOf(t.store.find("new")!)).toBe("idle");
    expect(t.sent("mark_session_read")).toEqual([{ sessionId: "new", read: true }]);
    expect(t.notices.notices).toHaveLength(0);
  });

  it("shows the last known statuses of a machine it does not hear, never as running, and the live ones again when it does", async () => {
    let away: string | null = null;
    const t = setup({ list_session_index_items: () => [item("a", { status: "in_progress" }), item("b", { status: "completed" })] }, { away: () => away });
    await t.store.start();
    t.emit("session_status", { sessionId: "a", status: "in_progress" });
    const shown = () => t.store.visibleItems().map((i) => [i.sessionId, t.store.statusOf(i)]);
    expect(shown()).toEqual([
      ["a", "in_progress"],
      ["b", "completed"],
    ]);
    expect(t.store.anyRunning()).toBe(true);

    // The link drops: the turn the page saw start may have ended unseen.
    const before = t.store.revision();
    const listed = t.store.visibleItems();
    away = "connection to nolm-serve closed";
    t.store.linksChanged();
    expect(t.store.revision()).not.toBe(before);
    expect(t.store.visibleItems()).not.toBe(listed);
    expect(shown()).toEqual([
      ["a", "idle"],
      ["b", "completed"],
    ]);
    expect(t.store.awayNote(LOCAL)).toBe("connection to nolm-serve closed");
    expect(t.store.anyRunning()).toBe(false);
    // The list's rows keep the turn as last heard, beside the machine's warning.
    expect(t.store.visibleItems().map((i) => t.store.lastKnownStatusOf(i))).toEqual(["in_progress", "completed"]);

    // Back: what the server tells is shown live again.
    away = null;
    t.store.linksChanged();
    expect(t.store.awayNote(LOCAL)).toBeNull();
    expect(shown()[0]).toEqual(["a", "in_progress"]);
  });

  it("marks a session read at once when it finishes on screen, or when it is hidden", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("h", { hidden: true })], get_session_by_id: () => null });
    await t.store.start();
    t.store.select("a");
    t.emit("session_status", { sessionId: "a", status: "completed" });
    t.emit("session_status", { sessionId: "h", status: "completed" });
    expect(t.sent("mark_session_read")).toEqual([
      { sessionId: "a", read: true },
      { sessionId: "h", read: true },
    ]);
    expect(t.notices.notices).toHaveLength(0);
  });

  it("gives no sound when another interface shows the session, and no notice outside the space", async () => {
    const t = setup(
      {
        list_session_index_items: () => [item("a"), item("b", { projectPath: "/elsewhere" })],
        viewed_elsewhere: () => true,
      },
      { space: () => "Work" },
    );
    await t.store.start();
    t.emit("session_status", { sessionId: "a", status: "completed" });
    t.emit("session_status", { sessionId: "b", status: "completed" });
    await tick();
    expect(t.notices.notices.map((n) => n.sessionId)).toEqual(["a"]);
    expect(t.deps.playSound).not.toHaveBeenCalled();
  });

  it("opens the drafts view from a saved draft's notice", async () => {
    const t = setup();
    await t.store.start();
    const before = t.store.draftStore.viewAsked;
    t.notices.add({ sessionId: "new", kind: "draft-saved", label: "Saved" });
    t.notices.take("new:draft-saved");
    expect(t.store.draftStore.viewAsked).toBe(before + 1);
    expect(t.notices.notices).toHaveLength(0);
  });

  it("sends a system notification when the window is not focused, with the sound on Linux", async () => {
    const t = setup({ list_session_index_items: () => [item("a", { title: "T" })] });
    await t.store.start();
    t.setFocused(false);
    await t.store.announce("a", "completed", "Done");
    expect(t.notices.notices).toHaveLength(0);
    expect(t.sent("devaze_running")).toHaveLength(1);
    expect(t.sent("notify_session")).toEqual([{ sessionId: "a", kind: "completed", title: "Done", body: "T" }]);
    expect(t.deps.playSound).toHaveBeenCalledWith("/notification.wav");
  });

  it("takes a failing devaze_running as no overlay, without a log line", async () => {
    const t = setup({
      list_session_index_items: () => [item("a", { title: "T" })],
      devaze_running: () => Promise.reject(new Error("the overlay could not be asked")),
      notify_session: () => null,
    });
    await t.store.start();
    t.setFocused(false);
    await t.store.announce("a", "completed", "Done");
    expect(t.sent("notify_session")).toEqual([{ sessionId: "a", kind: "completed", title: "Done", body: "T" }]);
    expect(t.deps.log).not.toHaveBeenCalledWith(expect.stringContaining("overlay"));
  });

  it("hands a session to a running overlay only when the overlay can show it", async () => {
    const cases = [
      { server: "local", mac: false, overlay: true },
      { server: "box", mac: false, overlay: false },
      { server: "box", mac: true, overlay: true },
    ];
    for (const c of cases) {
      const t = setup(
        {
          list_session_index_items: (_a, server) => ((server ?? "local") === c.server ? [item("a", { title: "T" })] : []),
          devaze_running: () => true,
          devaze_done: () => null,
          notify_session: () => null,
        },
        { machines: () => ["box"], mac: c.mac },
      );
      await t.store.start();
      t.store.machinesChanged(["box"]);
      await tick();
      t.setFocused(false);
      await t.store.announce("a", "completed", "Done");
      expect(t.sent("devaze_done"), JSON.stringify(c)).toEqual(c.overlay ? [{ sessionId: "a" }] : []);
      expect(t.sent("notify_session"), JSON.stringify(c)).toEqual(c.overlay ? [] : [{ sessionId: "a", kind: "completed", title: "Done", body: "T" }]);
    }
  });

  it("notes a finished session that starts again as unread-working", async () => {
    const t = setup({ list_session_index_items: () => [item("a", { status: "completed" })] });
    await t.store.start();
    t.emit("session_status", { sessionId: "a", status: "in_progress" });
    expect(t.store.liveStore.unreadWorking.has("a")).toBe(true);
    t.emit("session_status", { sessionId: "a", status: "idle" });
    expect(t.store.liveStore.unreadWorking.has("a")).toBe(false);
  });

  it("moves a changed item out of a view it no longer belongs to", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] });
    await t.store.start();
    t.emit("session_changed", item("a", { title: "Renamed" }));
    t.emit("session_changed", item("b", { archived: true }));
    expect(t.store.visibleItems().map((i) => [i.sessionId, i.title])).toEqual([["a", "Renamed"]]);
  });

  it("keeps the whole changed item in the transcript of a shown session that leaves the view", async () => {
    const view = { ...item("b"), events: [event("b", 1, { type: "turn_completed" })], olderBefore: null, lite: false };
    const t = setup({ list_session_index_items: () => [item("a"), item("b")], get_session_by_id: () => view });
    await t.store.start();
    t.store.select("b");
    await tick();
    t.emit("session_changed", item("b", { archived: true, title: "Renamed", model: "opus" }));
    // The page reads this copy once the list no longer holds the session.
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a"]);
    const shown = t.store.find("b");
    expect([shown?.archived, shown?.title, shown?.model]).toEqual([true, "Renamed", "opus"]);
  });

  it("reads session_deleted as a record or a bare id and drops everything of it", async () => {
    const gone: string[] = [];
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] }, { sessionGone: (id) => gone.push(id) });
    await t.store.start();
    t.notices.add({ sessionId: "a", kind: "completed", label: "Done" });
    t.emit("session_deleted", { sessionId: "a" });
    t.emit("session_deleted", "b");
    expect(t.store.visibleItems()).toEqual([]);
    expect(t.notices.notices).toHaveLength(0);
    // A pane still naming them says they are gone, not that they load.
    expect([t.store.isGone("a"), t.store.isGone("b"), t.store.isGone("never-seen")]).toEqual([true, true, false]);
    // What keeps sessions elsewhere (the split groups) is told.
    expect(gone).toEqual(["a", "b"]);
    t.emit("session_created", item("b"));
    expect(t.store.isGone("b")).toBe(false);
  });

  it("tells the pull-request views when a session's repository changes", async () => {
    const changed: string[] = [];
    const t = setup({ list_session_index_items: () => [item("a", { projectPath: "/repo/a" })] }, { repoChanged: (i) => changed.push(i.projectPath) });
    await t.store.start();
    t.emit("agent_event", event("a", 1, { type: "repo_changed", pullRequest: true }));
    t.emit("agent_event", event("unknown", 1, { type: "repo_changed", pullRequest: false }));
    expect(changed).toEqual(["/repo/a"]);
  });

  it("keeps a locked title against an unlocked one", async () => {
    const t = setup({ list_session_index_items: () => [item("a")] });
    await t.store.start();
    t.emit("session_title", { sessionId: "a", title: "Mine", titleLocked: true });
    t.emit("session_title", { sessionId: "a", title: "Auto", titleLocked: false });
    expect(t.store.find("a")!.title).toBe("Mine");
  });

  it("tracks asks and secrets from agent events, announcing each", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] });
    await t.store.start();
    t.emit("agent_event", event("a", 1, { type: "permission_requested", requestId: "r1" }));
    t.emit("agent_event", event("b", 1, { type: "secret_requested", requestId: "s1" }));
    t.emit("agent_event", event("b", 2, { type: "secret_requested", requestId: "s2", bot: true }));
    expect([...t.store.asking()].sort()).toEqual(["a", "b"]);
    expect(t.notices.notices.map((n) => n.label)).toEqual(["Needs permission", "Needs a secret"]);
    t.emit("agent_event", event("a", 2, { type: "permission_decided", requestId: "r1" }));
    t.emit("agent_event", event("b", 3, { type: "secret_answered", requestId: "s1" }));
    expect(t.store.asking().size).toBe(0);
    expect(t.notices.notices.map((n) => n.key)).toEqual(["b:asking"]);
  });

  it("clears asks when a turn ends without background tasks, and keeps them while tasks run", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] });
    await t.store.start();
    t.emit("agent_event", event("a", 1, { type: "questions_asked", requestId: "q" }));
    t.emit("agent_event", event("b", 1, { type: "questions_asked", requestId: "q" }));
    t.emit("agent_event", event("b", 2, { type: "background_tasks_changed", tasks: [{ id: "t" }] }));
    t.emit("session_status", { sessionId: "a", status: "idle" });
    t.emit("session_status", { sessionId: "b", status: "idle" });
    expect([...t.store.asking()]).toEqual(["b"]);
    t.emit("agent_event", event("b", 3, { type: "background_tasks_changed", tasks: [] }));
    expect(t.store.asking().size).toBe(0);
  });

  it("brings a set-aside session back when its user message arrives, and buffers events of unloaded sessions", async () => {
    const t = setup({ list_session_index_items: () => [item("a", { aside: true, continueAt: "x" })] });
    await t.store.start();
    t.emit("agent_event", event("a", 5, { type: "user_message", text: "hi" }));
    expect(t.store.find("a")).toMatchObject({ aside: false, continueAt: null, modified: "2026-12-19T12:00:00.000Z" });
    expect(t.store.transcriptStore.working.get("a")).toEqual({ tokens: 0 });
    expect(t.store.transcriptStore.recent.get("a")).toHaveLength(1);
    t.emit("agent_event", event("a", 6, { type: "usage_update", reasoningTokens: 42 }));
    expect(t.store.transcriptStore.working.get("a")).toEqual({ tokens: 42 });
    t.emit("agent_event", event("a", 7, { type: "turn_completed" }));
    expect(t.store.transcriptStore.working.has("a")).toBe(false);
  });

  it("leaves a set-aside session aside when a subagent's prompt arrives, since that is no message of the user's", async () => {
    const t = setup({ list_session_index_items: () => [item("a", { aside: true, continueAt: "x" })] });
    await t.store.start();
    t.emit("agent_event", { ...event("a", 5, { type: "user_message", text: "look" }), subagent: { id: "sub-1" } } as AgentEvent);
    expect(t.store.find("a")).toMatchObject({ aside: true, continueAt: "x" });
  });
});

describe("live_state", () => {
  it("replaces the live sets, drops stale asking notices, reloads the list and catches up loaded sessions", async () => {
    let listed = [item("a"), item("b")];
    const t = setup({
      list_session_index_items: () => listed,
      get_session_by_id: (a) => ({
        ...item(String(a.sessionId)),
        events: [event(String(a.sessionId), 1, { type: "user_message", text: "x" })],
        olderBefore: null,
        lite: false,
      }),
      get_session_since: () => [event("a", 2, { type: "assistant_text", text: "meanwhile" })],
      session_index_item: (a) => item(String(a.sessionId), { title: "Changed meanwhile" }),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    t.emit("agent_event", event("b", 1, { type: "questions_asked", requestId: "q" }));
    expect(t.notices.notices.map((n) => n.key)).toEqual(["b:asking"]);
    listed = [item("a"), item("b"), item("c")];
    t.emit("live_state", {
      asks: [{ ...event("a", 9, { type: "permission_requested", requestId: "r9" }), id: "ask9" }],
      secrets: [],
      tasks: [{ sessionId: "a", payload: { type: "background_tasks_changed", tasks: [{ id: "t1" }] } }],
      queued: [{ sessionId: "a", queued: [{ text: "later" }] }],
      serving: [{ sessionId: "a", ports: [3000] }],
    });
    expect([...t.store.asking()]).toEqual(["a"]);
    expect(t.notices.notices).toHaveLength(0);
    expect(t.store.liveStore.tasks.get("a")).toEqual([{ id: "t1" }]);
    expect(t.store.liveStore.queued.get("a")).toEqual([{ text: "later" }]);
    expect(t.store.liveStore.serving.get("a")).toEqual([3000]);
    await tick();
    await tick();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a", "b", "c"]);
    expect(t.sent("flush_held_flags")).toEqual([{ machine: "local" }]);
    expect(t.sent("get_session_since")[0]).toEqual({ sessionId: "a", after: ["e1", "ask9"] });
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id)).toEqual(["e1", "e2", "ask9"]);
    expect(t.store.find("a")!.title).toBe("Changed meanwhile");
  });

  // A server killed mid-turn tells no page that the turn ended; once back,
  // its list says what runs. A status told after it came back still counts
  // over a list read that was on its way.
  it("takes the statuses of the list read after the machine came back over the live ones set before", async () => {
    let listed = [item("a"), item("b"), item("c", { status: "completed" })];
    const t = setup({ list_session_index_items: () => listed });
    await t.store.start();
    t.emit("session_status", { sessionId: "a", status: "in_progress" });
    t.emit("agent_event", event("a", 1, { type: "model_request_started" }));
    t.emit("session_status", { sessionId: "c", status: "in_progress" });
    expect(t.store.statusOf(t.store.find("a")!)).toBe("in_progress");
    expect(t.store.liveStore.unreadWorking.has("c")).toBe(true);

    let answer!: (items: SessionIndexItem[]) => void;
    t.table.list_session_index_items = () => new Promise<SessionIndexItem[]>((r) => (answer = r));
    listed = [item("a"), item("b"), item("c")];
    t.emit("live_state", { asks: [], secrets: [], tasks: [], queued: [], serving: [] });
    t.emit("session_status", { sessionId: "b", status: "in_progress" });
    answer(listed);
    await tick();
    await tick();
    const status = (id: string) => t.store.statusOf(t.store.find(id)!);
    expect([status("a"), status("b"), status("c")]).toEqual(["idle", "in_progress", "idle"]);
    expect(t.store.transcriptStore.working.has("a")).toBe(false);
    expect(t.store.liveStore.unreadWorking.has("c")).toBe(false);
  });

  it("catches up by reading pages back when the server knows none of the loaded events", async () => {
    const t = setup({
      list_session_index_items: () => [item("a")],
      get_session_since: () => null,
    });
    await t.store.start();
    t.table.get_session_by_id = () => ({ ...item("a"), events: [event("a", 1, { type: "user_message" }, "old")], olderBefore: null, lite: false });
    t.store.select("a");
    await tick();
    t.table.get_session_by_id = () => ({ ...item("a"), events: [event("a", 30, { type: "assistant_text" }, "n30")], olderBefore: 29, lite: false });
    const pages: Record<number, unknown> = {
      29: { events: [event("a", 20, { type: "assistant_text" }, "n20")], olderBefore: 19 },
      19: { events: [event("a", 1, { type: "user_message" }, "old"), event("a", 2, { type: "assistant_text" }, "n2")], olderBefore: null },
    };
    t.table.get_session_page = (a) => pages[Number(a.before)];
    await t.store.catchUp("a");
    expect(t.sent("get_session_page").map((a) => a.before)).toEqual([29, 19]);
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id)).toEqual(["old", "n2", "n20", "n30"]);
  });

  it("removes a session a catch-up finds gone, saying so when it was selected", async () => {
    const t = setup({ list_session_index_items: () => [item("a")], get_session_since: () => null });
    await t.store.start();
    t.table.get_session_by_id = () => ({ ...item("a"), events: [event("a", 1, { type: "user_message" })], olderBefore: null, lite: false });
    t.store.select("a");
    await tick();
    t.table.get_session_by_id = () => null;
    await t.store.catchUp("a");
    expect(t.store.visibleItems()).toEqual([]);
    expect(t.store.selectionStore.error).toBe(NOT_FOUND);
  });

  // A restarted server holds none of the asks its agents made before: the
  // cards they left go from the transcript, the one still held stays.
  it("drops the asks a machine no longer holds from its loaded transcripts, and closes one on request", async () => {
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      get_session_by_id: (a) => ({
        ...item(String(a.sessionId)),
        events: [event(String(a.sessionId), 1, { type: "user_message", text: "x" })],
        olderBefore: null,
        lite: false,
      }),
      get_session_since: () => [],
      session_index_item: (a) => item(String(a.sessionId)),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    const stale = { ...event("a", 2, { type: "permission_requested", requestId: "r1" }), id: "ask-r1" };
    const held = { ...event("a", 3, { type: "questions_asked", requestId: "q1" }), id: "ask-q1" };
    t.emit("agent_event", stale);
    t.emit("agent_event", held);
    const ids = () => t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id);
    expect(ids()).toEqual(["e1", "ask-r1", "ask-q1"]);
    t.emit("live_state", { asks: [held], secrets: [], tasks: [], queued: [], serving: [] });
    expect(ids()).toEqual(["e1", "ask-q1"]);
    expect([...(t.store.liveStore.asks.get("a") ?? [])]).toEqual(["q1"]);
    t.store.closeAsk("a", "q1");
    expect(ids()).toEqual(["e1"]);
    expect(t.store.liveStore.asks.get("a")).toBeUndefined();
    expect(t.store.liveStore.askEvents.get("a")).toBeUndefined();
  });

  // The log never holds the ask itself: a transcript read after the ask
  // came (a reload, a second tab, many other sessions' events between)
  // still carries it, until it is decided.
  it.each([
    [
      "told by live_state",
      (t: ReturnType<typeof setup>, ask: AgentEvent) => t.emit("live_state", { asks: [ask], secrets: [], tasks: [], queued: [], serving: [] }),
    ],
    [
      "pushed, then other sessions' events",
      (t: ReturnType<typeof setup>, ask: AgentEvent) => {
        t.emit("agent_event", ask);
        for (let n = 0; n < 40; n++) t.emit("agent_event", event(`other${n}`, 1, { type: "assistant_text", text: "x" }));
      },
    ],
  ])("shows an open ask on a transcript read later: %s", async (_, tell) => {
    const logged = [event("b", 1, { type: "user_message", text: "write it" }), event("b", 2, { type: "tool_call_started", callId: "c1", name: "Write" })];
    const t = setup({
      list_session_index_items: () => [item("a"), item("b", { status: "in_progress" })],
      get_session_by_id: (a) => ({ ...item(String(a.sessionId)), events: a.sessionId === "b" ? logged : [], olderBefore: null, lite: false }),
      get_session_since: () => [],
      session_index_item: (a) => item(String(a.sessionId)),
    });
    await t.store.start();
    const ask = { ...event("b", 3, { type: "permission_requested", requestId: "r1", toolName: "Write" }), id: "ask-r1" };
    tell(t, ask);
    t.store.select("b");
    await tick();
    expect(t.store.transcriptStore.transcripts.get("b")!.events.map((e) => e.id)).toEqual(["e1", "e2", "ask-r1"]);
    t.emit("agent_event", event("b", 4, { type: "permission_decided", requestId: "r1" }));
    // Gone as an eviction takes it.
    (t.store.transcriptStore as TranscriptStore).drop("b");
    t.store.select("b");
    await tick();
    expect(t.store.transcriptStore.transcripts.get("b")!.events.map((e) => e.id)).toEqual(["e1", "e2"]);
  });
});

describe("the list parts", () => {
  // The task list derives its rows again only when the lists or what runs
  // are told: a reply to one session among many must not redraw the list.
  it.each([
    ["a reply", event("a", 5, { type: "assistant_text", text: "hi" }), false],
    ["a streamed piece", event("a", 0, { type: "delta", delta: "text_delta", block: { index: 0 }, text: "h" }), false],
    ["a tool call", event("a", 6, { type: "tool_call_started", callId: "c", name: "Read" }), false],
    ["a prompt", event("a", 7, { type: "user_message", text: "go" }), true],
    ["an ask", event("a", 8, { type: "permission_requested", requestId: "r" }), true],
  ])("%s moves it: %s", async (_, ev, moves) => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")] });
    await t.store.start();
    const items = t.store.visibleItems();
    const told = vi.fn();
    t.store.listStore.subscribe(told);
    t.store.liveStore.subscribe(told);
    t.emit("agent_event", ev);
    expect(told.mock.calls.length > 0).toBe(moves);
    expect(t.store.visibleItems() === items).toBe(!moves);
  });
});

describe("projects", () => {
  // Another client attached a project: every page shows it at once; of two
  // reads answered out of order, the newer one stays.
  it("reads the projects again on projects_changed, the newest read kept", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const t = setup();
    await t.store.start();
    t.table.list_projects = () => new Promise((r) => answers.push(r));
    t.emit("projects_changed", null);
    t.emit("projects_changed", null);
    expect(answers).toHaveLength(2);
    answers[1]([
      { path: "/repo", name: "repo" },
      { path: "/new", name: "new" },
    ]);
    await tick();
    answers[0]([{ path: "/repo", name: "repo" }]);
    await tick();
    expect(t.store.allProjects().map((p) => p.path)).toEqual(["/repo", "/new"]);
  });

  // One damaged file must not blank every session: they are listed with
  // their projects unknown, and the failure, which names the file and why,
  // is told once however often the lists are read.
  it("lists the sessions when the project list cannot be read, and tells why once", async () => {
    const damaged = "could not parse /home/u/.nolm/projects.json: expected value at line 1 column 1";
    const t = setup({
      list_session_index_items: () => [item("a", { projectPath: "/repo" }), item("b")],
      list_projects: () => Promise.reject(new Error(damaged)),
    });
    await t.store.start();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a", "b"]);
    expect(t.store.allProjects()).toEqual([]);
    expect(t.store.selectionStore.error).toBe(damaged);
    t.store.clearError();
    await t.store.loadLists("local");
    t.emit("projects_changed", null);
    await tick();
    expect(t.store.selectionStore.error).toBeNull();
    expect(t.store.visibleItems()).toHaveLength(2);
    t.table.list_projects = () => [{ path: "/repo", name: "repo" }];
    await t.store.loadLists("local");
    expect(t.store.allProjects().map((p) => p.path)).toEqual(["/repo"]);
  });

  // Another machine's list may come first; of two checkouts selected alike,
  // the new task's project (the first of the newest) is this machine's.
  it("lists this machine's projects first, whichever machine answered first", async () => {
    const t = setup();
    t.store.setProjects("srv1", [{ path: "nolm://srv1/work/app", name: "app", lastSelected: "" }]);
    t.store.setProjects("local", [{ path: "/work/app", name: "app", lastSelected: "" }]);
    expect(t.store.allProjects().map((p) => p.path)).toEqual(["/work/app", "nolm://srv1/work/app"]);
  });
});

describe("selection", () => {
  it("tells the native side each change of selection and opens what a notification names", async () => {
    const t = setup({
      list_session_index_items: () => [item("p"), item("h", { hidden: true, parentSessionId: "p" })],
      get_session_by_id: (a) => ({ ...item(String(a.sessionId)), events: [], olderBefore: null, lite: false }),
      set_app_selection: () => null,
    });
    await t.store.start();
    t.emit("notification_activated", "h");
    expect(t.store.selectionStore.selected).toBe("p");
    t.store.select("p");
    t.store.select(null);
    expect(t.sent("set_app_selection")).toEqual([{ sessionId: "p" }, { sessionId: null }]);
  });

  it("goes back to the previous session when the selected one is gone", async () => {
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      get_session_by_id: (a) => (a.sessionId === "a" ? { ...item("a"), events: [], olderBefore: null, lite: false } : null),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    t.store.select("b");
    await tick();
    expect(t.store.selectionStore.selected).toBe("a");
    expect(t.store.selectionStore.error).toBe(NOT_FOUND);
  });

  it("drops the answer of a load the user has moved on from", async () => {
    let release: (v: unknown) => void = () => {};
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      get_session_by_id: (a) => (a.sessionId === "a" ? new Promise((r) => (release = r)) : { ...item("b"), events: [], olderBefore: null, lite: false }),
    });
    await t.store.start();
    t.store.select("a");
    t.store.select("b");
    release(null);
    await tick();
    expect(t.store.selectionStore.selected).toBe("b");
    expect(t.store.selectionStore.error).toBeNull();
  });

  it("runs at most two unkept prefetches, cancelling the oldest", async () => {
    const t = setup({ list_session_index_items: () => [], get_session_by_id: () => new Promise(() => {}) });
    await t.store.start();
    t.store.prefetch("a");
    t.store.prefetch("b");
    t.store.prefetch("c");
    await tick();
    expect(t.deps.log).not.toHaveBeenCalledWith(expect.stringContaining("failed to prefetch"));
    expect(t.sent("get_session_by_id").map((a) => a.sessionId)).toEqual(["a", "b", "c"]);
    t.store.cancelPrefetch("b");
    t.store.prefetch("d");
    t.store.prefetch("e");
    expect(t.sent("get_session_by_id")).toHaveLength(5);
  });

  it("takes over a pending prefetch when its row is selected, with no second read", async () => {
    const view = { ...item("a"), events: [event("a", 1, { type: "turn_completed" })], olderBefore: null, lite: false };
    const cases: {
      name: string;
      answer: (release: { ok: (v: unknown) => void; fail: (e: Error) => void }) => void;
      loaded: boolean;
      error: string | null;
      log: string[];
    }[] = [
      { name: "a transcript", answer: (r) => r.ok(view), loaded: true, error: null, log: [] },
      { name: "no session", answer: (r) => r.ok(null), loaded: false, error: "Session not found.", log: [] },
      {
        name: "a failure",
        answer: (r) => r.fail(new Error("boom")),
        loaded: false,
        error: null,
        log: ["failed to load a transcript: boom", "failed to prefetch a transcript: boom"],
      },
    ];
    for (const c of cases) {
      const release = { ok: (_: unknown) => {}, fail: (_: Error) => {} };
      const t = setup({
        list_session_index_items: () => [item("a"), item("b")],
        get_session_by_id: () =>
          new Promise((ok, fail) => {
            release.ok = ok;
            release.fail = fail;
          }),
      });
      await t.store.start();
      t.store.prefetch("a");
      t.store.select("a");
      t.store.cancelPrefetch("a");
      await tick();
      expect(t.sent("get_session_by_id"), c.name).toHaveLength(1);
      c.answer(release);
      await tick();
      await tick();
      expect(t.store.transcriptStore.transcripts.has("a"), c.name).toBe(c.loaded);
      expect(t.store.selectionStore.error, c.name).toBe(c.error);
      const logged = (t.deps.log as ReturnType<typeof vi.fn>).mock.calls.map((a) => a[0] as string).filter((l) => l.includes("transcript"));
      expect(logged.sort(), c.name).toEqual(c.log);
    }
  });
});

describe("row actions", () => {
  it("settles with the celebration and a worktree notice, and gives way to a new task", async () => {
    const wt = item("w", { worktreeName: "wt-1", title: "Worktree task" });
    const t = setup({
      list_session_index_items: () => [wt],
      get_session_by_id: () => ({ ...wt, events: [], olderBefore: null, lite: false }),
      set_session_flags: () => ({ ...wt, archived: true }),
      worktree_disposition: () => ({ exists: true, changedFiles: 1, unpushedCommits: 2 }),
      remove_session_worktree: () => ({ ...wt, archived: true, worktreeRemoved: true }),
    });
    await t.store.start();
    expect(await t.store.settle("w")).toBe(true);
    expect(t.sent("set_session_flags")).toEqual([{ sessionId: "w", archived: true, pinned: null, hidden: null, aside: null }]);
    expect(t.deps.playSound).toHaveBeenCalledWith("/celebration.wav");
    expect(t.store.visibleItems()).toEqual([]);
    await tick();
    expect(t.notices.notices[0]).toMatchObject({
      label: "Delete worktree?",
      subject: "Worktree task",
      detail: "1 uncommitted file and 2 commits on no other branch would go with it. The chat stays either way.",
    });
    t.notices.take(t.notices.notices[0].key);
    await tick();
    expect(t.sent("remove_session_worktree")).toEqual([{ sessionId: "w" }]);
    expect(t.store.liveStore.live.get("w")).toBe("idle");
  });

  it("removes the worktree of a session on a bot's task list without asking, wherever it is settled", async () => {
    const chat = item("chat", { cwd: "/bots/ada" });
    const cases: { name: string; over: Partial<SessionIndexItem>; asks: boolean }[] = [
      { name: "a task of the bot's chat", over: { parentSessionId: "chat" }, asks: false },
      { name: "a task adopted by the chat", over: { adoptedBy: "chat" }, asks: false },
      { name: "a task's own task", over: { parentSessionId: "mid" }, asks: false },
      { name: "a session of no bot", over: {}, asks: true },
      { name: "a task under a settled task", over: { parentSessionId: "old" }, asks: true },
    ];
    for (const c of cases) {
      const wt = item("w", { worktreeName: "wt-1", ...c.over });
      const t = setup(
        {
          list_session_index_items: () => [chat, item("mid", { parentSessionId: "chat" }), item("old", { parentSessionId: "chat", archived: true }), wt],
          set_session_flags: () => ({ ...wt, archived: true }),
          worktree_disposition: () => ({ exists: true, changedFiles: 0, unpushedCommits: 0 }),
          remove_session_worktree: () => ({ ...wt, archived: true, worktreeRemoved: true }),
        },
        { isBotChat: (i) => i.cwd === "/bots/ada" },
      );
      await t.store.start();
      expect(await t.store.settle("w"), c.name).toBe(true);
      await tick();
      await tick();
      expect(t.sent("worktree_disposition").length > 0, c.name).toBe(c.asks);
      expect(t.sent("remove_session_worktree"), c.name).toEqual(c.asks ? [] : [{ sessionId: "w" }]);
    }
  });

  it("gives way to a new task when the selected session is settled", async () => {
    const t = setup({
      list_session_index_items: () => [item("a")],
      get_session_by_id: () => ({ ...item("a"), events: [], olderBefore: null, lite: false }),
      set_session_flags: () => item("a", { archived: true }),
    });
    await t.store.start();
    t.store.select("a");
    await t.store.settle("a");
    expect(t.store.selectionStore.selected).toBeNull();
  });

  it("unsettles into the active view with the search cleared and the session selected", async () => {
    const t = setup({
      list_session_index_items: (a) => (a.archived ? [item("s", { archived: true })] : [item("s")]),
      set_session_flags: () => item("s"),
      get_session_by_id: () => ({ ...item("s"), events: [], olderBefore: null, lite: false }),
    });
    await t.store.start();
    t.store.setView("settled");
    await tick();
    t.store.setQuery("zz");
    await t.store.unsettle("s");
    expect(t.store.listStore.view).toBe("active");
    expect(t.store.listStore.query).toBe("");
    expect(t.store.selectionStore.selected).toBe("s");
  });

  it("marks unread and shows failures of a user action in the error line", async () => {
    const t = setup({
      list_session_index_items: () => [item("a")],
      set_session_flags: () => Promise.reject(new Error("nolm-serve refused: wrong token")),
    });
    await t.store.start();
    await t.store.markUnread("a");
    expect(t.store.statusOf(t.store.find("a")!)).toBe("completed");
    expect(t.sent("mark_session_read")).toEqual([{ sessionId: "a", read: false }]);
    expect(await t.store.setFlags("a", { pinned: true })).toBe(false);
    expect(t.store.selectionStore.error).toBe("nolm-serve refused: wrong token");
  });

  it("shows a failed read mark in the error line, except for a machine that cannot be reached", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : [item("a")]),
        mark_session_read: () => Promise.reject(new Error("the index is locked")),
      },
      { machines: () => ["box"], reachable: (s) => s !== "box" },
    );
    await t.store.start();
    await t.store.loadLists("box");
    await t.store.markRead("r");
    expect(t.store.selectionStore.error).toBeNull();
    await t.store.markRead("a");
    expect(t.store.statusOf(t.store.find("a")!)).toBe("idle");
    expect(t.store.selectionStore.error).toBe("the index is locked");
  });

  it("asks for a lite transcript of another machine's session, but not of a cloud machine's, and a bot's chat in the bot's form", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) =>
          server === "box" ? [item("r"), item("rb", { cwd: "/bots/b" })] : server === "cloud1" ? [item("c")] : [item("a"), item("ab", { cwd: "/bots/b" })],
        get_session_by_id: (a) => ({ ...item(String(a.sessionId)), events: [], olderBefore: null, lite: false }),
      },
      { machines: () => ["box", "cloud1"], isCloud: (s) => s === "cloud1", isBotChat: (i) => i.cwd === "/bots/b" },
    );
    await t.store.start();
    await t.store.loadLists("box");
    await t.store.loadLists("cloud1");
    for (const id of ["a", "r", "c", "ab", "rb"]) {
      t.store.select(id);
      await tick();
    }
    const asked = t.calls.filter((c) => c.cmd === "get_session_by_id").map((c) => [c.server ?? "local", c.args.lite, c.args.bot]);
    expect(asked).toEqual([
      ["local", undefined, undefined],
      ["box", true, undefined],
      ["cloud1", undefined, undefined],
      ["local", undefined, true],
      ["box", undefined, true],
    ]);
  });

  it("opens a cloud machine's session from the copy kept here, and asks the machine only when there is none", async () => {
    const kept = { ...item("c"), events: [event("c", 1, { type: "turn_completed" }, "k1")], olderBefore: null, lite: false };
    const cases: { name: string; copy: unknown; reachable: boolean; events: string[]; asked: string[] }[] = [
      { name: "a copy, machine asleep", copy: kept, reachable: false, events: ["k1"], asked: ["cloud_transcript"] },
      { name: "a copy, machine up", copy: kept, reachable: true, events: ["k1", "n2"], asked: ["cloud_transcript", "get_session_since"] },
      { name: "no copy", copy: null, reachable: true, events: ["m1"], asked: ["cloud_transcript", "get_session_by_id"] },
    ];
    for (const c of cases) {
      const t = setup(
        {
          list_session_index_items: (_a, server) => (server === "cloud1" ? [item("c")] : []),
          cloud_transcript: (a, server) => ((server ?? LOCAL) === LOCAL && a.server === "cloud1" && a.sessionId === "c" ? c.copy : null),
          get_session_since: () => [event("c", 2, { type: "turn_completed" }, "n2")],
          get_session_by_id: () => ({ ...item("c"), events: [event("c", 1, { type: "turn_completed" }, "m1")], olderBefore: null, lite: false }),
        },
        { machines: () => ["cloud1"], isCloud: (s) => s === "cloud1", reachable: (s) => s !== "cloud1" || c.reachable },
      );
      await t.store.start();
      await t.store.loadLists("cloud1");
      t.calls.length = 0;
      t.store.select("c");
      await tick();
      await tick();
      const read = ["cloud_transcript", "get_session_since", "get_session_by_id"];
      expect(
        t.calls.filter((x) => read.includes(x.cmd)).map((x) => x.cmd),
        c.name,
      ).toEqual(c.asked);
      expect(
        t.store.transcriptStore.transcripts.get("c")?.events.map((e) => e.id),
        c.name,
      ).toEqual(c.events);
    }
  });

  it("lists the machines switched on and reads one as it connects, once per connection", async () => {
    let on = ["box"];
    const t = setup({ list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : [item("a")]) }, { machines: () => on });
    // Before the store starts nothing is read; the machine is read once it is.
    t.store.machinesChanged(["box"]);
    await t.store.start();
    expect(t.calls.filter((c) => c.cmd === "list_session_index_items").map((c) => c.server ?? "local")).toEqual(["local"]);
    t.store.machinesChanged([]);
    t.store.machinesChanged(["box"]);
    await tick();
    expect(t.calls.filter((c) => c.cmd === "list_session_index_items" && c.server === "box")).toHaveLength(1);
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a", "r"]);
    // Still connected: no second read. Switched off: its items leave the list.
    t.store.machinesChanged(["box"]);
    on = [];
    t.store.machinesChanged([]);
    await tick();
    expect(t.calls.filter((c) => c.cmd === "list_session_index_items" && c.server === "box")).toHaveLength(1);
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a"]);
  });

  it("reads a machine again when its read was lost with a connection that came back unseen", async () => {
    const timers: { fn: () => void; ms: number }[] = [];
    let reachable = true;
    let failures = ["lost the connection to box", "box is not connected"];
    const t = setup(
      {
        list_session_index_items: (_a, server) => {
          const next = server === "box" ? failures.shift() : undefined;
          return next ? Promise.reject(new Error(next)) : server === "box" ? [item("r")] : [item("a")];
        },
      },
      { machines: () => ["box"], reachable: () => reachable, setTimeout: (fn, ms) => timers.push({ fn, ms }) },
    );
    await t.store.start();
    const reads = () => t.calls.filter((c) => c.cmd === "list_session_index_items" && c.server === "box").length;
    // Every timer due so far, run; answers their delays.
    const fire = async () => {
      const due = timers.splice(0);
      for (const d of due) d.fn();
      await tick();
      return due.map((d) => d.ms);
    };
    t.store.machinesChanged(["box"]);
    await tick();
    expect(reads()).toBe(1);
    await fire();
    expect(reads()).toBe(2);
    await fire();
    expect(reads()).toBe(3);
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a", "r"]);
    await fire();
    expect(reads()).toBe(3);

    // Lost for good: three more tries, then the next connection reads it.
    failures = Array(10).fill("lost the connection to box");
    t.store.machinesChanged([]);
    t.store.machinesChanged(["box"]);
    await tick();
    const delays: number[] = [];
    for (let i = 0; i < 5; i++) delays.push(...(await fire()).filter((ms) => ms !== CACHE_SAVE_MS));
    expect(delays).toEqual([2000, 4000]);
    expect(reads()).toBe(7);

    // Other failures, and a machine shown away, are not tried again.
    failures = ["unknown command list_session_index_items"];
    t.store.machinesChanged([]);
    t.store.machinesChanged(["box"]);
    await tick();
    await fire();
    expect(reads()).toBe(8);
    failures = ["lost the connection to box"];
    t.store.machinesChanged([]);
    t.store.machinesChanged(["box"]);
    await tick();
    reachable = false;
    await fire();
    expect(reads()).toBe(9);
  });

  it("holds aside and pin changes for an unreachable machine and refuses to settle there", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : []),
        hold_session_flags: () => null,
      },
      { machines: () => ["box"], reachable: (s) => s !== "box" },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.setFlags("r", { aside: true, pinned: false })).toBe(true);
    expect(t.sent("hold_session_flags")).toEqual([{ machine: "box", sessionId: "r", aside: true, pinned: false }]);
    expect(await t.store.setFlags("r", { archived: true })).toBe(false);
    expect(t.store.selectionStore.error).toBe(
      "box isn't connected, so this task can't be settled there. To clear its tasks from here, remove box in Settings → Servers.",
    );
    expect(t.sent("set_session_flags")).toHaveLength(0);
  });

  it("drops a held entry that the user replaces, also once the machine is back", async () => {
    let held: Record<string, unknown>[] = [];
    let reachable = false;
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : []),
        hold_session_flags: (a) => {
          held = [{ machine: "box", sessionId: "r", aside: a.aside, pinned: a.pinned, at: "2026-12-19T11:00:00.000Z" }];
          return null;
        },
        unhold_session_flags: () => {
          held = [];
          return null;
        },
        held_session_flags: () => held,
        set_session_flags: () => item("r", { pinned: true }),
      },
      { machines: () => ["box"], reachable: (s) => s !== "box" || reachable },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.setFlags("r", { pinned: true })).toBe(true);
    expect(t.sent("unhold_session_flags")).toEqual([]);
    expect(await t.store.setFlags("r", { aside: true })).toBe(true);
    expect(t.sent("unhold_session_flags")).toEqual([{ sessionId: "r" }]);
    reachable = true;
    expect(await t.store.setFlags("r", { pinned: true })).toBe(true);
    const order = t.calls.map((c) => c.cmd).filter((c) => c === "unhold_session_flags" || c === "set_session_flags");
    expect(order).toEqual(["unhold_session_flags", "unhold_session_flags", "set_session_flags"]);
    expect(t.store.listStore.held).toEqual([]);
  });

  it("names the machine it cannot settle on as the window names it", async () => {
    const t = setup(
      { list_session_index_items: (_a, server) => (server === "srv-7f3a" ? [item("r")] : []) },
      { machines: () => ["srv-7f3a"], reachable: (s) => s !== "srv-7f3a", machineName: (s) => (s === "srv-7f3a" ? "buildbox" : s) },
    );
    await t.store.start();
    await t.store.loadLists("srv-7f3a");
    expect(await t.store.setFlags("r", { archived: true })).toBe(false);
    expect(t.store.selectionStore.error).toBe(
      "buildbox isn't connected, so this task can't be settled there. To clear its tasks from here, remove buildbox in Settings → Servers.",
    );
  });

  it("settles a task's hidden children on other machines with it", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) =>
          server === "box" ? [item("far", { hidden: true, parentSessionId: "a" }), item("other", { hidden: true, parentSessionId: "z" })] : [item("a")],
        set_session_flags: (a) => item(String(a.sessionId), { archived: a.archived === true }),
      },
      { machines: () => ["box"] },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.settle("a")).toBe(true);
    await tick();
    const settled = t.calls.filter((c) => c.cmd === "set_session_flags").map((c) => [c.args.sessionId, c.args.archived, c.server ?? "local"]);
    expect(settled).toEqual([
      ["a", true, "local"],
      ["far", true, "box"],
    ]);
  });

  it("deletes a cloud machine once its last task is settled or deleted", async () => {
    let dropFails = false;
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "cloud1" ? [item("c1"), item("c2")] : []),
        set_session_flags: (a) => item(String(a.sessionId), { archived: a.archived === true }),
        drop_cloud_machine: () => (dropFails ? Promise.reject(new Error("the cloud said no")) : null),
        delete_session: () => true,
      },
      { machines: () => ["cloud1"], isCloud: (s) => s === "cloud1" },
    );
    await t.store.start();
    await t.store.loadLists("cloud1");
    expect(await t.store.settle("c1")).toBe(true);
    await tick();
    expect(t.sent("drop_cloud_machine")).toEqual([]);
    dropFails = true;
    expect(await t.store.deleteSession("c2")).toBe(false);
    expect(t.sent("delete_session")).toEqual([]);
    expect(t.store.selectionStore.error).toBe("Couldn't delete its cloud machine: the cloud said no");
    dropFails = false;
    expect(await t.store.deleteSession("c2")).toBe(true);
    expect(t.sent("drop_cloud_machine")).toEqual([{ id: "cloud1" }, { id: "cloud1" }]);
    expect(t.calls.filter((c) => c.cmd === "drop_cloud_machine").every((c) => (c.server ?? "local") === "local")).toBe(true);
    expect(t.sent("delete_session")).toEqual([]);
  });

  it("keeps a cloud machine whose other tasks are settled when one of them is deleted", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "cloud1" ? [item("c1", { archived: true }), item("c2", { archived: true })] : []),
        drop_cloud_machine: () => null,
        delete_session: () => true,
      },
      { machines: () => ["cloud1"], isCloud: (s) => s === "cloud1" },
    );
    await t.store.start();
    t.store.setView("settled");
    await t.store.loadLists("cloud1");
    expect(await t.store.deleteSession("c2")).toBe(true);
    expect(t.sent("drop_cloud_machine")).toEqual([]);
    expect(t.sent("delete_session")).toEqual([{ sessionId: "c2" }]);
  });

  it.each([
    [false, ["a", "far"]],
    [true, ["a"]],
    ["unknown command session_keeps_children", ["a"]],
  ])("deleting a task whose children elsewhere are kept: %s", async (kept, deleted) => {
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("far", { hidden: true, parentSessionId: "a" })] : [item("a")]),
        session_keeps_children: () => (typeof kept === "boolean" ? kept : Promise.reject(new Error(kept))),
        delete_session: () => true,
        session_index_item: () => null,
      },
      { machines: () => ["box"] },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.deleteSession("a")).toBe(true);
    await tick();
    expect(t.sent("delete_session").map((a) => a.sessionId)).toEqual(deleted);
  });

  it("keeps a session whose deletion failed and removes one that went", async () => {
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      delete_session: (a) => (a.sessionId === "a" ? Promise.reject(new Error("could not delete: busy")) : true),
      session_index_item: (a) => item(String(a.sessionId)),
    });
    await t.store.start();
    expect(await t.store.deleteSession("a")).toBe(false);
    expect(t.store.selectionStore.error).toBe("could not delete: busy");
    expect(await t.store.deleteSession("b")).toBe(true);
    await tick();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["a"]);
  });

  it("keeps a session of an unreachable machine whose deletion failed, saying why", async () => {
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : []),
        delete_session: () => Promise.reject(new Error("lost the connection to box")),
        session_index_item: () => Promise.reject(new Error("lost the connection to box")),
      },
      { machines: () => ["box"], reachable: (s) => s !== "box" },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.deleteSession("r")).toBe(false);
    await tick();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["r"]);
    expect(t.store.selectionStore.error).toBe("lost the connection to box");
    expect(t.sent("delete_session")[0]).toEqual({ sessionId: "r" });
    expect(t.calls.find((c) => c.cmd === "delete_session")!.server).toBe("box");
  });

  it("forks into a new session and selects it", async () => {
    const t = setup({
      list_session_index_items: () => [item("a")],
      fork_session: (a) => ({ ...item("f", { forkFrom: "a" }), events: [], olderBefore: null, lite: false, _args: a }),
    });
    await t.store.start();
    await t.store.fork("a", true);
    expect(t.sent("fork_session")).toEqual([{ sessionId: "a", forkId: "uuid-1", worktree: true }]);
    expect(t.store.selectionStore.selected).toBe("f");
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["f", "a"]);
  });
});

describe("sending", () => {
  const base = { harness: "claude_code", model: "sonnet", permissionMode: "auto", fast: false };

  it("refuses a harness switch while running and a message without a project", async () => {
    const t = setup({ list_session_index_items: () => [item("a", { status: "in_progress" })] });
    await t.store.start();
    await t.store.send({ ...base, sessionId: "a", prompt: "x", cwd: "/repo", harness: "codex" });
    expect(t.store.selectionStore.error).toBe("Wait for this turn to finish before switching to Codex.");
    await t.store.send({ ...base, sessionId: null, prompt: "x", cwd: null });
    expect(t.store.selectionStore.error).toBe("Attach a project first.");
    expect(t.sent("send_msg")).toHaveLength(0);
  });

  it("switches a task's agent in place, and starts a bot's chat anew with the other agent", async () => {
    const t = setup(
      {
        list_session_index_items: () => [item("task", { harness: "claude_code" }), item("chat", { harness: "claude_code", cwd: "/bots/ada" })],
        switch_agent: () => ({}),
        send_msg: () => ({}),
      },
      { isBotChat: (i) => i.cwd === "/bots/ada" },
    );
    await t.store.start();
    await t.store.send({ ...base, sessionId: "task", prompt: "x", cwd: null, harness: "codex" });
    expect(t.sent("switch_agent")).toMatchObject([{ sessionId: "task", harness: "codex" }]);
    expect(t.sent("send_msg")[0]).toMatchObject({ sessionId: "task", isNewSession: false });
    expect(await t.store.send({ ...base, sessionId: "chat", prompt: "y", cwd: null, harness: "codex" })).toBe("uuid-2");
    expect(t.sent("switch_agent")).toHaveLength(1);
    expect(t.sent("send_msg")[1]).toMatchObject({ sessionId: "uuid-2", isNewSession: true, cwd: "/bots/ada", harness: "codex" });
  });

  it("clears a stale error once a later send goes through", async () => {
    const t = setup({ send_msg: () => ({}) });
    await t.store.start();
    await t.store.send({ ...base, sessionId: null, prompt: "x", cwd: null });
    expect(t.store.selectionStore.error).toBe("Attach a project first.");
    expect(await t.store.send({ ...base, sessionId: null, prompt: "x", cwd: "/repo" })).toBe("uuid-1");
    expect(t.store.selectionStore.error).toBeNull();
  });

  it("starts a new session optimistically and takes the snapshot", async () => {
    let release: (v: unknown) => void = () => {};
    const t = setup({ send_msg: () => new Promise((r) => (release = r)) });
    await t.store.start();
    const done = t.store.send({ ...base, sessionId: null, prompt: " Line one\nline two ", cwd: "/repo" });
    expect(t.store.selectionStore.selected).toBe("uuid-1");
    expect(t.store.find("uuid-1")).toMatchObject({ title: "Line one line two" });
    expect(t.store.statusOf(t.store.find("uuid-1")!)).toBe("in_progress");
    expect(t.store.provisionalCount("uuid-1")).toBe(1);
    expect(t.sent("send_msg")[0]).toMatchObject({ sessionId: "uuid-1", isNewSession: true, worktreeName: null, useWorktree: false });
    release({ snapshot: { ...item("uuid-1"), events: [event("uuid-1", 1, { type: "user_message", text: "Line one" })], olderBefore: null, lite: false } });
    expect(await done).toBe("uuid-1");
    expect(t.store.provisionalCount("uuid-1")).toBe(0);
  });

  it("copies attachments to the session's machine first, the bubble showing how far", async () => {
    let finish: (paths: string[]) => void = () => {};
    const heard: (number | undefined)[] = [];
    const t = setup(
      {
        list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : []),
        get_session_by_id: () => ({ ...item("r"), events: [], olderBefore: null, lite: true }),
        send_msg: () => ({}),
      },
      {
        machines: () => ["box"],
        upload: (server, paths, key, progress) => {
          expect([server, paths, key]).toEqual(["box", ["/home/me/a.png"], "r"]);
          progress(40);
          return new Promise((r) => (finish = r));
        },
      },
    );
    await t.store.start();
    await t.store.loadLists("box");
    t.store.select("r");
    await tick();
    const done = t.store.send({ ...base, sessionId: "r", prompt: "look", cwd: "/repo", attachmentPaths: ["/home/me/a.png"] });
    const bubble = () => t.store.transcriptStore.transcripts.get("r")?.events.find((e) => e.payload.type === "user_message" && e.payload.text === "look");
    heard.push(bubble()?.payload.uploadProgress as number | undefined);
    expect(t.sent("send_msg")).toHaveLength(0);
    finish(["/far/up/a.png"]);
    await done;
    heard.push(bubble()?.payload.uploadProgress as number | undefined);
    expect(heard).toEqual([40, undefined]);
    expect(t.sent("send_msg")[0].attachmentPaths).toEqual(["/far/up/a.png"]);
  });

  it("keeps a message whose attachments could not be copied from going, saying why", async () => {
    const t = setup(
      { list_session_index_items: (_a, server) => (server === "box" ? [item("r")] : []), send_msg: () => ({}) },
      { machines: () => ["box"], upload: () => Promise.reject(new Error("the server is not connected")) },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(await t.store.send({ ...base, sessionId: "r", prompt: "look", cwd: "/repo", attachmentPaths: ["/home/me/a.png"] })).toBeNull();
    expect(t.sent("send_msg")).toHaveLength(0);
    expect(t.store.selectionStore.error).toBe("the server is not connected");
  });

  it("sends a new task to the machine of its folder and lists it there", async () => {
    const t = setup({ send_msg: () => ({}) }, { machines: () => ["box"] });
    await t.store.start();
    expect(await t.store.send({ ...base, sessionId: null, prompt: "x", cwd: "nolm://box/home/u/app" })).toBe("uuid-1");
    expect(t.calls.find((c) => c.cmd === "send_msg")?.server).toBe("box");
    expect(t.store.serverOf("uuid-1")).toBe("box");
    const here = await t.store.send({ ...base, sessionId: null, prompt: "y", cwd: "/repo" });
    expect(here && t.store.serverOf(here)).toBe("local");
    expect(t.calls.filter((c) => c.cmd === "send_msg").map((c) => c.server ?? "local")).toEqual(["box", "local"]);
  });

  it("removes a new session entirely when sending fails, and a follow-up’s bubble when queued", async () => {
    const t = setup({ send_msg: () => Promise.reject(new Error("could not start claude")) });
    await t.store.start();
    expect(await t.store.send({ ...base, sessionId: null, prompt: "x", cwd: "/repo" })).toBeNull();
    expect(t.store.visibleItems()).toEqual([]);
    expect(t.store.selectionStore.selected).toBeNull();
    expect(t.store.selectionStore.error).toBe("could not start claude");
    t.table.list_session_index_items = () => [item("a", { status: "in_progress" })];
    t.table.get_session_by_id = () => ({ ...item("a"), events: [event("a", 1, { type: "user_message" })], olderBefore: null, lite: false });
    t.table.send_msg = () => ({ queued: { text: "later" } });
    await t.store.loadLists("local");
    t.store.select("a");
    await tick();
    await t.store.send({ ...base, sessionId: "a", prompt: "later", cwd: "/repo" });
    expect(t.store.provisionalCount("a")).toBe(0);
    expect(t.store.liveStore.queued.get("a")).toEqual([{ text: "later" }]);
    t.emit("agent_event", event("a", 2, { type: "user_message", text: "later", queued: true }));
    expect(t.store.liveStore.queued.get("a")).toEqual([]);
  });

  it("replaces a new session’s bubble by its first real event, even at seq 0, before the answer", async () => {
    let release: (v: unknown) => void = () => {};
    const t = setup({ send_msg: () => new Promise((r) => (release = r)) });
    await t.store.start();
    const done = t.store.send({ ...base, sessionId: null, prompt: "hi", cwd: "/repo" });
    t.emit("agent_event", event("uuid-1", 0, { type: "user_message", text: "hi" }));
    expect(t.store.transcriptStore.transcripts.get("uuid-1")!.events.map((e) => e.id)).toEqual(["e0"]);
    release({});
    await done;
  });

  it("reads the attachments of newly queued messages once, on the session's machine", async () => {
    const read: unknown[] = [];
    const t = setup({
      list_session_index_items: () => [item("a")],
      read_attachments: (args) => {
        read.push(args.paths);
        return (args.paths as string[]).map((path) => ({ path, name: path.split("/").pop() }));
      },
    });
    await t.store.start();
    const first = { id: "q1", sessionId: "a", text: "one", attachmentPaths: ["/up/a.png"] };
    const plain = { id: "q2", sessionId: "a", text: "two", attachmentPaths: [] };
    t.emit("queue_changed", { sessionId: "a", queued: [first] });
    await tick();
    expect(t.store.liveStore.queued.get("a")).toEqual([{ ...first, attachments: [{ path: "/up/a.png", name: "a.png" }] }]);
    // A later change keeps what was read and asks only for new messages.
    t.emit("queue_changed", { sessionId: "a", queued: [first, plain] });
    await tick();
    expect(t.store.liveStore.queued.get("a")).toEqual([{ ...first, attachments: [{ path: "/up/a.png", name: "a.png" }] }, plain]);
    expect(read).toEqual([["/up/a.png"]]);
    t.emit("queue_changed", { sessionId: "a", queued: [] });
    expect(t.store.liveStore.queued.get("a")).toBeUndefined();
  });

  it("moves a queued message's image previews to its user_message, unless the event has its own", async () => {
    const cases = [
      { name: "no images of its own", images: undefined, shown: ["data:a"] },
      { name: "its own images", images: ["data:own"], shown: ["data:own"] },
    ];
    for (const c of cases) {
      const view = { ...item("a"), events: [event("a", 1, { type: "turn_completed" })], olderBefore: null, lite: false };
      const t = setup({
        list_session_index_items: () => [item("a")],
        get_session_by_id: () => view,
        read_attachments: () => [
          { path: "/up/a.png", name: "a.png", isImage: true, preview: "data:a" },
          { path: "/up/b.txt", name: "b.txt", isImage: false, preview: null },
        ],
      });
      await t.store.start();
      t.store.select("a");
      await tick();
      t.emit("queue_changed", { sessionId: "a", queued: [{ id: "q1", sessionId: "a", text: "one", attachmentPaths: ["/up/a.png", "/up/b.txt"] }] });
      await tick();
      t.emit("agent_event", event("a", 2, { type: "user_message", text: "one", queued: true, ...(c.images ? { images: c.images } : {}) }));
      const got = t.store.transcriptStore.transcripts.get("a")!.events.find((e) => e.seq === 2);
      expect(got?.payload.images, c.name).toEqual(c.shown);
      expect(t.store.liveStore.queued.get("a") ?? [], c.name).toEqual([]);
    }
  });

  it("asks no read for a queued message without an id, whose answer could not be kept", async () => {
    const t = setup({ list_session_index_items: () => [item("a")], read_attachments: () => [] });
    await t.store.start();
    const nameless = { sessionId: "a", text: "one", attachmentPaths: ["/up/a.png"] };
    t.emit("queue_changed", { sessionId: "a", queued: [nameless] });
    t.emit("queue_changed", { sessionId: "a", queued: [nameless] });
    await tick();
    expect(t.sent("read_attachments")).toEqual([]);
    expect(t.store.liveStore.queued.get("a")).toEqual([nameless]);
  });

  it("reads a queued message's attachments once while its read is out, and again after a failed read", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const fails: ((e: Error) => void)[] = [];
    const t = setup({
      list_session_index_items: () => [item("a")],
      read_attachments: () =>
        new Promise((resolve, reject) => {
          answers.push(resolve);
          fails.push(reject);
        }),
    });
    await t.store.start();
    const first = { id: "q1", sessionId: "a", text: "one", attachmentPaths: ["/up/a.png"] };
    const second = { id: "q2", sessionId: "a", text: "two", attachmentPaths: [] };
    t.emit("queue_changed", { sessionId: "a", queued: [first] });
    t.emit("queue_changed", { sessionId: "a", queued: [first, second] });
    await tick();
    expect(t.sent("read_attachments")).toHaveLength(1);
    answers[0]([{ path: "/up/a.png", name: "a.png" }]);
    await tick();
    expect(t.store.liveStore.queued.get("a")).toEqual([{ ...first, attachments: [{ path: "/up/a.png", name: "a.png" }] }, second]);
    // A read that failed is tried again on the next change.
    const third = { id: "q3", sessionId: "a", text: "three", attachmentPaths: ["/up/c.png"] };
    t.emit("queue_changed", { sessionId: "a", queued: [third] });
    await tick();
    fails[1](new Error("the upload folder is gone"));
    await tick();
    t.emit("queue_changed", { sessionId: "a", queued: [third] });
    await tick();
    expect(t.sent("read_attachments")).toEqual([{ paths: ["/up/a.png"] }, { paths: ["/up/c.png"] }, { paths: ["/up/c.png"] }]);
  });

  it("keeps a queued message once when queue_changed came before the answer, and takes one back", async () => {
    const queued = { id: "q1", sessionId: "a", text: "later", attachmentPaths: ["/up/a.txt"] };
    const t = setup({
      list_session_index_items: () => [item("a", { status: "in_progress" })],
      send_msg: () => {
        t.emit("queue_changed", { sessionId: "a", queued: [queued] });
        return { queued };
      },
      read_attachments: () => [],
      cancel_queued: () => queued,
    });
    await t.store.start();
    await t.store.send({ ...base, sessionId: "a", prompt: "later", cwd: "/repo" });
    expect(t.store.liveStore.queued.get("a")).toHaveLength(1);
    expect(await t.store.cancelQueued("a")).toEqual({ text: "later", attachmentPaths: ["/up/a.txt"] });
    expect(t.store.liveStore.queued.get("a")).toEqual([]);
    t.table.cancel_queued = () => null;
    expect(await t.store.cancelQueued("a")).toBeNull();
  });

  it("keeps composer overrides per session and drops the model ones when the model changes elsewhere", async () => {
    const t = setup({ list_session_index_items: () => [item("a")] });
    await t.store.start();
    t.store.setOverride("a", { model: "opus", effort: "max", permissionMode: "plan" });
    t.emit("session_model_changed", item("a", { model: "haiku" }));
    expect(t.store.draftStore.overrides.get("a")).toEqual({ permissionMode: "plan" });
    t.emit("bot_permission_changed", item("a", { model: "haiku", permissionMode: "auto" }));
    expect(t.store.draftStore.overrides.get("a")).toEqual({});
    // The item comes with it and is applied.
    expect(t.store.find("a")?.permissionMode).toBe("auto");
  });

  it("moves the composer to the model a notice names, for the selected session only", async () => {
    const t = setup({ list_session_index_items: () => [item("a"), item("b")], get_session_by_id: () => null });
    await t.store.start();
    t.store.select("a");
    t.store.setOverride("a", { effort: "max" });
    const cases: [string, { type: string; [key: string]: unknown }, Record<string, unknown> | undefined][] = [
      ["a", { type: "notice", text: "Switched to haiku", model: "haiku" }, { effort: "max", model: "haiku" }],
      ["a", { type: "notice", text: "no model" }, { effort: "max", model: "haiku" }],
      ["a", { type: "notice", text: "empty", model: "" }, { effort: "max", model: "haiku" }],
      ["b", { type: "notice", text: "not shown", model: "opus" }, undefined],
    ];
    let seq = 1;
    for (const [id, payload, overrides] of cases) {
      t.emit("agent_event", event(id, seq++, payload));
      expect(t.store.draftStore.overrides.get(id)).toEqual(overrides);
    }
  });

  it("turns line breaks into spaces, trims and cuts titles to 60 characters", () => {
    const cases: [string, string][] = [
      ["x".repeat(80), "x".repeat(60)],
      ["  fix\r\nthe\nbug\r  ", "fix the bug"],
      // A character beyond the basic plane counts once and is never split.
      ["x".repeat(59) + "\u{1F600}tail", "x".repeat(59) + "\u{1F600}"],
      ["\u{1F600}".repeat(70), "\u{1F600}".repeat(60)],
    ];
    for (const [prompt, title] of cases) expect(titleFromPrompt(prompt)).toBe(title);
  });
});

describe("transcript merge", () => {
  it("inserts by seq and replaces the provisional user message, keeping its previews", () => {
    const prov = { ...event("a", 3, { type: "user_message", images: ["p1"] }), id: "provisional:1" };
    const merged = mergeEvents(
      [event("a", 1, { type: "x" }), event("a", 2, { type: "x" }), prov],
      [event("a", 5, { type: "assistant_text" }), event("a", 3, { type: "user_message", images: [] }, "real"), event("a", 2, { type: "x", again: true })],
    );
    expect(merged.map((e) => e.id)).toEqual(["e1", "e2", "real", "e5"]);
    expect(merged[2].payload.images).toEqual(["p1"]);
    expect(merged[1].payload.again).toBe(true);
  });
});

describe("list reads against pushed events", () => {
  it("keeps what events changed while a list read was on its way", async () => {
    let release: (v: SessionIndexItem[]) => void = () => {};
    const t = setup({ list_session_index_items: () => [item("a"), item("gone")] });
    await t.store.start();
    t.table.list_session_index_items = () => new Promise((r) => (release = r));
    const reading = t.store.loadLists("local");
    t.emit("session_created", item("made", { title: "Made meanwhile" }));
    t.emit("session_title", { sessionId: "a", title: "Renamed meanwhile", titleLocked: true });
    t.emit("session_deleted", { sessionId: "gone" });
    release([item("a"), item("gone"), item("b")]);
    await reading;
    expect(t.store.visibleItems().map((i) => [i.sessionId, i.title])).toEqual([
      ["made", "Made meanwhile"],
      ["a", "Renamed meanwhile"],
      ["b", "Task b"],
    ]);
  });

  it("keeps a session an event changed before the first list held it, and reads the list again", async () => {
    let release: (v: SessionIndexItem[]) => void = () => {};
    const t = setup({ list_session_index_items: () => new Promise((r) => (release = r)) });
    const starting = t.store.start();
    await tick();
    // The read was answered from before the rename; the rename's event came first.
    t.emit("session_title", { sessionId: "a", title: "Renamed", titleLocked: true });
    t.table.list_session_index_items = () => [item("a", { title: "Renamed" }), item("b")];
    release([item("a", { title: "Old title" }), item("b")]);
    await starting;
    await tick();
    await tick();
    expect(t.store.visibleItems().map((i) => [i.sessionId, i.title])).toEqual([
      ["a", "Renamed"],
      ["b", "Task b"],
    ]);
    expect(t.sent("list_session_index_items")).toHaveLength(2);
  });
});

describe("viewing presence and eviction", () => {
  it("tells each change of the viewed set, every round, and stops asking a machine that does not know the command", async () => {
    let answer: () => unknown = () => null;
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      get_session_by_id: (a) => ({ ...item(String(a.sessionId)), events: [], olderBefore: null, lite: false }),
      set_viewing: () => answer(),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    await t.store.sendViewing(false); // unchanged: nothing new
    await t.store.sendViewing(true); // the 10-second round sends again
    t.store.select("b");
    await tick();
    expect(t.sent("set_viewing")).toEqual([{ sessions: ["a"] }, { sessions: ["a"] }, { sessions: ["b"] }]);
    answer = () => Promise.reject(new Error("unknown command set_viewing"));
    await t.store.sendViewing(true);
    await t.store.sendViewing(true);
    expect(t.sent("set_viewing")).toHaveLength(4);
    t.store.select("a");
    await tick();
    expect(t.sent("set_viewing")).toHaveLength(5);
  });

  it("sends nothing while the window is away or the user idle", async () => {
    const t = setup({ list_session_index_items: () => [item("a")] }, { lastActivity: () => Date.parse("2026-12-19T12:00:00.000Z") - 121_000 });
    await t.store.start();
    await t.store.sendViewing(true);
    t.setFocused(false);
    t.deps.lastActivity = () => Date.parse("2026-12-19T12:00:00.000Z");
    await t.store.sendViewing(true);
    expect(t.sent("set_viewing")).toHaveLength(0);
  });

  it("keeps at most eight transcripts nobody looks at, dropping the least recently viewed", async () => {
    let now = Date.parse("2026-12-19T12:00:00.000Z");
    const ids = Array.from({ length: 11 }, (_, n) => `s${n}`);
    const t = setup(
      {
        list_session_index_items: () => [...ids.map((id) => item(id)), item("run", { status: "in_progress" })],
        get_session_by_id: (a) => ({ ...item(String(a.sessionId)), events: [], olderBefore: null, lite: false }),
      },
      { now: () => now },
    );
    await t.store.start();
    for (const id of [...ids, "run"]) {
      t.store.select(id);
      await tick();
      now += 1000;
    }
    t.store.select(null);
    now += 11 * 60_000;
    t.store.evict();
    // the running one stays; of the rest the eight viewed last
    expect([...t.store.transcriptStore.transcripts.keys()].sort()).toEqual(["run", "s10", "s3", "s4", "s5", "s6", "s7", "s8", "s9"]);
  });
});

describe("drafts", () => {
  it("reads drafts again when they change and deletes one", async () => {
    let drafts = [{ id: "d1", prompt: "one", projectPath: "/repo", created: "x" }];
    const t = setup({ list_drafts: () => drafts, delete_draft: () => null });
    await t.store.start();
    await t.store.loadDrafts();
    expect(t.store.draftStore.drafts.map((d) => d.id)).toEqual(["d1"]);
    drafts = [...drafts, { id: "d2", prompt: "two", projectPath: "/repo", created: "y" }];
    t.emit("drafts_changed", null);
    await tick();
    expect(t.store.draftStore.drafts.map((d) => d.id)).toEqual(["d1", "d2"]);
    await t.store.deleteDraft("d1");
    expect(t.sent("delete_draft")).toEqual([{ id: "d1" }]);
    expect(t.store.draftStore.drafts.map((d) => d.id)).toEqual(["d2"]);
  });
});

describe("streaming", () => {
  it("builds the streamed block from deltas and replaces it with the event that completes it", async () => {
    const t = setup({
      list_session_index_items: () => [item("a")],
      get_session_by_id: () => ({ ...item("a"), events: [], olderBefore: null, lite: false }),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    const block = { messageId: "m1", index: 0 };
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "block_start", block, blockType: { type: "thinking" } }));
    expect(t.store.transcriptStore.working.get("a")).toEqual({ tokens: 0 });
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "block_start", block, blockType: { type: "text" } }));
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "text_delta", block, text: "Hel" }));
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "text_delta", block, text: "lo" }));
    expect(t.store.transcriptStore.stream.get("a")).toMatchObject({ type: "text", text: "Hello" });
    expect(t.store.transcriptStore.transcripts.get("a")!.events).toHaveLength(0);
    t.emit("agent_event", event("a", 3, { type: "assistant_text", block: { messageId: "m1", index: 1 }, text: "other" }));
    expect(t.store.transcriptStore.stream.has("a")).toBe(true);
    t.emit("agent_event", event("a", 4, { type: "assistant_text", block, text: "Hello" }));
    expect(t.store.transcriptStore.stream.has("a")).toBe(false);
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.seq)).toEqual([3, 4]);
  });

  // A page loaded mid-reply never saw the block's start.
  it("picks a streamed reply up from a text delta whose block start it missed", async () => {
    const t = setup({
      list_session_index_items: () => [item("a", { status: "in_progress" })],
      get_session_by_id: () => ({ ...item("a"), events: [], olderBefore: null, lite: false }),
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    const block = { messageId: "m1", index: 2 };
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "text_delta", block, text: "lo the" }));
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "text_delta", block, text: "re" }));
    expect(t.store.transcriptStore.stream.get("a")).toMatchObject({ type: "text", index: 2, messageId: "m1", text: "lo there" });
    t.emit("agent_event", event("a", 5, { type: "assistant_text", block, text: "Hello there" }));
    expect(t.store.transcriptStore.stream.has("a")).toBe(false);
    // a tool input's deltas without their start say nothing to show
    t.emit("agent_event", event("a", 0, { type: "delta", delta: "input_delta", block: { messageId: "m2", index: 0 }, partialJson: '{"a"' }));
    expect(t.store.transcriptStore.stream.has("a")).toBe(false);
  });
});

describe("older pages, titles and the open session", () => {
  const view = (events: AgentEvent[], olderBefore: number | null) => ({ ...item("a"), events, olderBefore, lite: false });

  it("reads older pages in front, skips known events, retries, and drops them at the bottom", async () => {
    let failures = 2;
    const t = setup(
      {
        list_session_index_items: () => [item("a")],
        get_session_by_id: () => view([event("a", 10, { type: "user_message", text: "ten" }, "e10")], 9),
        get_session_page: (a) => {
          if (failures-- > 0) return Promise.reject(new Error("busy"));
          return a.before === 9
            ? { events: [event("a", 5, { type: "user_message" }, "e5"), event("a", 10, { type: "user_message" }, "e10")], olderBefore: 4 }
            : { events: [event("a", 1, { type: "user_message" }, "e1")], olderBefore: null };
        },
      },
      { setTimeout: (fn) => setTimeout(fn, 0) },
    );
    await t.store.start();
    t.store.select("a");
    await tick();
    expect(await t.store.loadOlder("a")).toBe(true);
    expect(t.deps.log).toHaveBeenCalledWith("failed to load older turns: busy");
    expect(t.sent("get_session_page")[0]).toEqual({ sessionId: "a", before: 9, turns: 16 });
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id)).toEqual(["e5", "e10"]);
    expect(await t.store.loadOlder("a")).toBe(true);
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id)).toEqual(["e1", "e5", "e10"]);
    expect(t.store.transcriptStore.transcripts.get("a")!.olderBefore).toBeNull();
    expect(await t.store.loadOlder("a")).toBe(false);
    t.store.dropOlder("a");
    expect(t.store.transcriptStore.transcripts.get("a")!.events.map((e) => e.id)).toEqual(["e10"]);
    expect(t.store.transcriptStore.transcripts.get("a")!.olderBefore).toBe(9);
  });

  it("renames in place and puts the title back when the rename fails", async () => {
    let fail = false;
    const t = setup({
      list_session_index_items: () => [item("a", { title: "Old" })],
      rename_session: () => (fail ? Promise.reject(new Error("nope")) : null),
    });
    await t.store.start();
    await t.store.rename("a", "  New  ");
    expect(t.sent("rename_session")).toEqual([{ sessionId: "a", title: "New" }]);
    expect(t.store.find("a")!.title).toBe("New");
    await t.store.rename("a", "   ");
    await t.store.rename("a", "New");
    expect(t.sent("rename_session")).toHaveLength(1);
    fail = true;
    await t.store.rename("a", "Other");
    expect(t.store.find("a")!.title).toBe("New");
    expect(t.deps.log).toHaveBeenCalledWith("rename failed: nope");
  });

  it("says Session not found. when the open session is deleted elsewhere, not for its own deletion", async () => {
    const t = setup({
      list_session_index_items: () => [item("a"), item("b")],
      get_session_by_id: (a) => view([event(String(a.sessionId), 1, { type: "user_message" })], null),
      delete_session: () => {
        t.emit("session_deleted", "b");
        return null;
      },
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    t.emit("session_deleted", { sessionId: "a" });
    expect(t.store.selectionStore.error).toBe(NOT_FOUND);
    expect(t.store.selectionStore.selected).toBeNull();
    t.store.clearError();
    t.store.select("b");
    await tick();
    await t.store.deleteSession("b");
    expect(t.store.selectionStore.error).toBeNull();
  });

  it("reads calls cut short in full once", async () => {
    const full = event("a", 2, { type: "tool_call_started", callId: "c1", name: "Bash", input: { command: "long" } }, "e2");
    const t = setup({
      list_session_index_items: () => [item("a")],
      get_session_by_id: () => view([event("a", 1, { type: "user_message" }), { ...full, payload: { ...full.payload, input: { _cut: true } } }], null),
      get_session_calls: () => [full],
    });
    await t.store.start();
    t.store.select("a");
    await tick();
    await t.store.loadCalls("a", ["c1"]);
    await t.store.loadCalls("a", ["c1"]);
    expect(t.sent("get_session_calls")).toEqual([{ sessionId: "a", callIds: ["c1"] }]);
    expect(t.store.transcriptStore.transcripts.get("a")!.events[1].payload.input).toEqual({ command: "long" });
  });

  it("logs a failed read of calls, a server too old to know the command included, and keeps the cut calls", async () => {
    for (const failure of ["unknown command get_session_calls", "lost the connection"]) {
      const cut = event("a", 2, { type: "tool_call_started", callId: "c1", name: "Bash", input: { _cut: true } }, "e2");
      const t = setup({
        list_session_index_items: () => [item("a")],
        get_session_by_id: () => view([event("a", 1, { type: "user_message" }), cut], null),
        get_session_calls: () => Promise.reject(new Error(failure)),
      });
      await t.store.start();
      t.store.select("a");
      await tick();
      await t.store.loadCalls("a", ["c1"]);
      expect(t.deps.log).toHaveBeenCalledWith(`could not read calls: ${failure}`);
      expect(t.store.transcriptStore.transcripts.get("a")!.events[1].payload.input).toEqual({ _cut: true });
    }
  });
});

describe("caches of other machines", () => {
  // The save timer runs only when a test says so.
  function timers() {
    const due: (() => void)[] = [];
    return {
      setTimeout: (fn: () => void, ms: number) => (ms === CACHE_SAVE_MS ? due.push(fn) : setTimeout(fn, ms)),
      async run() {
        for (const fn of due.splice(0)) fn();
        await tick();
        await tick();
      },
      pending: () => due.length,
    };
  }

  const boxLists = (over: Record<string, Handler> = {}) => ({
    list_session_index_items: (a: Record<string, unknown>, server?: string) =>
      server === "box" ? (a.archived ? [item("old", { archived: true })] : [item("r"), item("w", { status: "in_progress" })]) : [item("a")],
    list_projects: (_a: Record<string, unknown>, server?: string) => [{ path: server === "box" ? "/srv" : "/repo", name: "p" }],
    server_caches: () => ({}),
    save_server_cache: () => null,
    ...over,
  });

  it("saves each other machine a second after a change, with its live statuses, and only what changed", async () => {
    const clock = timers();
    const t = setup(boxLists(), {
      machines: () => ["box"],
      setTimeout: clock.setTimeout,
      prOpen: (i) => (i.sessionId === "r" ? true : undefined),
      serverBots: (s) => (s === "box" ? [{ id: "bot1" }] : undefined),
    });
    await t.store.start();
    await t.store.loadLists("box");
    expect(t.sent("save_server_cache")).toHaveLength(0);
    await clock.run();
    const saved = t.calls.filter((c) => c.cmd === "save_server_cache");
    expect(saved.map((c) => [c.server, c.args.server])).toEqual([["local", "box"]]);
    const cache = saved[0].args.cache as Record<string, unknown>;
    expect(Object.keys(cache).sort()).toEqual(["archived", "bots", "ghLogin", "projects", "sessions"]);
    expect(cache).toMatchObject({
      sessions: [
        { sessionId: "r", prOpen: true },
        { sessionId: "w", status: "in_progress" },
      ],
      archived: [],
      projects: [{ path: "/srv" }],
      bots: [{ id: "bot1" }],
      ghLogin: null,
    });

    // A change that leaves the cache as it was sends nothing; one that
    // changes it (a task finishing) sends the new one.
    t.emit("session_status", { sessionId: "a", status: "completed" });
    await clock.run();
    expect(t.sent("save_server_cache")).toHaveLength(1);
    t.emit("session_status", { sessionId: "w", status: "idle" }, "box");
    t.emit("session_title", { sessionId: "r", title: "Renamed" }, "box");
    expect(clock.pending()).toBe(1);
    await clock.run();
    const second = t.sent("save_server_cache")[1].cache as { sessions: SessionIndexItem[] };
    expect(second.sessions.map((i) => [i.title, i.status])).toEqual([
      ["Renamed", "idle"],
      ["Task w", "idle"],
    ]);

    // The settled view's list joins the cache, and the active one stays.
    t.store.setView("settled");
    await tick();
    await clock.run();
    const third = t.sent("save_server_cache")[2].cache as { sessions: SessionIndexItem[]; archived: SessionIndexItem[] };
    expect(third.sessions.map((i) => i.sessionId)).toEqual(["r", "w"]);
    expect(third.archived.map((i) => i.sessionId)).toEqual(["old"]);
  });

  it("tries a failed save again with the next change and never saves this machine", async () => {
    let fail = true;
    const clock = timers();
    const t = setup(boxLists({ save_server_cache: () => (fail ? Promise.reject(new Error("no server named box")) : null) }), {
      machines: () => ["box"],
      setTimeout: clock.setTimeout,
    });
    await t.store.start();
    await t.store.loadLists("box");
    await clock.run();
    expect(t.deps.log).toHaveBeenCalledWith(expect.stringContaining("no server named box"));
    fail = false;
    t.emit("session_status", { sessionId: "a", status: "completed" });
    await clock.run();
    expect(t.sent("save_server_cache").map((a) => a.server)).toEqual(["box", "box"]);
  });

  it("sends a newer cache only once the save before it has answered", async () => {
    const answers: (() => void)[] = [];
    const clock = timers();
    const t = setup(boxLists({ save_server_cache: () => new Promise<null>((r) => answers.push(() => r(null))) }), {
      machines: () => ["box"],
      setTimeout: clock.setTimeout,
    });
    await t.store.start();
    await t.store.loadLists("box");
    await clock.run();
    expect(t.sent("save_server_cache")).toHaveLength(1);
    t.emit("session_title", { sessionId: "r", title: "Second" }, "box");
    await clock.run();
    expect(t.sent("save_server_cache")).toHaveLength(1);
    answers[0]();
    await tick();
    await tick();
    const saved = t.sent("save_server_cache");
    expect(saved).toHaveLength(2);
    expect((saved[1].cache as { sessions: SessionIndexItem[] }).sessions[0].title).toBe("Second");
  });

  it("lists an unreachable machine from its cache in both views, without writing it back", async () => {
    const cached = {
      sessions: [item("c", { cwd: "/srv/app", projectPath: "/srv/app" })],
      archived: [item("d", { archived: true })],
      projects: [{ path: "/srv/app", name: "app" }],
      bots: [{ id: "bot1", path: "/srv/bots/bot1" }],
      ghLogin: null,
    };
    const clock = timers();
    const seedBots = vi.fn();
    const t = setup(
      boxLists({
        server_caches: () => ({ box: cached, local: { sessions: [item("nope")] } }),
        list_session_index_items: (_a, server) => (server === "box" ? Promise.reject(new Error("box is not connected")) : [item("a")]),
        list_projects: (_a, server) => (server === "box" ? Promise.reject(new Error("box is not connected")) : []),
      }),
      { machines: () => ["box"], reachable: (s) => s !== "box", setTimeout: clock.setTimeout, seedBots },
    );
    await t.store.start();
    await t.store.loadLists("box");
    expect(
      t.store
        .visibleItems()
        .map((i) => i.sessionId)
        .sort(),
    ).toEqual(["a", "c"]);
    expect(t.store.serverOf("c")).toBe("box");
    expect(t.store.find("c")?.projectPath).toBe("nolm://box/srv/app");
    expect(t.store.listStore.projects.get("box")).toEqual([{ path: "nolm://box/srv/app", name: "app" }]);
    expect(seedBots).toHaveBeenCalledWith("box", [{ id: "bot1", path: "nolm://box/srv/bots/bot1" }]);
    t.store.setView("settled");
    await tick();
    expect(t.store.visibleItems().map((i) => i.sessionId)).toContain("d");
    await clock.run();
    expect(t.sent("save_server_cache")).toHaveLength(0);
  });

  // The machine's own answer may come before or after the saved one.
  it.each(["list first", "cache first"])("keeps the machine's own list over its cache (%s), and the cached settled list", async (order) => {
    let release: (v: unknown) => void = () => {};
    const clock = timers();
    const t = setup(
      boxLists({
        server_caches: () => new Promise((r) => (release = r)),
        list_session_index_items: (a, server) => (server === "box" ? (a.archived ? [] : [item("fresh")]) : []),
      }),
      { machines: () => ["box"], setTimeout: clock.setTimeout },
    );
    const started = t.store.start();
    await tick();
    const cache = { box: { sessions: [item("stale")], archived: [item("d", { archived: true })], projects: [], bots: [] } };
    if (order === "list first") {
      await t.store.loadLists("box");
      await clock.run();
      // Nothing is saved before the saved lists were read.
      expect(t.sent("save_server_cache")).toHaveLength(0);
      release(cache);
    } else {
      release(cache);
      await tick();
      await t.store.loadLists("box");
    }
    await started;
    expect(t.store.visibleItems().map((i) => i.sessionId)).toEqual(["fresh"]);
    await clock.run();
    const saved = t.sent("save_server_cache");
    expect(saved).toHaveLength(1);
    expect(saved[0].cache).toMatchObject({ sessions: [{ sessionId: "fresh" }], archived: [{ sessionId: "d" }] });
  });
});
