import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { serverList, type ServerRecord } from "../bridge/servers";
import { composerState, targetKey } from "../composer/state";
import { prefStore, PREFS } from "../prefs";
import { sessionStore } from "../sessions";
import { sendFailure } from "./cloud";
import { heldFor } from "./held";

// The page's calls, answered by each test.
const bridge = vi.hoisted(() => ({
  calls: [] as [string, Record<string, unknown>, string | undefined][],
  answer: (async () => null) as (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
}));
vi.mock("../bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge")>()),
  call: (cmd: string, args: Record<string, unknown> = {}, server?: string) => {
    bridge.calls.push([cmd, args, server]);
    return bridge.answer(cmd, args);
  },
  listen: async () => () => {},
}));

const { cloudInfo, sendThroughMachines, startMachineCare } = await import("./window");

const held = () => prefStore(PREFS.boatHeld);
const texts = (key: string | null) => heldFor(held().get(), key).map((h) => h.message);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const machine = (over: Partial<ServerRecord>): ServerRecord => ({ id: "sb", name: "sb", on: true, status: "disconnected", ...over });

beforeEach(() => {
  bridge.calls = [];
  bridge.answer = async () => null;
  held().set([]);
  sendFailure.set(null);
});
afterEach(() => serverList.set([]));

describe("sending to a sleeping machine", () => {
  it("holds the message under its session while the sandbox resumes, sends once the resume answers, and lets the hold go after the send", async () => {
    serverList.set([machine({ boat: { phase: "stopped" } })]);
    let resumed: (v: null) => void = () => {};
    bridge.answer = (cmd) => (cmd === "resume_boat" ? new Promise((resolve) => (resumed = resolve)) : Promise.resolve(null));
    const heldDuringSend: string[][] = [];
    const send = vi.fn(async () => {
      heldDuringSend.push(texts("s1"));
      return "s1";
    });
    const sent = sendThroughMachines({ sessionId: "s1", machine: "sb", prompt: "wake up", project: null, send });
    await settle();
    expect(bridge.calls).toEqual([["resume_boat", { id: "sb" }, "local"]]);
    expect(texts("s1")).toEqual(["wake up"]);
    // The machine shows as connected before its resume answers: not yet.
    serverList.set([machine({ status: "connected", boat: { phase: "running" } })]);
    await settle();
    expect(send).not.toHaveBeenCalled();
    resumed(null);
    expect(await sent).toEqual({ id: "s1", handled: false });
    expect(heldDuringSend).toEqual([["wake up"]]);
    expect(held().get()).toEqual([]);
  });

  it("lets the send go as soon as the resume answers, though the window's list still shows the machine away", async () => {
    serverList.set([machine({ boat: { phase: "stopped" } })]);
    const send = vi.fn(async () => null);
    const sent = sendThroughMachines({ sessionId: "s1", machine: "sb", prompt: "hi", project: null, send });
    expect(await sent).toEqual({ id: null, handled: false });
    expect(send).toHaveBeenCalledTimes(1);
    expect(held().get()).toEqual([]);
  });

  it("keeps only the other holds when the send itself fails", async () => {
    held().set([{ id: "other", key: "s2", message: "someone else's" }]);
    serverList.set([machine({ status: "connected", boat: { phase: "stopped" } })]);
    const sent = sendThroughMachines({
      sessionId: "s1",
      machine: "sb",
      prompt: "hi",
      project: null,
      send: async () => {
        expect(texts("s1")).toEqual(["hi"]);
        throw new Error("socket closed");
      },
    });
    await expect(sent).rejects.toThrow("socket closed");
    expect(held().get()).toEqual([{ id: "other", key: "s2", message: "someone else's" }]);
  });

  it.each([
    ["a cloud machine's reads as its resume", machine({ cloud: true }), "Couldn't resume its cloud machine: no key"],
    ["a sandbox's is reported as it is", machine({ boat: { phase: "stopped" } }), "no key"],
  ])("a failed resume sets the send failure and sends nothing: %s", async (_name, server, message) => {
    serverList.set([server]);
    bridge.answer = async (cmd) => {
      if (cmd === "resume_boat") throw new Error("no key");
      return null;
    };
    const send = vi.fn(async () => "s1");
    expect(await sendThroughMachines({ sessionId: "s1", machine: "sb", prompt: "hi", project: null, send })).toEqual({ id: null, handled: false });
    expect(send).not.toHaveBeenCalled();
    expect(sendFailure.get()).toEqual({ sessionId: "s1", message });
    expect(held().get()).toEqual([]);
  });

  it("sends at once to a connected machine without holding anything", async () => {
    serverList.set([machine({ status: "connected" })]);
    const send = vi.fn(async () => {
      expect(held().get()).toEqual([]);
      return "s1";
    });
    expect(await sendThroughMachines({ sessionId: "s1", machine: "sb", prompt: "hi", project: null, send })).toEqual({ id: "s1", handled: false });
    expect(bridge.calls).toEqual([]);
  });
});

