import { afterEach, describe, expect, it } from "vitest";
import { createBridge, type Shell } from "./bridge";
import { clearRegistry, recordSessionServer, serverOfSession } from "./registry";
import { ServeLink, type LinkState, type SocketLike } from "./serve_link";

afterEach(clearRegistry);

// A desktop shell that records its invocations and answers from a table.
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const invoked: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const shell: Shell = {
    invoke: async (cmd, args) => {
      invoked.push({ cmd, args });
      const answer = answers[cmd];
      return answer ? answer(args) : null;
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { shell, invoked, emit };
}

describe("call routing in the desktop window", () => {
  it.each([
    // command, args, explicit server, expected shell command, expected server
    ["list_session_index_items", {}, undefined, "server_invoke", "local"],
    ["pick_paths", {}, undefined, "pick_paths", undefined],
    ["list_dir", { path: "nolm://box/srv" }, undefined, "server_invoke", "box"],
    ["list_dir", { path: "/srv" }, "box", "server_invoke", "box"],
  ])("%s %j on %s goes through %s", async (cmd, args, server, shellCmd, target) => {
    const { shell, invoked } = fakeShell();
    await createBridge({ shell }).call(cmd, args, server);
    expect(invoked[0].cmd).toBe(shellCmd);
    if (target) expect(invoked[0].args).toMatchObject({ server: target, cmd });
  });

  it("sends bare paths and records the session of a call that named a server", async () => {
    const { shell, invoked } = fakeShell();
    await createBridge({ shell }).call("read_doc", { sessionId: "s9", path: "nolm://box/a.md", paths: ["nolm://box/b", 3] });
    expect(invoked[0].args).toEqual({
      server: "box",
      cmd: "read_doc",
      args: { sessionId: "s9", path: "/a.md", paths: ["/b", 3] },
    });
    expect(serverOfSession("s9")).toBe("box");
  });

  it("follows a session to its server, but not for always-local commands", async () => {
    const { shell, invoked } = fakeShell();
    const bridge = createBridge({ shell });
    recordSessionServer("s1", "box");
    await bridge.call("get_session_by_id", { sessionId: "s1" });
    await bridge.call("browser_open", { sessionId: "s1" });
    await bridge.call("notify_session", { sessionId: "s1" });
    expect(invoked.map((i) => [i.cmd, i.args.server])).toEqual([
      ["server_invoke", "box"],
      ["browser_open", undefined],
      ["notify_session", undefined],
    ]);
  });

  it("rejects a call that names two servers and sends nothing", async () => {
    const { shell, invoked } = fakeShell();
    await expect(createBridge({ shell }).call("x", { a: "nolm://a/p", b: ["nolm://b/q"] })).rejects.toThrow("one call names two servers (a, b)");
    expect(invoked).toEqual([]);
  });

  it("qualifies the answers of result-qualified commands with the answering server", async () => {
    const { shell } = fakeShell({
      server_invoke: () => [{ sessionId: "r1", cwd: "/w" }],
    });
    const bridge = createBridge({ shell });
    expect(await bridge.call("list_session_index_items", {}, "box")).toEqual([{ sessionId: "r1", cwd: "nolm://box/w" }]);
    expect(serverOfSession("r1")).toBe("box");
    expect(await bridge.call("list_dir", {}, "box")).toEqual([{ sessionId: "r1", cwd: "/w" }]);
  });

  it("cancels with a ticket: server_cancel is sent and the call rejects with cancelled", async () => {
    const invoked: { cmd: string; args: Record<string, unknown> }[] = [];
    const shell: Shell = {
      invoke: (cmd, args) => {
        invoked.push({ cmd, args });
        return cmd === "server_invoke" ? new Promise(() => {}) : Promise.resolve(null);
      },
      listen: async () => () => {},
    };
    const bridge = createBridge({ shell });
    const abort = new AbortController();
    const first = bridge.call("slow", {}, undefined, abort.signal);
    const second = bridge.call("slow", {}, undefined, new AbortController().signal);
    abort.abort();
    await expect(first).rejects.toThrow("cancelled");
    expect(invoked.map((i) => [i.cmd, i.args.ticket])).toEqual([
      ["server_invoke", "t1"],
      ["server_invoke", "t2"],
      ["server_cancel", "t1"],
    ]);
    void second;
    const gone = new AbortController();
    gone.abort();
    await expect(bridge.call("x", {}, undefined, gone.signal)).rejects.toThrow("cancelled");
    expect(invoked).toHaveLength(3);
  });
});

describe("events in the desktop window", () => {
  it("delivers local events directly and remote ones unwrapped, qualified and recorded", async () => {
    const { shell, emit } = fakeShell();
    const bridge = createBridge({ shell });
    const seen: unknown[] = [];
    const stop = await bridge.listen("session_changed", (e) => seen.push([e.server, e.payload]));
    emit("session_changed", { sessionId: "l1", cwd: "/x" });
    emit("server_event", { event: "session_changed", server: "box", payload: { sessionId: "r2", cwd: "/y" } });
    emit("server_event", { event: "other", server: "box", payload: { sessionId: "r3" } });
    expect(seen).toEqual([
      ["local", { sessionId: "l1", cwd: "/x" }],
      ["box", { sessionId: "r2", cwd: "nolm://box/y" }],
    ]);
    expect(serverOfSession("r2")).toBe("box");
    expect(serverOfSession("r3")).toBe("box");
    // A later call naming only the session goes to its server.
    const { shell: s2, invoked } = fakeShell();
    await createBridge({ shell: s2 }).call("interrupt", { sessionId: "r3" });
    expect(invoked[0]).toMatchObject({ cmd: "server_invoke", args: { server: "box", cmd: "interrupt" } });
    stop();
    emit("session_changed", { sessionId: "l1" });
    expect(seen).toHaveLength(2);
  });

  it("qualifies a remote doc_changed path", async () => {
    const { shell, emit } = fakeShell();
    const bridge = createBridge({ shell });
    const seen: unknown[] = [];
    await bridge.listen("doc_changed", (e) => seen.push(e.payload));
    emit("server_event", { event: "doc_changed", server: "box", payload: "/d.md" });
    expect(seen).toEqual(["nolm://box/d.md"]);
  });
});

// A WebSocket stand-in whose server side the test plays.
class FakeSocket implements SocketLike {
  sent: unknown[] = [];
  closed = false;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({});
  }
  answer(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

function browserBridge() {
  const sockets: FakeSocket[] = [];
  const timers: { run: () => void; ms: number }[] = [];
  const bridge = createBridge({
    browser: {
      address: "ws://127.0.0.1:9",
      token: "tok",
      open: () => {
        const socket = new FakeSocket();
        sockets.push(socket);
        queueMicrotask(() => socket.onopen?.({}));
        return socket;
      },
      setTimer: (run, ms) => timers.push({ run, ms }),
    },
  });
  return { bridge, sockets, timers };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("browser mode", () => {
  it("sends the first frame, then calls by id over one socket, with events from local", async () => {
    const { bridge, sockets } = browserBridge();
    const events: unknown[] = [];
    await bridge.listen("session_created", (e) => events.push([e.server, e.payload]));
    const first = bridge.call("list_projects");
    const second = bridge.call("pick_paths", { a: 1 });
    await tick();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].sent).toEqual([{ v: 1, token: "tok" }]);
    sockets[0].answer({ v: 1, app: true });
    await tick();
    expect(sockets[0].sent.slice(1)).toEqual([
      { id: 1, cmd: "list_projects", args: {} },
      { id: 2, cmd: "pick_paths", args: { a: 1 } },
    ]);
    sockets[0].answer({ id: 2, err: "unknown command pick_paths" });
    sockets[0].answer({ id: 1, ok: [{ path: "/p" }] });
    sockets[0].answer({ event: "session_created", payload: { sessionId: "x", cwd: "/c" } });
    expect(await first).toEqual([{ path: "/p" }]);
    await expect(second).rejects.toThrow("unknown command pick_paths");
    expect(events).toEqual([["local", { sessionId: "x", cwd: "/c" }]]);
  });

  it("rejects calls with the refusal of the first frame", async () => {
    const { bridge, sockets } = browserBridge();
    const pending = bridge.call("x");
    await tick();
    sockets[0].answer({ err: "wrong token" });
    await expect(pending).rejects.toThrow("nolm-serve refused: wrong token");
  });

  it("says by a flag, not by its words, whether the server turned the page away", async () => {
    const cases: [string, (socket: FakeSocket) => void, LinkState][] = [
      ["refused", (s) => s.answer({ err: "wrong token" }), { kind: "closed", error: "nolm-serve refused: wrong token", refused: true }],
      ["gone", (s) => s.close(), { kind: "closed", error: "could not reach nolm-serve at ws://127.0.0.1:9" }],
    ];
    for (const [, end, want] of cases) {
      const states: LinkState[] = [];
      const sockets: FakeSocket[] = [];
      const link = new ServeLink({
        address: "ws://127.0.0.1:9",
        token: "tok",
        open: () => {
          const socket = new FakeSocket();
          sockets.push(socket);
          return socket;
        },
        setTimer: () => {},
        hasSubscribers: () => false,
        onEvent: () => {},
        onState: (state) => states.push(state),
      });
      const ready = link.connect();
      end(sockets[0]);
      await ready.catch(() => {});
      await tick();
      expect(states.at(-1)).toEqual(want);
    }
  });

  it("fails with could not reach when the socket closes before it was accepted", async () => {
    const { bridge, sockets } = browserBridge();
    const pending = bridge.call("x");
    await tick();
    sockets[0].close();
    await expect(pending).rejects.toThrow("could not reach nolm-serve at ws://127.0.0.1:9");
  });

  it("rejects pending calls at a close and reconnects after 1000 ms only while something listens", async () => {
    const { bridge, sockets, timers } = browserBridge();
    const a = bridge.call("a");
    const b = bridge.call("b");
    await tick();
    sockets[0].answer({ v: 1 });
    await tick();
    sockets[0].close();
    await expect(a).rejects.toThrow("connection to nolm-serve closed");
    await expect(b).rejects.toThrow("connection to nolm-serve closed");
    expect(timers).toEqual([]);

    const stop = await bridge.listen("live_state", () => {});
    await tick();
    expect(sockets).toHaveLength(2);
    sockets[1].answer({ v: 1 });
    sockets[1].close();
    expect(timers.map((t) => t.ms)).toEqual([1000]);
    timers[0].run();
    await tick();
    expect(sockets).toHaveLength(3);
    stop();
    sockets[2].close();
    expect(timers).toHaveLength(1);
  });

  it("aborting a call sends cancel with its id and rejects with cancelled", async () => {
    const { bridge, sockets } = browserBridge();
    const abort = new AbortController();
    const pending = bridge.call("slow", {}, undefined, abort.signal);
    await tick();
    sockets[0].answer({ v: 1 });
    await tick();
    abort.abort();
    await expect(pending).rejects.toThrow("cancelled");
    expect(sockets[0].sent.at(-1)).toEqual({ cancel: 1 });
    sockets[0].answer({ id: 1, ok: 5 });
  });
});

describe("the bridge tables", () => {
  it("hold the 92 desktop-only and the 22 result-qualified commands", async () => {
    const { DESKTOP_ONLY, RESULT_QUALIFIED, isAlwaysLocal } = await import("./tables");
    expect(DESKTOP_ONLY.size).toBe(92);
    expect(RESULT_QUALIFIED.size).toBe(22);
    expect(isAlwaysLocal("browser_anything")).toBe(true);
    expect(isAlwaysLocal("set_app_selection")).toBe(true);
    expect(isAlwaysLocal("send_msg")).toBe(false);
  });
});
