import { describe, expect, it } from "vitest";
import {
  AgentUpdates,
  CHECK_EVERY_MS,
  DONE_SHOWN_MS,
  FIRST_CHECK_MS,
  SAME_VERSION,
  updateNotice,
  updateShortcutLive,
  type UpdateDeps,
  type UpdateState,
} from "./updates";
import { authFailedTurn, handleLogin, loginHandled } from "./notices";
import type { AgentEvent } from "../store/types";

const codex = { harness: "codex", label: "Codex", current: "0.1.0", latest: "0.2.0" };
const opencode = { harness: "opencode", label: "OpenCode", current: "1.0.0", latest: "1.1.0" };

function setup(over: Partial<UpdateDeps> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {};
  const timers: { fn: () => void; ms: number; every: boolean }[] = [];
  let auto = false;
  const working = new Set<string>();
  let finished = 0;
  const updates = new AgentUpdates({
    call: (cmd, args) => {
      calls.push({ cmd, args });
      return (answers[cmd] ?? (() => Promise.resolve(null)))(args);
    },
    auto: () => auto,
    enabled: () => ["claude_code", "codex", "pi", "fx", "grok", "opencode"],
    working: (h) => working.has(h),
    finished: () => finished++,
    log: () => {},
    setTimeout: (fn, ms) => timers.push({ fn, ms, every: false }),
    setInterval: (fn, ms) => timers.push({ fn, ms, every: true }),
    ...over,
  });
  return {
    updates,
    calls,
    answers,
    timers,
    working,
    setAuto: (on: boolean) => (auto = on),
    finished: () => finished,
    cmds: () => calls.map((c) => c.cmd),
  };
}

describe("agent update checks", () => {
  it("checks first 30 s after start, then every 6 hours", async () => {
    const t = setup();
    t.updates.start();
    t.updates.start();
    expect(t.timers.map((x) => [x.ms, x.every])).toEqual([[FIRST_CHECK_MS, false]]);
    t.timers[0].fn();
    expect(t.timers.map((x) => [x.ms, x.every])).toEqual([
      [FIRST_CHECK_MS, false],
      [CHECK_EVERY_MS, true],
    ]);
    expect(t.cmds()).toEqual(["check_agent_updates"]);
  });

  it("replaces the pending updates of the agents an answer covers and keeps the others", async () => {
    const t = setup();
    t.answers.check_agent_updates = () =>
      Promise.resolve([
        { harness: "codex", update: codex },
        { harness: "opencode", update: opencode },
      ]);
    await t.updates.check();
    t.answers.check_agent_updates = () => Promise.resolve([{ harness: "codex", update: null }]);
    await t.updates.check();
    expect(t.updates.get().updates).toEqual([opencode]);
  });

  it("drops a check answered after an update started or ended", async () => {
    const t = setup();
    let answer!: (v: unknown) => void;
    t.answers.check_agent_updates = () => new Promise((r) => (answer = r));
    const checking = t.updates.check();
    t.answers.check_agent_updates = () => Promise.resolve([]);
    await t.updates.updateAgent("pi");
    answer([{ harness: "codex", update: codex }]);
    await checking;
    expect(t.updates.get().updates).toEqual([]);
  });

  it.each([
    ["the same version left", () => Promise.resolve(codex), SAME_VERSION, [codex], null],
    ["an error", () => Promise.reject(new Error("npm failed: EACCES")), "npm failed: EACCES", [codex], null],
    ["nothing left", () => Promise.resolve(null), undefined, [], "codex"],
  ])("records %s", async (_what, answer, failure, pending, done) => {
    const t = setup();
    t.answers.check_agent_updates = () => Promise.resolve([{ harness: "codex", update: codex }]);
    await t.updates.check();
    t.answers.update_agent = answer as () => Promise<unknown>;
    t.answers.check_agent_updates = () => Promise.resolve([]);
    await t.updates.updateAgent("codex");
    const state = t.updates.get();
    expect(state.failed.codex).toBe(failure);
    expect(state.updates).toEqual(pending);
    expect(state.done).toBe(done);
    expect(state.running).toBeNull();
    expect(t.finished()).toBe(1);
    // It checks again afterwards.
    expect(t.cmds().slice(-2)).toEqual(["update_agent", "check_agent_updates"]);
    if (done) {
      const clear = t.timers.find((x) => x.ms === DONE_SHOWN_MS)!;
      clear.fn();
      expect(t.updates.get().done).toBeNull();
    }
  });

  it("updates by itself once per version, and waits for a working OpenCode session to stop", async () => {
    const t = setup();
    t.setAuto(true);
    t.working.add("opencode");
    t.answers.update_agent = () => Promise.resolve(null);
    t.answers.check_agent_updates = () => Promise.resolve([{ harness: "opencode", update: opencode }]);
    await t.updates.check();
    expect(t.cmds()).toEqual(["check_agent_updates"]);
    expect(t.updates.blocked("opencode")).toBe(true);
    t.working.delete("opencode");
    t.answers.check_agent_updates = () => Promise.resolve([]);
    t.updates.runAutomatic();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.cmds()).toEqual(["check_agent_updates", "update_agent", "check_agent_updates"]);

    // A version tried once is not tried again, even when it stays.
    t.answers.update_agent = () => Promise.resolve(codex);
    t.answers.check_agent_updates = () => Promise.resolve([{ harness: "codex", update: codex }]);
    await t.updates.check();
    await new Promise((r) => setTimeout(r, 0));
    const tried = t.cmds().filter((c) => c === "update_agent").length;
    await t.updates.check();
    t.updates.runAutomatic();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.cmds().filter((c) => c === "update_agent").length).toBe(tried);
  });

  it("leaves agents hidden from the picker to the user", async () => {
    const t = setup({ enabled: () => ["claude_code"] });
    t.setAuto(true);
    t.answers.check_agent_updates = () => Promise.resolve([{ harness: "codex", update: codex }]);
    await t.updates.check();
    expect(t.cmds()).toEqual(["check_agent_updates"]);
  });

  it("records a failed update in a terminal", async () => {
    const t = setup();
    t.answers.update_agent_in_terminal = () => Promise.reject(new Error("unknown command update_agent_in_terminal"));
    await t.updates.updateInTerminal("codex");
    expect(t.updates.get().failed.codex).toBe("unknown command update_agent_in_terminal");
  });
});

