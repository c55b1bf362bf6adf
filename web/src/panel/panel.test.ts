import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../store/types";
import {
  attachmentName,
  attachments,
  canStop,
  completedSubagents,
  latestPlan,
  moreSections,
  runDetail,
  runTask,
  runTitle,
  subagentRuns,
  todoList,
  type Run,
} from "./more";
import { IDLE, swipeStep, type SwipeCount } from "./swipe";
import { frontTab, initialTabs, openTab, splitTab } from "../tabs/tabs";
import { navigation, switchTab, type NavigationState } from "../frame/navigation";
import { actionFacts, customLabel, handoffFeature, quickActions, readHandoff, type ActionFacts } from "./quickActions";

let n = 0;
const ev = (payload: Record<string, unknown>, subagent?: { id: string; label?: string }, ts = "2026-12-20T08:00:00Z"): AgentEvent =>
  ({ id: `e${++n}`, sessionId: "s", seq: n, ts, subagent: subagent ?? null, payload }) as AgentEvent;

describe("the quick actions' list", () => {
  it("drops what is not a record, empty or repeated ids, unknown built-ins and customs under a built-in's id; appends missing built-ins", () => {
    const read = readHandoff([
      "x",
      null,
      { kind: "custom", id: "custom-1", label: "Ship", prompt: "ship it" },
      { kind: "builtin", id: "runServer", on: false },
      { kind: "builtin", id: "deploy", on: true },
      { kind: "custom", id: "commit", label: "Mine", prompt: "p" },
      { kind: "custom", id: "custom-1", label: "Again", prompt: "q" },
      { kind: "custom", id: "", prompt: "q" },
    ]);
    expect(read).toEqual([
      { kind: "custom", id: "custom-1", label: "Ship", prompt: "ship it" },
      { kind: "builtin", id: "runServer", on: false },
      { kind: "builtin", id: "commit", on: true },
      { kind: "builtin", id: "pr", on: true },
    ]);
    expect(readHandoff(null).map((e) => e.id)).toEqual(["commit", "pr", "runServer"]);
    // Names every object inherits are no built-in's, and free for a custom button.
    expect(
      readHandoff([
        { kind: "builtin", id: "toString", on: true },
        { kind: "custom", id: "constructor", label: "Mine", prompt: "p" },
      ]),
    ).toEqual([
      { kind: "custom", id: "constructor", label: "Mine", prompt: "p" },
      { kind: "builtin", id: "commit", on: true },
      { kind: "builtin", id: "pr", on: true },
      { kind: "builtin", id: "runServer", on: true },
    ]);
    expect(readHandoff({ not: "a list" }).length).toBe(3);
  });

  const facts = (f: Partial<ActionFacts>): ActionFacts => ({
    selected: true,
    botChat: false,
    uncommitted: false,
    onDefaultBranch: true,
    ahead: null,
    pullRequest: false,
    ...f,
  });
  const ids = (f: Partial<ActionFacts>, stored: unknown = null) => quickActions(readHandoff(stored), facts(f)).map((a) => a.id);

  it("shows each built-in when it applies, then the custom ones", () => {
    expect(ids({})).toEqual(["runServer"]);
    expect(ids({ uncommitted: true })).toEqual(["commit", "runServer"]);
    expect(ids({ selected: false, uncommitted: true })).toEqual(["commit"]);
    expect(ids({ onDefaultBranch: false })).toEqual(["pr", "runServer"]);
    expect(ids({ onDefaultBranch: false, ahead: false })).toEqual(["runServer"]);
    expect(ids({ onDefaultBranch: false, pullRequest: true })).toEqual(["runServer"]);
    expect(ids({ onDefaultBranch: null })).toEqual(["runServer"]);
    expect(ids({ botChat: true, uncommitted: true })).toEqual([]);
    const stored = [
      { kind: "custom", id: "custom-a", label: "", prompt: "  run the whole test suite " },
      { kind: "custom", id: "custom-b", label: "Blank", prompt: "   " },
      { kind: "builtin", id: "runServer", on: false },
    ];
    expect(ids({ uncommitted: true }, stored)).toEqual(["commit", "custom-a"]);
    expect(ids({ selected: false }, stored)).toEqual([]);
    expect(quickActions(readHandoff(stored), facts({}))[0].label).toBe("run the whole");
  });

  it("offers Create PR only while the branch has no pull request in any state", () => {
    const work = { branch: "feat", defaultBranch: "main", dirty: false, aheadOfBase: 2 };
    const offered = (mark: { state: string } | undefined) => quickActions(readHandoff(null), actionFacts(true, false, work, mark)).map((a) => a.id);
    expect(offered(undefined)).toEqual(["pr", "runServer"]);
    for (const state of ["OPEN", "MERGED", "CLOSED"]) expect(offered({ state })).toEqual(["runServer"]);
    const facts = actionFacts(true, false, null, undefined);
    expect([facts.uncommitted, facts.onDefaultBranch, facts.ahead]).toEqual([null, null, null]);
    expect(actionFacts(true, false, { ...work, aheadOfBase: null }, undefined).ahead).toBeNull();
    expect(actionFacts(true, false, { ...work, aheadOfBase: 0, dirty: true }, undefined).ahead).toBe(true);
  });

  it("labels and records the feature use", () => {
    expect(customLabel(" Deploy ", "x y z w")).toBe("Deploy");
    expect(customLabel("", "commit and push now")).toBe("commit and push");
    expect(handoffFeature({ id: "commit", label: "Commit", prompt: "", builtin: "commit" })).toBe("handoff_commit");
    expect(handoffFeature({ id: "custom-1", label: "x", prompt: "y", builtin: null })).toBe("handoff_custom");
  });
});

