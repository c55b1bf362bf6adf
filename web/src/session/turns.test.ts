import { describe, expect, it } from "vitest";

import { pendingAsks as cardAsks, planOf, type PermissionAsk } from "../cards/asks";
import { Log } from "./fixtures";
import { buildModel, cachedModel, isGroup, pendingAsks, segmentLabel, STALE_TEXT, type ToolGroup, type Turn } from "./turns";

const idle = { busy: false, liveTasks: new Set<string>() };
const busy = { busy: true, liveTasks: new Set<string>() };

function only(turns: Turn[]): Turn {
  expect(turns).toHaveLength(1);
  return turns[0];
}

describe("turns", () => {
  it("keeps each issue card's started numbers aside, as no row of their own", () => {
    const log = new Log("s1");
    log.user("look at these");
    const card = log.add({ type: "issue_card", repo: "o/r", issues: [{ number: 7 }, { number: 9 }] });
    log.add({ type: "issue_approved", cardId: card.id, number: 7 });
    log.add({ type: "issue_approved", cardId: "another-card", number: 9 });
    log.add({ type: "issue_approved", cardId: card.id, number: "not a number" });
    const m = buildModel(log.events, idle);
    expect([...(m.approvals?.get(card.id) ?? [])]).toEqual([7]);
    expect([...(m.approvals?.get("another-card") ?? [])]).toEqual([9]);
    const work = only(m.turns).work.filter((w) => !isGroup(w) && w.payload.type === "issue_approved");
    expect(work).toHaveLength(0);
  });

  it("splits at prompts, keeps queued prompts and head events in their turns", () => {
    const log = new Log("s1");
    log.add({ type: "notice", text: "Resumed" });
    const p1 = log.user("first");
    log.text("one");
    log.user("more, queued", { queued: true });
    log.done("one");
    log.add({ type: "agent_switched", to: "codex" });
    const p2 = log.user("second");
    log.text("two");
    const m = buildModel(log.events, idle);
    expect(m.turns.map((t) => t.key)).toEqual([`head-${log.events[0].id}`, p1.id, p2.id]);
    expect(m.turns[0].prompt).toBeUndefined();
    const t1 = m.turns[1];
    expect(t1.work.filter((w) => !isGroup(w) && w.payload.type === "user_message")).toHaveLength(1);
    expect(t1.completed?.payload.type).toBe("turn_completed");
    // agent_switched is skipped, the switched turn is still the same turn
    expect(m.turns[2].work.map((w) => (isGroup(w) ? "group" : w.payload.type))).toEqual(["assistant_text"]);
  });

  it("draws a short turn in full and collapses a third kind of call, the reply as final text", () => {
    const log = new Log("s2");
    log.user("go");
    log.tool("Read", { file_path: "/r/a.ts" });
    log.tool("Grep", { pattern: "x" });
    log.text("All done.");
    log.done("All done.");
    const short = only(buildModel(log.events, idle).turns);
    expect(short.segments).toBeUndefined();
    expect(short.rows).toBe(2);
    expect(short.finalEvent?.payload.text).toBe("All done.");

    const log3 = new Log("s3");
    log3.user("go");
    log3.tool("Read", { file_path: "/r/a.ts" });
    log3.tool("Grep", { pattern: "x" });
    log3.tool("Bash", { command: "ls" });
    const reply = log3.text("All done.");
    log3.done("All done.");
    const t = only(buildModel(log3.events, idle).turns);
    expect(t.segments).toHaveLength(1);
    expect(segmentLabel(t.segments![0])).toBe("3 tool calls");
    expect(t.finalText).toBe("All done.");
    // the reply stays inside the segment for when it is opened
    expect(t.segments![0].items).toContain(reply);
  });

  it("groups consecutive calls of one tool and counts distinct targets", () => {
    const log = new Log("s4");
    log.user("read");
    log.tool("Read", { file_path: "/r/src/a.ts" });
    log.tool("Read", { file_path: "/r/src/b.ts" });
    log.tool("Read", { file_path: "/r/src/c.ts" });
    log.done("ok");
    const g = only(buildModel(log.events, idle).turns).work.find(isGroup) as ToolGroup;
    expect(g.calls).toHaveLength(3);
    expect(g.targets).toBe(3);
    expect(g.key).toBe(`group-${g.calls[0].id}`);

    const same = new Log("s5");
    same.user("read");
    for (let i = 0; i < 3; i++) same.tool("Read", { file_path: "/r/src/a.ts" });
    same.done("ok");
    const g2 = only(buildModel(same.events, idle).turns).work.find(isGroup) as ToolGroup;
    expect(g2.targets).toBe(1);
    expect(g2.target).toBe("src/a.ts");
  });

  it("keeps spawns, calls with images and visible rows out of groups", () => {
    const log = new Log("s6");
    log.user("x");
    log.tool("Read", { file_path: "/a" });
    log.text("between");
    log.tool("Read", { file_path: "/b" });
    const img = log.add({ type: "tool_call_started", callId: "img1", name: "Read", toolType: "file_read", input: { file_path: "/c.png" } });
    log.add({ type: "tool_call_completed", callId: "img1", result: { text: "", isError: false, images: [{ path: "/c.png" }] } });
    log.tool("Read", { file_path: "/d" });
    log.done("ok");
    const t = only(buildModel(log.events, idle).turns);
    expect(t.work.some(isGroup)).toBe(false);
    expect(t.work).toContain(img);
  });

  it("marks a call stale when a new prompt arrives or the session is idle, unless its task lives", () => {
    const log = new Log("s7");
    log.user("one");
    const open = log.tool("Bash", { command: "sleep 100" }, null);
    log.user("two", { queued: true });
    const m1 = buildModel(log.events, busy);
    expect(m1.results.has(open.payload.callId as string)).toBe(false);
    log.user("three");
    const m2 = buildModel(log.events, busy);
    expect(m2.results.get(open.payload.callId as string)?.text).toBe(STALE_TEXT);
    expect(m2.results.get(open.payload.callId as string)?.isError).toBe(false);

    const spawn = new Log("s8");
    spawn.user("go");
    const call = spawn.tool("Task", { description: "look" }, null, { toolType: "subagent_spawn" });
    const callId = call.payload.callId as string;
    spawn.add({ type: "subagent_started", agentId: "agent-1", label: "Explore" }, { subagent: { id: callId, label: "Explore" } });
    const live = buildModel(spawn.events, { busy: false, liveTasks: new Set(["agent-1"]) });
    expect(live.results.has(callId)).toBe(false);
    const gone = buildModel(spawn.events, idle);
    expect(gone.results.get(callId)?.text).toBe(STALE_TEXT);
  });

  it("collects subagent runs out of the main list", () => {
    const log = new Log("s9");
    log.user("go");
    const call = log.tool("Task", { description: "look around" }, null, { toolType: "subagent_spawn" });
    const id = call.payload.callId as string;
    log.add({ type: "subagent_started", agentId: "a1", description: "look around" }, { subagent: { id, label: "Explore" } });
    log.add(
      { type: "tool_call_started", callId: "inner", name: "Read", toolType: "file_read", input: { file_path: "/x" } },
      { subagent: { id, label: "Explore" } },
    );
    log.add({ type: "subagent_progress", agentId: "a1", description: "Reading", lastTool: "Read" }, { subagent: { id, label: "Explore" } });
    const m = buildModel(log.events, busy);
    const run = m.runs.get(id)!;
    expect(run.taskId).toBe("a1");
    expect(run.status).toBe("Reading");
    expect(run.spawn).toBe(call);
    expect(run.done).toBe(false);
    expect(only(m.turns).work.map((w) => (isGroup(w) ? "g" : w.id))).toEqual([call.id]);
    log.add({ type: "subagent_completed", agentId: "a1" }, { subagent: { id, label: "Explore" } });
    const done = buildModel(log.events, busy);
    expect(done.runs.get(id)!.done).toBe(true);
    // the run's own open call ends with its run
    expect(done.results.get("inner")?.text).toBe(STALE_TEXT);

    const bg = new Log("s10");
    bg.user("go");
    const b = bg.tool("Bash", { command: "npm run dev", run_in_background: true }, "started");
    bg.add({ type: "subagent_started", agentId: "sh1" }, { subagent: { id: b.payload.callId as string, label: "local_bash" } });
    const bm = buildModel(bg.events, { busy: true, liveTasks: new Set(["sh1"]) });
    const run2 = bm.runs.get(b.payload.callId as string)!;
    expect(run2.background).toBe(true);
    expect(run2.hidden).toBe(true);
  });

  it("ends a run whose spawn call ended with the session or a new prompt, its task not live", () => {
    const spawnedRun = (prompts: number) => {
      const log = new Log("s11");
      log.user("go");
      const call = log.tool("Task", { description: "look" }, null, { toolType: "subagent_spawn" });
      const id = call.payload.callId as string;
      log.add({ type: "subagent_started", agentId: "a2" }, { subagent: { id, label: "Explore" } });
      for (let n = 0; n < prompts; n++) log.user("next");
      return { log, id };
    };
    const cases = [
      { name: "the session idle", prompts: 0, opts: idle, done: true },
      { name: "a new prompt while busy", prompts: 1, opts: busy, done: true },
      { name: "busy, no new prompt", prompts: 0, opts: busy, done: false },
      { name: "idle, its task live", prompts: 0, opts: { busy: false, liveTasks: new Set(["a2"]) }, done: false },
    ];
    for (const c of cases) {
      const { log, id } = spawnedRun(c.prompts);
      const run = buildModel(log.events, c.opts).runs.get(id)!;
      expect(run.done, c.name).toBe(c.done);
      expect(run.background, c.name).toBe(false);
    }
  });

  it("gives a final text and segments only to a completed or running turn", () => {
    const log = new Log("s12");
    log.user("go");
    log.tool("Read", { file_path: "/a" });
    log.tool("Grep", { pattern: "x" });
    log.tool("Bash", { command: "ls" });
    log.text("halfway there");
    const cut = only(buildModel(log.events, idle).turns);
    expect(cut.finalText).toBeUndefined();
    expect(cut.rows).toBe(4);
    expect(cut.segments).toBeUndefined();
    expect(only(buildModel(log.events, busy).turns).segments).toHaveLength(1);
    log.done();
    const ended = only(buildModel(log.events, idle).turns);
    expect(ended.finalText).toBe("halfway there");
    expect(ended.rows).toBe(3);
    expect(ended.segments).toHaveLength(1);
  });

  it("shows a failed turn's text once, as its failure", () => {
    const log = new Log("s11");
    log.user("go");
    log.text("API Error: overloaded");
    log.done("API Error: overloaded", "error");
    const t = only(buildModel(log.events, idle).turns);
    expect(t.failure).toBe("API Error: overloaded");
    expect(t.work).toHaveLength(0);
    expect(t.finalText).toBeUndefined();

    const aborted = new Log("s12");
    aborted.user("go");
    aborted.add({ type: "turn_completed", status: "error", stopReason: "aborted_by_user", finalText: null });
    expect(only(buildModel(aborted.events, idle).turns).failure).toBeUndefined();

    const bare = new Log("s13");
    bare.user("go");
    bare.add({ type: "turn_completed", status: "error", stopReason: "error", finalText: "  " });
    expect(only(buildModel(bare.events, idle).turns).failure).toBe("Turn failed");
  });

  it("leaves encrypted and blank reasoning out of the rows", () => {
    const log = new Log("s14");
    log.user("go");
    log.add({ type: "reasoning", text: "secret", encrypted: true });
    log.add({ type: "reasoning", text: "   " });
    log.tool("Read", { file_path: "/a" });
    log.tool("Grep", { pattern: "b" });
    log.text("done");
    log.done("done");
    const t = only(buildModel(log.events, idle).turns);
    expect(t.rows).toBe(2);
    expect(t.segments).toBeUndefined();
  });

  it("puts cards aside and cuts a long turn at its queued prompts", () => {
    const log = new Log("s15");
    log.user("go");
    log.tool("Read", { file_path: "/a" });
    log.add({ type: "merge_card", taskId: "t", title: "Fix", number: 4, url: "https://github.com/o/r/pull/4", repo: "o/r", projectPath: "/r", machine: null });
    log.add({ type: "secret_answered", requestId: "q", name: "KEY", outcome: "saved", kept: true });
    log.add({ type: "secret_answered", requestId: "q2", name: "KEY", outcome: "timed_out" });
    log.tool("Grep", { pattern: "a" });
    const q = log.user("also this", { queued: true });
    log.tool("Bash", { command: "ls" });
    log.text("a");
    log.text("b");
    log.done("b");
    const t = only(buildModel(log.events, idle).turns);
    expect(t.cards.map((c) => c.payload.type)).toEqual(["merge_card", "secret_answered"]);
    expect(t.segments).toHaveLength(2);
    expect(t.segments![0].prompt).toBe(q);
    expect(segmentLabel(t.segments![0])).toBe("2 tool calls");
    // the final text is taken off the last segment's messages
    expect(segmentLabel(t.segments![1])).toBe("1 tool call · 1 message");
  });

  it("segments a running turn and labels steps when there are neither calls nor messages", () => {
    const log = new Log("s16");
    log.user("go");
    log.add({ type: "notice", text: "a" });
    log.add({ type: "error", message: "b" });
    const t = only(buildModel(log.events, busy).turns);
    expect(t.running).toBe(true);
    expect(t.segments![0].running).toBe(true);
    expect(segmentLabel(t.segments![0])).toBe("2 steps");
    expect(segmentLabel({ toolCalls: 1, messages: 2, rows: 3 })).toBe("1 tool call · 2 messages");
    expect(segmentLabel({ toolCalls: 0, messages: 0, rows: 1 })).toBe("1 step");
  });

  it("sorts events out of order and reuses a model while nothing changed", () => {
    const log = new Log("s17");
    log.user("go");
    log.text("a");
    const shuffled = [log.events[1], log.events[0]];
    expect(only(buildModel(shuffled, idle).turns).prompt?.id).toBe(log.events[0].id);
    const a = cachedModel(log.events, idle);
    expect(cachedModel(log.events, { busy: false, liveTasks: new Set() })).toBe(a);
    expect(cachedModel(log.events, busy)).not.toBe(a);
    // The same list grown in place is a new transcript.
    log.text("b");
    const grown = cachedModel(log.events, idle);
    expect(grown).not.toBe(a);
    expect(only(grown.turns).messages).toBe(2);
  });
});