describe("the update notice", () => {
  const base: UpdateState = { updates: [codex], running: null, done: null, failed: {} };
  it.each([
    ["done", { ...base, done: "codex" }, false, false, { kind: "done", text: "Updated" }],
    [
      "failed",
      { ...base, failed: { codex: SAME_VERSION } },
      false,
      false,
      { kind: "failed", text: `Codex update failed: ${SAME_VERSION}`, error: SAME_VERSION },
    ],
    ["auto, running", { ...base, running: "codex" }, true, false, { kind: "running", text: "Updating Codex…" }],
    ["auto, idle", base, true, false, null],
    ["manual", base, false, false, { kind: "available", text: "Codex update available", running: false, disabled: false, title: null }],
    [
      "manual, another runs",
      { ...base, running: "pi" },
      false,
      false,
      { kind: "available", text: "Codex update available", running: false, disabled: true, title: null },
    ],
    [
      "manual, blocked",
      base,
      false,
      true,
      { kind: "available", text: "Codex update available", running: false, disabled: true, title: "Waiting for the running Codex turn to finish." },
    ],
    ["nothing pending", { ...base, updates: [] }, false, false, null],
  ])("%s", (_what, state, auto, blocked, want) => {
    const notice = updateNotice(state as UpdateState, "codex", auto as boolean, blocked as boolean);
    expect(notice).toEqual(want);
    expect(updateShortcutLive(notice)).toBe(want !== null && "disabled" in want && !want.disabled);
  });
});

describe("the login notice's turn", () => {
  const ev = (id: string, payload: AgentEvent["payload"], subagent?: unknown): AgentEvent => ({ id, sessionId: "s", seq: 0, payload, subagent });
  it("is the last completed turn when it failed authentication, until handled, and again for a new one", () => {
    const first = [ev("1", { type: "user_message" }), ev("2", { type: "turn_completed", authFailed: true })];
    expect(authFailedTurn(first)).toBe("2");
    expect(authFailedTurn([...first, ev("3", { type: "turn_completed" })])).toBeNull();
    expect(authFailedTurn([...first, ev("3", { type: "turn_completed" }, { parent: "x" })])).toBe("2");
    expect(loginHandled("2")).toBe(false);
    handleLogin("2");
    expect(loginHandled("2")).toBe(true);
    const second = [...first, ev("4", { type: "user_message" }), ev("5", { type: "turn_completed", authFailed: true })];
    expect(authFailedTurn(second)).toBe("5");
    expect(loginHandled("5")).toBe(false);
  });
});