describe("the More view's contents", () => {
  it("folds the to-do calls, merging by id", () => {
    const events = [
      ev({
        type: "tool_call_started",
        callId: "t1",
        name: "TodoWrite",
        input: {
          todos: [
            { id: "1", content: "a", status: "pending" },
            { id: "2", content: "b", status: "odd" },
          ],
        },
      }),
      ev({
        type: "tool_call_started",
        callId: "t2",
        name: "todo_write",
        input: {
          merge: true,
          todos: [
            { id: "2", content: "b", status: "completed" },
            { id: "3", content: "c", status: "in_progress" },
          ],
        },
      }),
      ev({ type: "tool_call_started", callId: "t3", name: "TodoWrite", input: { todos: [{ id: "9", content: "sub" }] } }, { id: "r" }),
    ];
    expect(todoList(events)).toEqual([
      { id: "1", content: "a", status: "pending" },
      { id: "2", content: "b", status: "completed" },
      { id: "3", content: "c", status: "in_progress" },
    ]);
    expect(todoList(events.slice(0, 1))[1].status).toBe("pending");
  });

  it("collects runs: done, background while the spawn answered and the task lives, shell runs listed done or not", () => {
    const events = [
      ev({ type: "tool_call_started", callId: "r1", name: "Task", input: { description: "Explore the code", model: "claude-haiku" } }),
      ev({ type: "subagent_started", agentId: "a1", label: "Explore" }, { id: "r1" }),
      ev({ type: "subagent_progress", agentId: "a1", description: "Reading files" }, { id: "r1" }),
      ev({ type: "tool_call_started", callId: "x", name: "Read", input: {} }, { id: "r1" }),
      ev({ type: "tool_call_started", callId: "r2", name: "Task", input: { description: "Write the tests" } }),
      ev({ type: "subagent_started", agentId: "a2", label: "general" }, { id: "r2" }),
      ev({ type: "tool_call_completed", callId: "r2", result: { text: "started in background" } }),
      ev({ type: "tool_call_started", callId: "r3", name: "Bash", input: { command: "npm run dev", run_in_background: true } }),
      ev({ type: "subagent_started", agentId: "b3", label: "local_bash" }, { id: "r3" }),
      ev({ type: "tool_call_completed", callId: "r3", result: { text: "" } }),
      ev({ type: "background_tasks_changed", tasks: [{ taskId: "a2" }, { taskId: "b3" }] }),
      ev({ type: "tool_call_started", callId: "r4", name: "Bash", input: {} }),
      ev({ type: "subagent_completed", agentId: "b4", status: "completed" }, { id: "r4", label: "bash" }),
    ];
    const runs = subagentRuns(events);
    expect(runs.map((r) => [r.id, r.taskId, r.done, r.background, r.shell])).toEqual([
      ["r1", "a1", false, false, false],
      ["r2", "a2", false, true, false],
      ["r3", "b3", false, true, true],
      ["r4", "b4", true, false, true],
    ]);
    expect(runs[0].status).toBe("Reading files");
    expect(runs[0].model).toBe("claude-haiku");
    expect(runs[0].events.length).toBe(1);
    expect(runTitle(runs[0])).toBe("Explore the code");
    const { subagents, background } = moreSections(runs);
    expect(subagents.map((r) => r.id)).toEqual(["r1", "r2"]);
    expect(background.map((r) => r.id)).toEqual(["r3", "r4"]);
    expect(canStop(runs[1], true)).toBe(true);
    expect(canStop(runs[1], false)).toBe(false);
    expect(canStop(runs[3], true)).toBe(false);
    // an expanded row: the command, else the task text, else the spawn call in full
    const call = (input: Record<string, unknown>) => ({ type: "tool_call_started", callId: "c", name: "Task", input });
    const detail: [Run, string][] = [
      [runs[2], "$ npm run dev"],
      [{ ...runs[1], spawn: ev(call({ prompt: "Write them" })) }, "Write them"],
      [{ ...runs[1], spawn: ev(call({ task: "Look around" })) }, "Look around"],
      [{ ...runs[1], spawn: ev(call({ description: "d" })) }, JSON.stringify(call({ description: "d" }), null, 2)],
      [{ ...runs[1], spawn: null }, "Write the tests"],
    ];
    for (const [run, text] of detail) expect(runDetail(run)).toBe(text);
    // a subagent tab's bubble: the task, else the spawn prompt, never the title
    const task: [Record<string, unknown> | null, string][] = [
      [{ task: "Look around", prompt: "Write them" }, "Look around"],
      [{ task: "", prompt: "Write them" }, "Write them"],
      [{ description: "Write the tests" }, ""],
      [null, ""],
    ];
    for (const [input, text] of task) expect(runTask({ ...runs[1], spawn: input ? ev(call(input)) : null })).toBe(text);
    // the task ended: its answered run is done
    const ended = subagentRuns([...events, ev({ type: "background_tasks_changed", tasks: [] })]);
    expect(ended.find((r) => r.id === "r2")?.done).toBe(true);
  });

  it("lists attachments newest first with their names", () => {
    const list = attachments([
      ev({ type: "user_message", text: "see", images: [{ path: "/h/.nolm/attachments/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.png" }] }),
      ev({ type: "tool_call_completed", callId: "c", result: { text: "", images: [{ path: "/w/shots/home page.png" }] } }),
    ]);
    expect(list.map((a) => [a.name, a.mine])).toEqual([
      ["home page", false],
      ["Image", true],
    ]);
    expect(attachmentName("/x/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.webm", true)).toBe("Recording");
  });

  it("collects recordings named in replies and in a recording's stop output, once each, not those of other calls", () => {
    const rec = "/h/.nolm/browser/recordings/s1/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.mp4";
    const list = attachments([
      ev({ type: "tool_call_started", callId: "stop", name: "Bash", input: { command: "nolm browser record stop" } }),
      ev({ type: "tool_call_completed", callId: "stop", result: { text: `Saved ${rec}`, isError: false } }),
      ev({ type: "tool_call_started", callId: "cat", name: "Bash", input: { command: "cat notes.txt" } }),
      ev({ type: "tool_call_completed", callId: "cat", result: { text: "/h/.nolm/browser/recordings/old.mp4", isError: false } }),
      ev({ type: "assistant_text", text: `Here it is: ${rec} and the demo (/w/browser-dev/recordings/demo.mp4).` }),
      ev({ type: "assistant_text", text: "a file /w/recordings/x.mp4 is not under a browser folder" }),
    ]);
    expect(list.map((a) => [a.name, a.video, a.path])).toEqual([
      ["demo", true, "/w/browser-dev/recordings/demo.mp4"],
      ["Recording", true, rec],
    ]);
  });

  it("takes the latest plan request's plan", () => {
    expect(latestPlan([])).toBeNull();
    expect(
      latestPlan([
        ev({ type: "permission_requested", requestId: "1", toolName: "ExitPlanMode", input: { plan: "# Old" } }),
        ev({ type: "permission_requested", requestId: "2", toolName: "exit_plan_mode", input: { plan: "# New plan" } }),
        ev({ type: "permission_requested", requestId: "3", toolName: "ExitPlanMode", input: { plan: "  " } }),
        ev({ type: "permission_requested", requestId: "4", toolName: "Bash", input: { plan: "no" } }),
      ]),
    ).toBe("# New plan");
    // the real Claude Code's request has "input":{}; the call carries the plan
    expect(
      latestPlan([
        ev({ type: "tool_call_started", callId: "toolu_1", name: "ExitPlanMode", input: { plan: "# From the call" } }),
        ev({ type: "permission_requested", requestId: "5", toolUseId: "toolu_1", toolName: "ExitPlanMode", input: {} }),
        ev({ type: "tool_call_started", callId: "toolu_2", name: "Write", input: { plan: "no" } }),
      ]),
    ).toBe("# From the call");
  });
});