describe("reactions", () => {
  it("keeps the latest reaction on each message", () => {
    const log = new Log("r1");
    const u = log.user("hi");
    const a = log.text("hello");
    log.add({ type: "reaction", messageId: a.id, emoji: "👍", byUser: true });
    log.add({ type: "reaction", messageId: a.id, emoji: "🎉", byUser: true });
    log.add({ type: "reaction", messageId: u.id, emoji: "👀" });
    log.done();
    const m = buildModel(log.events, idle);
    expect(m.reactions.get(a.id)).toEqual({ emoji: "🎉", byUser: true });
    expect(m.reactions.get(u.id)).toEqual({ emoji: "👀", byUser: false });
    // reactions draw no row
    expect(only(m.turns).rows).toBe(0);
  });
});

describe("pending asks", () => {
  it("keeps asks without their decision and secret requests not from a bot", () => {
    const log = new Log("p1");
    const a = log.add({ type: "permission_requested", requestId: "r1", toolName: "Bash", options: [] });
    log.add({ type: "questions_asked", requestId: "r2", questions: [] });
    log.add({ type: "permission_decided", requestId: "r2" });
    const s = log.add({ type: "secret_requested", requestId: "r3", name: "KEY" });
    log.add({ type: "secret_requested", requestId: "r4", name: "BOT", bot: "Helper" });
    log.add({ type: "secret_requested", requestId: "r5", name: "DONE" });
    log.add({ type: "secret_answered", requestId: "r5", name: "DONE", outcome: "saved" });
    expect(pendingAsks(log.events)).toEqual([a, s]);
  });

  // The real Claude Code asks for ExitPlanMode with "input":{}; the plan is
  // only in the call. A request with an input of its own keeps it.
  it.each([
    [{}, "1. Read\n2. Write"],
    [null, "1. Read\n2. Write"],
    [{ plan: "own plan" }, "own plan"],
  ])("takes a plan request's input %j from its tool call when it has none", (input, plan) => {
    const log = new Log("p2");
    log.add({ type: "tool_call_started", callId: "toolu_1", name: "ExitPlanMode", input: { plan: "1. Read\n2. Write" } });
    log.add({ type: "permission_requested", requestId: "r1", toolUseId: "toolu_1", toolName: "ExitPlanMode", input, options: [] });
    const [ask] = pendingAsks(log.events);
    expect(planOf(ask.payload as unknown as PermissionAsk)).toBe(plan);
    expect(cardAsks(log.events).map((c) => c.kind === "permission" && planOf(c.ask))).toEqual([plan]);
  });
});
