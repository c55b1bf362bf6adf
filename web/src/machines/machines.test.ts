import { describe, expect, it, vi } from "vitest";
import { createStore } from "../prefs/store";
import type { ServerRecord } from "../bridge/servers";
import type { AgentEvent, SessionIndexItem, Transcript } from "../store/types";
import { githubSlug, startOnCloud } from "./cloud";
import { heldFor, holdMessage, restoreHeldMessages } from "./held";
import { machineNotices } from "./notices";
import { CloudMirror, SandboxKeepAlive } from "./upkeep";

describe("held messages", () => {
  let n = 0;
  const uuid = () => `h${++n}`;

  it("removes exactly the held record on release", () => {
    const store = createStore<unknown[]>([]);
    const a = holdMessage(store, "s1", "first", uuid);
    holdMessage(store, "s1", "second", uuid);
    holdMessage(store, null, "new task", uuid);
    expect(heldFor(store.get(), "s1").map((h) => h.message)).toEqual(["first", "second"]);
    a();
    a();
    expect(heldFor(store.get(), "s1").map((h) => h.message)).toEqual(["second"]);
    expect(heldFor(store.get(), null).map((h) => h.message)).toEqual(["new task"]);
  });

  it("puts each back into its composer once, after a blank line, and empties the list in the same step", () => {
    const store = createStore<unknown[]>([
      { id: "1", key: "s1", message: "go on" },
      { id: "2", key: "s1", message: "and this" },
      { id: "3", key: null, message: "start" },
      "junk",
    ]);
    const texts = new Map<string | null, string>([["s1", "draft"]]);
    const writes: [string | null, string, number][] = [];
    const composers = {
      text: (k: string | null) => texts.get(k) ?? "",
      setText: (k: string | null, t: string) => {
        // When a composer's text is written, the list is already empty.
        writes.push([k, t, store.get().length]);
        texts.set(k, t);
      },
    };
    restoreHeldMessages(store, composers);
    expect(texts.get("s1")).toBe("draft\n\ngo on\n\nand this");
    expect(texts.get(null)).toBe("start");
    expect(writes.every(([, , left]) => left === 0)).toBe(true);
    // A second restart finds nothing to add.
    restoreHeldMessages(store, composers);
    expect(texts.get("s1")).toBe("draft\n\ngo on\n\nand this");
    expect(store.get()).toEqual([]);
  });
});

describe("GitHub slug", () => {
  it.each([
    // the identity a project's remote is listed as: the two segments as they are
    ["github.com/acme/app", "acme/app"],
    ["github.com/acme/app.git", "acme/app.git"],
    // only the host name and two segments, nothing before or after them
    ["github.com/acme/app/", null],
    ["git@github.com:acme/app.git", null],
    ["ssh://git@github.com/acme/app", null],
    ["https://github.com/acme/app", null],
    ["github.com//app", null],
    ["github.com/acme/app/extra", null],
    ["github.com/acme", null],
    ["gitlab.com/acme/app", null],
    ["GitHub.com/acme/app", null],
    ["acme/app", null],
    ["https://github.com/acme/app/tree", null],
    ["https://github.com/acme", null],
    ["https://gitlab.com/acme/app", null],
    ["https://github.com.evil/acme/app", null],
    ["", null],
    [null, null],
  ])("%s", (remote, slug) => expect(githubSlug(remote)).toBe(slug));
});