describe("a cloud start that fails", () => {
  it.each([
    ["empty", "", "start the task"],
    ["holding a draft", "draft", "draft\n\nstart the task"],
  ])("gives the held text to the new task begun meanwhile, whose composer is %s", async (_name, other, want) => {
    serverList.set([machine({ id: "cl", name: "cloud", cloud: true, status: "connected" })]);
    let fail: (err: Error) => void = () => {};
    bridge.answer = (cmd) => {
      if (cmd === "cloud_info") return Promise.resolve({ on: true, keyed: true });
      if (cmd === "start_cloud_machine") return new Promise((_resolve, reject) => (fail = reject));
      return Promise.resolve(null);
    };
    cloudInfo.subscribe(() => {});
    await vi.waitFor(() => expect(cloudInfo.get()).toEqual({ on: true, keyed: true, error: null }));
    composerState.project = "/w/first";
    const project = { path: "/w/first", name: "first", remote: "github.com/acme/app" } as never;
    const sent = sendThroughMachines({ sessionId: null, machine: "cl", prompt: "start the task", project, send: async () => "s1" });
    await settle();
    // The user begins another new task while the machine starts.
    composerState.project = "/w/second";
    composerState.setText(targetKey(null, "/w/second", null), other);
    fail(new Error("no capacity"));
    expect(await sent).toEqual({ id: null, handled: true });
    expect(sendFailure.get()).toEqual({ sessionId: null, message: "Couldn't start a cloud machine: no capacity" });
    expect(composerState.text(targetKey(null, "/w/second", null))).toBe(want);
    expect(held().get()).toEqual([]);
    composerState.project = null;
  });
});

describe("held messages at the window's start", () => {
  it("gives back only what the last run left, once, and waits for the projects for a new task's", async () => {
    held().set([
      { id: "a", key: "s1", message: "for the task" },
      { id: "b", key: null, message: "for a new task" },
    ]);
    composerState.setText("s1", "draft");
    startMachineCare();
    // The new task's composer is not known yet: nothing is given back.
    expect(composerState.text("s1")).toBe("draft");
    expect(held().get()).toHaveLength(2);
    // A hold of this run, made meanwhile, stays held.
    serverList.set([machine({ boat: { phase: "stopped" } })]);
    const release = vi.fn();
    bridge.answer = (cmd) => (cmd === "resume_boat" ? new Promise(release) : Promise.resolve(null));
    void sendThroughMachines({ sessionId: "s2", machine: "sb", prompt: "this run's", project: null, send: async () => "s2" });
    await settle();

    sessionStore.setProjects("local", [{ path: "/w/app", name: "app", lastSelected: "2026-01-01" } as never]);
    expect(composerState.text("s1")).toBe("draft\n\nfor the task");
    expect(composerState.text(targetKey(null, "/w/app", null))).toBe("for a new task");
    expect(
      held()
        .get()
        .map((h) => (h as { id: string }).id),
    ).toHaveLength(1);
    expect(texts("s2")).toEqual(["this run's"]);

    // A later change gives nothing back twice.
    sessionStore.setProjects("local", []);
    expect(composerState.text("s1")).toBe("draft\n\nfor the task");
    expect(texts("s2")).toEqual(["this run's"]);
  });
});
