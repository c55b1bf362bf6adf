import { describe, expect, it, vi } from "vitest";
import type { Bridge, BridgeEvent, SessionIndexItem } from "../store/types";
import { BotStore } from "./botStore";
import { botChats, botOfSession, botShown, findBot, greetingOf, mergeBots, previewText, reorderPlaces, sortBots, type Bot } from "./bots";
import { editArgs } from "./BotEditor";

const bot = (id: string, over: Partial<Bot> = {}): Bot => ({ id, name: id, path: `/bots/${id}`, ...over });

const item = (sessionId: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem => ({
  sessionId,
  harness: "claude_code",
  title: sessionId,
  status: "idle",
  cwd: "/work",
  projectPath: "/work",
  created: "2026-01-01T00:00:00.000Z",
  modified: "2026-01-01T00:00:00.000Z",
  archived: false,
  pinned: false,
  ...over,
});

describe("bot lists", () => {
  it("sorts by order, bots without one last, ties in their order", () => {
    const list = [bot("a"), bot("b", { order: 2 }), bot("c", { order: 0 }), bot("d"), bot("e", { order: 2 })];
    expect(sortBots(list).map((b) => b.id)).toEqual(["c", "b", "e", "a", "d"]);
  });

  it("merges this machine and the servers that are on", () => {
    const lists = new Map([
      ["local", [bot("a", { order: 1 })]],
      ["box", [bot("b", { order: 0, path: "nolm://box/bots/b" })]],
      ["off", [bot("c", { order: 0, path: "nolm://off/bots/c" })]],
    ]);
    expect(mergeBots(lists, ["box"]).map((b) => b.id)).toEqual(["b", "a"]);
  });

  it("finds by id, else by a unique name whatever its case", () => {
    const list = [bot("b1", { name: "Remy" }), bot("b2", { name: "Ada" }), bot("b3", { name: "ada" })];
    expect(findBot(list, "b2")?.id).toBe("b2");
    expect(findBot(list, "remy")?.id).toBe("b1");
    expect(findBot(list, "ADA")).toBeUndefined();
    // The whole name, nothing trimmed.
    expect(findBot(list, " remy ")).toBeUndefined();
  });

  it.each([
    ["its chat selected", "c1", null, true],
    ["another session selected in its folder's composer", "other", "/bots/remy", false],
    ["its home, nothing selected", null, "/bots/remy/", true],
    ["another bot's home", null, "/bots/ada", false],
    ["the new-task page", null, null, false],
  ] as const)("tells whether the bot is shown: %s", (_name, selected, project, shown) => {
    const remy = bot("remy");
    const items = [item("c1", { cwd: "/bots/remy" }), item("other", { cwd: "/work" })];
    expect(botShown(remy, selected, items, project)).toBe(shown);
  });

  it("greets with the greeting list, else the welcome text", () => {
    expect(greetingOf(bot("a", { greeting: ["Hi", "There"], welcome: "W" }))).toEqual(["Hi", "There"]);
    expect(greetingOf(bot("a", { welcome: "W" }))).toEqual(["W"]);
    expect(greetingOf(bot("a"))).toEqual([]);
  });

  it.each([
    ["## Done\n> quoted", "Done quoted"],
    ["Run `make` **now**", "Run make now"],
    ["See [the docs](https://x.test/a) and ![pic](a.png)", "See the docs and pic"],
    ["before\n```sh\nrm -rf /\n```\nafter", "before after"],
    ["  lots   of\n\n space  ", "lots of space"],
  ])("previews %j as %j", (reply, shown) => {
    expect(previewText(reply)).toBe(shown);
  });
});

describe("chats and owners", () => {
  const bots = [bot("remy")];
  it("lists a bot's chats oldest first, without settled chats, routine runs or other folders", () => {
    const items = [
      item("new", { cwd: "/bots/remy/", created: "2026-01-03T00:00:00.000Z" }),
      item("old", { cwd: "/bots/remy", created: "2026-01-01T00:00:00.000Z" }),
      item("settled", { cwd: "/bots/remy", archived: true }),
      item("routine", { cwd: "/bots/remy", routineRun: "r1" }),
      item("inside", { cwd: "/bots/remy/sub" }),
    ];
    expect(botChats(items, bots[0]).map((i) => i.sessionId)).toEqual(["old", "new"]);
  });

  it("walks parents, else adopters, at most eight steps", () => {
    const chain = [item("c0", { cwd: "/bots/remy" })];
    for (let n = 1; n <= 9; n++) chain.push(item(`c${n}`, n % 2 ? { parentSessionId: `c${n - 1}` } : { adoptedBy: `c${n - 1}` }));
    expect(botOfSession(bots, chain, "c8")?.id).toBe("remy");
    expect(botOfSession(bots, chain, "c9")).toBeUndefined();
    expect(botOfSession(bots, [item("x")], "x")).toBeUndefined();
  });
});

describe("reordering", () => {
  it("numbers the moved list from 0 and sends only changed positions, per machine", () => {
    const list = [
      bot("a", { order: 0 }),
      bot("x", { order: 1, path: "nolm://box/bots/x" }),
      bot("y", { order: 2, path: "nolm://box/bots/y" }),
      bot("b", { order: 3 }),
    ];
    const { bots, places } = reorderPlaces(list, "b", 2);
    expect(bots.map((b) => b.id)).toEqual(["a", "x", "b", "y"]);
    expect(Object.fromEntries(places)).toEqual({ local: { b: 2 }, box: { y: 3 } });
  });

  it("gives bots without an order their positions", () => {
    const { places } = reorderPlaces([bot("a"), bot("b")], "b", 0);
    expect(places.get("local")).toEqual({ b: 0, a: 1 });
  });
});

// A bridge whose answers the test sets per command and machine.
function fakeBridge() {
  const calls: { cmd: string; args: Record<string, unknown>; server?: string }[] = [];
  const handlers = new Map<string, ((e: BridgeEvent) => void)[]>();
  const answers = new Map<string, (args: Record<string, unknown>, server: string) => unknown>();
  const bridge: Bridge = {
    call: async <T>(cmd: string, args: Record<string, unknown> = {}, opts?: { server?: string }) => {
      calls.push({ cmd, args, server: opts?.server });
      const answer = answers.get(cmd);
      if (!answer) throw new Error(`unknown command ${cmd}`);
      return (await answer(args, opts?.server ?? "local")) as T;
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => {};
    },
  };
  const emit = (event: string, server: string) => {
    for (const h of handlers.get(event) ?? []) h({ event, id: 0, payload: null, server });
  };
  return { bridge, calls, answers, emit };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("bot store", () => {
  it("loads each machine, reloads on its events and keeps a server's list when it fails", async () => {
    const fake = fakeBridge();
    let boxFails = false;
    fake.answers.set("list_bots", (_a, server) => {
      if (server === "box" && boxFails) throw new Error("network down");
      return server === "box" ? [bot("x", { order: 0, path: "nolm://box/bots/x" })] : [bot("a", { order: 1 })];
    });
    const store = new BotStore({ bridge: fake.bridge, servers: () => ["box"], log: () => {} });
    store.ensure();
    await settle();
    expect(store.bots().map((b) => b.id)).toEqual(["x", "a"]);
    const before = store.bots();
    fake.emit("bots_changed", "local");
    await settle();
    expect(store.bots()).toBe(before); // same content, same list
    boxFails = true;
    fake.emit("account_changed", "box");
    await settle();
    expect(store.bots().map((b) => b.id)).toEqual(["x", "a"]);
  });

  it("holds no bots for this machine or an older server after a failure", async () => {
    const fake = fakeBridge();
    fake.answers.set("list_bots", (_a, server) => {
      if (server === "box") throw new Error("unknown command list_bots");
      throw new Error("bots are not available in this build yet.");
    });
    const log = vi.fn();
    const store = new BotStore({ bridge: fake.bridge, servers: () => ["box"], log });
    store.seedBots("box", [bot("cached", { path: "nolm://box/bots/cached" })]);
    store.ensure();
    await settle();
    expect(store.bots()).toEqual([]);
    expect(store.hasLoaded()).toBe(true);
    expect(log).toHaveBeenCalledTimes(1);
  });

  it("moves a bot locally at once and reloads a machine whose reorder failed", async () => {
    const fake = fakeBridge();
    const remote = [bot("x", { order: 1, path: "nolm://box/bots/x" })];
    fake.answers.set("list_bots", (_a, server) => (server === "box" ? remote : [bot("a", { order: 0 }), bot("b", { order: 2 })]));
    fake.answers.set("set_bot_order", (_a, server) => {
      if (server === "box") throw new Error("refused");
      return null;
    });
    const store = new BotStore({ bridge: fake.bridge, servers: () => ["box"], log: () => {} });
    store.ensure();
    await settle();
    const moving = store.moveBot(store.bots()[2], 0);
    expect(store.bots().map((b) => b.id)).toEqual(["b", "a", "x"]);
    await moving;
    const orders = fake.calls.filter((c) => c.cmd === "set_bot_order").map((c) => [c.server, c.args.places]);
    expect(orders).toEqual([
      ["local", { b: 0, a: 1 }],
      ["box", { x: 2 }],
    ]);
    // the refused machine was read again: x is back at its own order
    expect(store.bots().map((b) => `${b.id}${b.order}`)).toEqual(["b0", "a1", "x1"]);
  });

  it("asks each chat's machine for previews; a failure counts as none", async () => {
    const fake = fakeBridge();
    fake.answers.set("bot_previews", (a, server) => {
      if (server === "box") throw new Error("gone");
      return Object.fromEntries((a.sessionIds as string[]).map((id) => [id, { text: `hi ${id}`, replies: 2 }]));
    });
    const store = new BotStore({ bridge: fake.bridge, servers: () => [], log: () => {} });
    const got = await store.previews([
      { sessionId: "s1", server: "local" },
      { sessionId: "s2", server: "box" },
    ]);
    expect([...got]).toEqual([["s1", { text: "hi s1", replies: 2 }]]);
  });
});

describe("editing a bot", () => {
  const remy = bot("remy", { name: "Remy" });
  const avatar = { shape: "sun" as const, hue: 25 };
  it.each([
    ["an unchanged mode", "claude_code", "auto", "auto", undefined],
    ["a changed mode", "claude_code", "auto", "plan", "plan"],
    ["a mode the agent maps to the one it started from", "codex", "plan", "manual", undefined],
    ["a mode the agent maps to another", "codex", "auto", "plan", "manual"],
    ["an agent without modes", "pi", "auto", "plan", undefined],
  ])("sends permissionMode only for %s", (_what, harness, started, chosen, sent) => {
    const args = editArgs(remy, "  Remy B ", avatar, harness, started, chosen);
    expect(args).toMatchObject({ id: "remy", name: "Remy B", avatar });
    expect(args.permissionMode).toBe(sent);
  });
});