describe("starting on a cloud machine", () => {
  const fake = (answers: Record<string, (args: Record<string, unknown>, server?: string) => unknown>) => {
    const calls: [string, Record<string, unknown>, string | undefined][] = [];
    const call = async <T>(cmd: string, args: Record<string, unknown> = {}, server?: string): Promise<T> => {
      calls.push([cmd, args, server]);
      const a = answers[cmd];
      if (!a) throw new Error(`unexpected ${cmd}`);
      return (await a(args, server)) as T;
    };
    return { call, calls };
  };

  it("fails at once without a slug", async () => {
    const { call, calls } = fake({});
    await expect(startOnCloud(call, "github.com/acme/app/extra", () => {})).rejects.toThrow("Cloud runs projects with a GitHub remote.");
    expect(calls).toEqual([]);
  });

  it("starts, clones and picks the project by remote, else by name", async () => {
    const steps: unknown[] = [];
    const { call, calls } = fake({
      start_cloud_machine: () => "cloud-1",
      clone_github_repo: () => [{ path: "/home/u/other" }, { path: "/home/u/work/app" }],
    });
    const started = await startOnCloud(call, "github.com/acme/app", (s) => steps.push(s));
    expect(steps).toEqual(["starting", "cloning"]);
    expect(started.server).toBe("cloud-1");
    expect(started.path).toBe("/home/u/work/app");
    expect(calls[1]).toEqual(["clone_github_repo", { slug: "acme/app" }, "cloud-1"]);
  });

  it("drops the machine when the clone lists no matching project", async () => {
    const { call, calls } = fake({
      start_cloud_machine: () => "cloud-2",
      clone_github_repo: () => [{ path: "/w/apps" }],
      drop_cloud_machine: () => {
        throw new Error("ignored");
      },
    });
    await expect(startOnCloud(call, "github.com/acme/app", () => {})).rejects.toThrow(
      "Couldn't clone acme/app onto its cloud machine: the machine didn't list it afterwards",
    );
    expect(calls.map((c) => c[0])).toEqual(["start_cloud_machine", "clone_github_repo", "drop_cloud_machine"]);
    expect(calls[2][1]).toEqual({ id: "cloud-2" });
  });

  it("names a failed start", async () => {
    const { call } = fake({
      start_cloud_machine: () => {
        throw new Error("no key");
      },
    });
    await expect(startOnCloud(call, "github.com/acme/app", () => {})).rejects.toThrow("Couldn't start a cloud machine: no key");
  });
});

const ev = (id: string, type = "assistant_message"): AgentEvent => ({ id, sessionId: "c1", harness: "claude", seq: 0, payload: { type } });
const item = { sessionId: "c1", title: "Cloud task" } as SessionIndexItem;

describe("cloud transcript mirror", () => {
  it("uses the loaded transcript when complete, drops asks, and skips an unchanged one", async () => {
    const saved: unknown[] = [];
    const call = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "cloud_transcript") return null;
      if (cmd === "save_cloud_transcript") saved.push(args.snapshot);
      return null;
    }) as never;
    const mirror = new CloudMirror(call);
    const t: Transcript = {
      sessionId: "c1",
      events: [ev("a"), ev("p", "permission_requested"), ev("q", "questions_asked"), ev("d", "permission_decided"), ev("b")],
      olderBefore: null,
      lite: false,
      item,
    };
    await mirror.offer("cloud-1", t);
    await mirror.offer("cloud-1", t);
    expect(saved).toHaveLength(1);
    expect((saved[0] as { events: AgentEvent[] }).events.map((e) => e.id)).toEqual(["a", "b"]);
  });

  it("puts a complete saved mirror's earlier events in front, else fetches older pages", async () => {
    const saved: { events: AgentEvent[] }[] = [];
    const pages: unknown[] = [];
    let mirror: unknown = { events: [ev("1"), ev("2"), ev("3")], olderBefore: null };
    const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "cloud_transcript") return mirror;
      if (cmd === "save_cloud_transcript") saved.push(args.snapshot as { events: AgentEvent[] });
      if (cmd === "get_session_page") {
        pages.push(args);
        return args.before === 10 ? { events: [ev("y")], olderBefore: 5 } : { events: [ev("x")], olderBefore: null };
      }
      return null;
    }) as never;
    const m = new CloudMirror(call);
    await m.offer("cloud-1", { sessionId: "c1", events: [ev("3"), ev("4")], olderBefore: 10, lite: true, item });
    expect(saved[0].events.map((e) => e.id)).toEqual(["1", "2", "3", "4"]);
    expect(pages).toEqual([]);
    // A saved mirror without the first loaded event: the pages fill it in.
    mirror = { events: [ev("1")], olderBefore: null };
    await m.offer("cloud-1", { sessionId: "c1", events: [ev("z")], olderBefore: 10, lite: true, item });
    expect(saved[1].events.map((e) => e.id)).toEqual(["x", "y", "z"]);
    expect(pages).toEqual([
      { sessionId: "c1", before: 10, turns: 64 },
      { sessionId: "c1", before: 5, turns: 64 },
    ]);
  });

  it("tries again after a failure, and runs one session's mirrors in order", async () => {
    const order: string[] = [];
    let fail = true;
    const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "save_cloud_transcript") {
        const ids = (args.snapshot as { events: AgentEvent[] }).events.map((e) => e.id).join("");
        order.push(ids);
        if (fail) {
          fail = false;
          throw new Error("disk full");
        }
      }
      return null;
    }) as never;
    const m = new CloudMirror(call);
    const t: Transcript = { sessionId: "c1", events: [ev("a")], olderBefore: null, lite: false, item };
    const t2: Transcript = { ...t, events: [ev("a"), ev("b")] };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const first = m.offer("cloud-1", t);
    const second = m.offer("cloud-1", t2);
    await Promise.all([first, second]);
    await m.offer("cloud-1", t);
    warn.mockRestore();
    expect(order).toEqual(["a", "ab", "a"]);
  });
});