describe("the folded older subagents", () => {
  it("show their count apart from a toggle labelled Show or Hide and completed subagents", () => {
    const cases = [
      { count: 3, more: false, open: false, shown: { count: "3", toggle: "Show completed subagents" } },
      { count: 10, more: true, open: false, shown: { count: "10+", toggle: "Show completed subagents" } },
      { count: 2, more: false, open: true, shown: { count: "2", toggle: "Hide completed subagents" } },
    ];
    for (const c of cases) expect(completedSubagents(c.count, c.more, c.open)).toEqual(c.shown);
  });
});

describe("the panel's swipe", () => {
  const run = (gesture: [string, number, boolean?][]) => {
    let count: SwipeCount = IDLE;
    const steps: number[] = [];
    for (const [phase, dx, over = true] of gesture) {
      const r = swipeStep(count, phase, dx, over);
      count = r.count;
      if (r.step) steps.push(r.step);
    }
    return steps;
  };
  it.each([
    [
      "one step once the sum reaches 30, then nothing until the next gesture",
      [
        ["began", 0],
        ["changed", 20],
        ["changed", 10],
        ["changed", 40],
      ],
      [1],
    ],
    [
      "backwards",
      [
        ["began", 0],
        ["changed", -31],
      ],
      [-1],
    ],
    [
      "short of 30",
      [
        ["began", 0],
        ["changed", 29],
      ],
      [],
    ],
    [
      "a gesture begun elsewhere",
      [
        ["began", 0, false],
        ["changed", 50],
      ],
      [],
    ],
    [
      "an ended gesture stops counting",
      [
        ["began", 0],
        ["changed", 20],
        ["ended", 0],
        ["changed", 20],
      ],
      [],
    ],
    [
      "two gestures, two steps",
      [
        ["began", 0],
        ["changed", 35],
        ["began", 0],
        ["changed", -35],
      ],
      [1, -1],
    ],
  ] as [string, [string, number, boolean?][], number[]][])("%s", (_name, gesture, steps) => {
    expect(run(gesture)).toEqual(steps);
  });
});

describe("the panel while another tab is in front", () => {
  it("hides on leaving the chat, comes back with it, and a group showing the chat counts as the chat", () => {
    let tabs = openTab(initialTabs(), "task:t");
    expect(frontTab(tabs)).toBe("pick");
    expect(frontTab(openTab(tabs, "subagent:a"))).toBe("subagent");
    expect(frontTab(openTab(tabs, "file:/w/a.ts"))).toBe("files");
    let nav: NavigationState = { ...navigation.get(), panels: { s: { open: true } } };
    nav = switchTab(nav, "s", frontTab(tabs), true);
    expect(nav.panels.s.open).toBe(false);
    tabs = splitTab({ ...tabs, active: "chat" }, "task:t", "right");
    expect(frontTab(tabs)).toBe("chat");
    nav = switchTab(nav, "s", frontTab(tabs), true);
    expect(nav.panels.s.open).toBe(true);
  });
});