describe("sandbox keep-alive", () => {
  it("extends once per stop time, again for a later one, never after a failure", async () => {
    const calls: unknown[] = [];
    let failNext = false;
    const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (failNext) {
        failNext = false;
        throw new Error("gone");
      }
      return null;
    }) as never;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const keep = new SandboxKeepAlive(call);
    const boat = (stopsAt: string, warning = true): ServerRecord => ({ id: "b1", boat: { phase: "running", warning, stopsAt } });
    const busy = (id: string) => id === "b1";
    keep.check([boat("T1", false)], busy);
    keep.check([boat("T1")], () => false);
    expect(calls).toEqual([]);
    keep.check([boat("T1")], busy);
    keep.check([boat("T1")], busy);
    expect(calls).toEqual([["extend_boat", { id: "b1", minutes: 30 }]]);
    failNext = true;
    keep.check([boat("T2")], busy);
    await Promise.resolve();
    keep.check([boat("T2")], busy);
    expect(calls).toHaveLength(2);
    keep.check([boat("T3")], busy);
    expect(calls).toHaveLength(3);
    warn.mockRestore();
  });
});

describe("notice precedence", () => {
  const off: ServerRecord = { id: "far", name: "far", on: false, status: "disconnected" };
  const connecting: ServerRecord = { id: "far", name: "far", on: true, status: "connecting" };
  const stopped: ServerRecord = { id: "boat", name: "boat", on: true, status: "disconnected", boat: { phase: "stopped" } };
  const resuming: ServerRecord = { ...stopped, boat: { phase: "resuming" } };
  const cloud: ServerRecord = { id: "c", on: true, status: "disconnected", cloud: true, boat: { phase: "stopped" } };
  it.each<[string, Parameters<typeof machineNotices>[0], string | null, string | null]>([
    ["this machine shows none", { sessionId: "s", server: undefined, failure: null, step: null }, null, null],
    ["offline", { sessionId: "s", server: off, failure: null, step: null }, "offline", null],
    ["connecting", { sessionId: "s", server: connecting, failure: null, step: null }, "offline", null],
    ["cloud machines show no offline notice", { sessionId: "s", server: cloud, failure: null, step: null }, null, null],
    ["a stopped sandbox hides the offline notice", { sessionId: "s", server: stopped, failure: null, step: null }, null, "sandbox"],
    ["resuming", { sessionId: "s", server: resuming, failure: null, step: null }, null, "sandbox"],
    [
      "the send failure comes first, and the offline notice shows again",
      { sessionId: "s", server: stopped, failure: { sessionId: "s", message: "x" }, step: "starting" },
      "offline",
      "failure",
    ],
    ["another session's failure is not this one's", { sessionId: "s", server: undefined, failure: { sessionId: "t", message: "x" }, step: null }, null, null],
    ["the cloud step shows for a new task", { sessionId: null, server: undefined, failure: null, step: "cloning" }, null, "cloud"],
    ["but not for a session", { sessionId: "s", server: undefined, failure: null, step: "cloning" }, null, null],
    [
      "a new task's failure beats its step",
      { sessionId: null, server: undefined, failure: { sessionId: null, message: "x" }, step: "cloning" },
      null,
      "failure",
    ],
    [
      "this machine's server not answering",
      { sessionId: "s", server: undefined, failure: null, step: null, local: { status: "connected", error: "The server on this machine is not answering." } },
      "not_answering",
      null,
    ],
    [
      "this machine's server answering",
      { sessionId: "s", server: undefined, failure: null, step: null, local: { status: "connected", error: null } },
      null,
      null,
    ],
    [
      "another machine's notice is its own",
      { sessionId: "s", server: off, failure: null, step: null, local: { status: "connected", error: "x" } },
      "offline",
      null,
    ],
  ])("%s", (_n, input, general, pending) => {
    const shown = machineNotices(input);
    expect(shown.general?.kind ?? null).toBe(general);
    expect(shown.pending?.kind ?? null).toBe(pending);
  });

  it("connecting only while on", () => {
    expect(machineNotices({ sessionId: "s", server: connecting, failure: null, step: null }).general?.connecting).toBe(true);
    expect(machineNotices({ sessionId: "s", server: { ...connecting, on: false }, failure: null, step: null }).general?.connecting).toBe(false);
  });
});
