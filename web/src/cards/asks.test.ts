import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../store/types";
import { answerQuestions, answerSecret, ASK_CLOSED, respondPermission, type CardDeps } from "./actions";
import {
  collectAnswers,
  goNext,
  initialSelection,
  LINGER_MS,
  lingerStep,
  lingeringCards,
  matchSaved,
  noLingering,
  newProgress,
  pendingAsks,
  permissionArgument,
  permissionDescription,
  permissionKey,
  pick,
  planOf,
  questionKey,
  secretAnswerArgs,
  secretNote,
  sendCheck,
  setText,
  shortUrl,
  skip,
  sortOptions,
  standingAsks,
  withoutSecret,
  type PendingAsk,
  type Question,
  type SecretAsk,
} from "./asks";
import { PermissionCard } from "./PermissionCard";

const noDeps: CardDeps = { call: async () => null as never, serverOf: () => "local", reportError: () => {}, closeAsk: () => {} };

let seq = 0;
const ev = (type: string, fields: Record<string, unknown> = {}): AgentEvent => ({
  id: `e${++seq}`,
  sessionId: "s",
  seq,
  payload: { type, ...fields },
});

describe("pending asks", () => {
  it("keeps asks without a later decision or answer, oldest first, and no bot's secret", () => {
    const events = [
      ev("permission_requested", { requestId: "p1" }),
      ev("questions_asked", { requestId: "q1", questions: [{ question: "A?" }] }),
      ev("secret_requested", { requestId: "s1", name: "KEY" }),
      ev("secret_requested", { requestId: "s2", name: "BOT", bot: true }),
      ev("permission_requested", { requestId: "p2" }),
      ev("permission_decided", { requestId: "p1" }),
      ev("secret_requested", { requestId: "s3", name: "OTHER" }),
      ev("secret_answered", { requestId: "s3", outcome: "declined" }),
    ];
    expect(pendingAsks(events).map((a) => `${a.kind}:${a.requestId}`)).toEqual(["questions:q1", "secret:s1", "permission:p2"]);
    // out of order by seq: sorted first
    expect(pendingAsks([...events].reverse()).map((a) => a.requestId)).toEqual(["q1", "s1", "p2"]);
    // a secret answer does not close a permission of the same id
    expect(pendingAsks([ev("permission_requested", { requestId: "x" }), ev("secret_answered", { requestId: "x" })])).toHaveLength(1);
  });
});

describe("cards that go", () => {
  const ask = (id: string, at: number): PendingAsk => ({ kind: "permission", requestId: id, seq: at, ask: { requestId: id } });
  const A = ask("A", 1);
  const B = ask("B", 2);
  // Each step: the open asks at a time (ms); then what is drawn, a leaving
  // card marked "(gone)".
  it.each([
    [
      "the last card stays a while, then goes",
      [
        [[A], 0],
        [[], 100],
        [[], 100 + LINGER_MS - 1],
        [[], 100 + LINGER_MS],
      ],
      ["A", "A(gone)", "A(gone)", ""],
    ],
    [
      "the next ask replaces a leaving card at once",
      [
        [[A], 0],
        [[], 100],
        [[B], 200],
      ],
      ["A", "A(gone)", "B"],
    ],
    [
      "an answered card never comes back with a later ask",
      [
        [[A], 0],
        [[], 100],
        [[B], 200],
        [[], 300],
        [[B], 400],
      ],
      ["A", "A(gone)", "B", "B(gone)", "B"],
    ],
    [
      "a card answered beside another goes at once",
      [
        [[A, B], 0],
        [[B], 100],
        [[], 200],
      ],
      ["A,B", "B", "B(gone)"],
    ],
    [
      "two that go at once stay together",
      [
        [[A, B], 0],
        [[], 100],
      ],
      ["A,B", "A(gone),B(gone)"],
    ],
  ] as [string, [PendingAsk[], number][], string[]][])("%s", (_, steps, drawn) => {
    let state = noLingering([]);
    const seen = steps.map(([asks, now]) => {
      state = lingerStep(state, asks, now);
      return lingeringCards(state, now)
        .map((c) => `${c.ask.requestId}${c.live ? "" : "(gone)"}`)
        .join(",");
    });
    expect(seen).toEqual(drawn);
  });
});

describe("the permission card", () => {
  it.each([
    [{ pattern: "src/**", file_path: "/a/b/c.ts" }, "src/**"],
    [{ file_path: "/home/me/repo/src/main.ts" }, "src/main.ts"],
    [{ notebook_path: "/x/y/z.ipynb" }, "y/z.ipynb"],
    [{ command: "rm -rf build" }, "rm -rf build"],
    [{ query: "q" }, "q"],
    [{ url: "https://x" }, "https://x"],
    [{ skill: "pdf" }, "pdf"],
    [{ other: 1 }, null],
  ])("shows %j as %s", (input, expected) => {
    expect(permissionArgument(input)).toBe(expected);
  });

  it("describes by description, title, display name, tool name in turn, and knows a plan request", () => {
    expect(permissionDescription({ requestId: "r", toolName: "Write", title: "Write a file", description: "" })).toBe("Write a file");
    expect(permissionDescription({ requestId: "r", toolName: "Write" })).toBe("Write");
    expect(planOf({ requestId: "r", toolName: "ExitPlanMode", input: { plan: "1. do" } })).toBe("1. do");
    expect(planOf({ requestId: "r", toolName: "exit_plan_mode", input: { plan: "  " } })).toBeNull();
    expect(planOf({ requestId: "r", toolName: "Write", input: { plan: "x" } })).toBeNull();
  });

  const options = sortOptions([
    { id: "deny", label: "Deny", kind: "deny" },
    { id: "mode", label: "Accept edits", kind: "switch_mode" },
    { id: "dir", label: "Always in this folder", kind: "always_directory" },
    { id: "once", label: "Allow once", kind: "once" },
    { id: "rule", label: "Always allow", kind: "always_rule" },
  ]);

  it("orders the options by kind", () => {
    expect(options.map((o) => o.id)).toEqual(["once", "rule", "dir", "mode", "deny"]);
  });

  // Enter alone answers what starts selected: the once option, else nothing.
  it.each([
    ["with a once option", options, "once", "once"],
    [
      "without one",
      sortOptions([
        { id: "rule", label: "Always allow", kind: "always_rule" },
        { id: "deny", label: "Deny", kind: "deny" },
      ]),
      null,
      null,
    ],
  ])("starts %s selected as %s, and a lone Enter answers %s", (_, opts, start, answered) => {
    expect(initialSelection(opts)).toBe(start);
    expect(permissionKey(opts, initialSelection(opts), "Enter")).toEqual({ selected: start, answer: answered, took: answered !== null });
  });

  it("selects by number, answers the selected one on Enter, and leaves a number with no option", () => {
    const picked = permissionKey(options, initialSelection(options), "2");
    expect(picked).toEqual({ selected: "rule", answer: null, took: true });
    expect(permissionKey(options, picked.selected, "5").selected).toBe("deny");
    expect(permissionKey(options, "rule", "Enter")).toEqual({ selected: "rule", answer: "rule", took: true });
    expect(permissionKey(options, "rule", "6")).toEqual({ selected: "rule", answer: null, took: false });
  });

  it("draws the once option selected on a new card", () => {
    const html = renderToStaticMarkup(
      createElement(PermissionCard, { sessionId: "s", ask: { requestId: "r", toolName: "Write", options }, live: true, deps: noDeps }),
    );
    expect(html).toMatch(/data-option="once" data-selected="true" aria-pressed="true"/);
    expect(html.match(/data-selected/g)).toHaveLength(1);
  });

  // The description is Markdown there, its HTML kept as text; the plan
  // itself is left to the plan view, unless it is the description.
  it.each([
    ["a description of its own", "Ready to **start** <img src=x onerror=alert(1)>", "1. Read\n2. Write", ["<strong>start</strong>", "&lt;img"], 0],
    ["the plan as its description", "1. Read\n2. Write", "1. Read\n2. Write", [], 1],
  ])("draws a plan request with %s as Markdown", (_, description, plan, shown, planLines) => {
    const ask = { requestId: "p", toolName: "exit_plan_mode", description, input: { plan }, options };
    const html = renderToStaticMarkup(createElement(PermissionCard, { sessionId: "s", ask, live: true, deps: noDeps }));
    for (const piece of shown) expect(html).toContain(piece);
    expect(html).not.toContain("<img");
    expect(html.match(/<li[^>]*>[^<]*Write/g) ?? []).toHaveLength(planLines);
    expect(html).toContain(">View plan</button>");
    expect(html).not.toContain("card-argument");
  });

  // The machine's refusal goes to the error line as it is, except that an
  // ask no agent can answer any more closes its card and says so in words.
  it.each([
    ["accepted", null, true, [], []],
    ["refused", "no such request", false, ["no such request"], []],
    ["of a session with no agent left", "no running session s", false, [ASK_CLOSED], [["s", "r"]]],
    ["of another session with no agent", "no running session other", false, ["no running session other"], []],
  ])("answers by respond_permission and answer_questions on the session's machine: %s", async (_, refusal, ok, shown, closed) => {
    const calls: unknown[] = [];
    const errors: string[] = [];
    const closes: string[][] = [];
    const deps: CardDeps = {
      call: async (cmd, args, opts) => {
        calls.push([cmd, args, opts?.server]);
        if (refusal) throw new Error(refusal);
        return null as never;
      },
      serverOf: () => "box",
      reportError: (err) => errors.push(String((err as Error).message)),
      closeAsk: (id, requestId) => closes.push([id, requestId]),
    };
    expect(await respondPermission(deps, "s", "r", "once")).toBe(ok);
    expect(await answerQuestions(deps, "s", "r", { "Which?": "Red" })).toBe(ok);
    expect(calls).toEqual([
      ["respond_permission", { sessionId: "s", requestId: "r", optionId: "once" }, "box"],
      ["answer_questions", { sessionId: "s", requestId: "r", answers: { "Which?": "Red" } }, "box"],
    ]);
    expect(errors).toEqual([...shown, ...shown]);
    expect(closes).toEqual([...closed, ...closed]);
  });

  // What the machine holds open decides: a server that restarted, or an
  // agent that ended, leaves asks in the transcript that nothing answers.
  it.each([
    ["held open", new Set(["r1", "q1"]), ["r1", "q1", "s1"]],
    ["held no longer", new Set<string>(), ["s1"]],
    ["not told at all", undefined, ["s1"]],
  ])("keeps the permission and question cards %s, and the secret card until it is answered", (_, open, shown) => {
    const asks = [
      ev("permission_requested", { requestId: "r1" }),
      ev("questions_asked", { requestId: "q1", questions: [] }),
      ev("secret_requested", { requestId: "s1", name: "KEY" }),
    ];
    expect(standingAsks(asks, open).map((e) => e.payload.requestId)).toEqual(shown);
  });
});

describe("the question card", () => {
  const qs: Question[] = [
    { question: "Which colour?", options: [{ label: "Red" }, { label: "Blue" }], freeText: true },
    { question: "Which sizes?", options: [{ label: "S" }, { label: "M" }, { label: "L" }], multiSelect: true, freeText: true },
  ];

  it("refuses to go on from a question not done, and Send goes to the first one not done", () => {
    let p = newProgress();
    expect(goNext(qs, p)).toEqual({ progress: p, error: 0, send: false });
    p = pick(qs[0], p, "Red");
    const step = goNext(qs, p);
    expect(step.progress.active).toBe(1);
    expect(sendCheck(qs, step.progress)).toMatchObject({ error: 1, send: false });
    const skipped = skip(qs, step.progress);
    expect(skipped.send).toBe(true);
    expect(collectAnswers(qs, skipped.progress)).toEqual({ "Which colour?": "Red" });
    // Send from the last question with the first not done goes back to it
    const back = sendCheck(qs, { ...newProgress(), active: 1, skipped: { "Which sizes?": true } });
    expect(back).toMatchObject({ error: 0, send: false, progress: { active: 0 } });
    // Skip on the last question sends, with no check of the earlier ones
    const skippedLast = skip(qs, { ...newProgress(), active: 1 });
    expect(skippedLast).toMatchObject({ error: null, send: true, progress: { active: 1 } });
    expect(collectAnswers(qs, skippedLast.progress)).toEqual({});
  });

  // Any typed text makes a question done, even blanks, which sending then
  // leaves out; an emptied field does not.
  it.each([
    ["nothing", newProgress(), false],
    ["blanks typed", setText(qs[0], newProgress(), "   "), true],
    ["a line break typed", setText(qs[0], newProgress(), "\n"), true],
    ["text typed", setText(qs[0], newProgress(), "Green"), true],
    ["text typed then cleared", setText(qs[0], setText(qs[0], newProgress(), "G"), ""), false],
  ])("with %s the first question goes on: %s", (_, p, on) => {
    expect(goNext(qs, p).error).toBe(on ? null : 0);
  });

  it('sends free text alone, and two picks with a text joined by ", "', () => {
    let p = setText(qs[0], newProgress(), "  Green  ");
    p = pick(qs[1], p, "S");
    p = pick(qs[1], p, "L");
    p = pick(qs[1], p, "M");
    p = pick(qs[1], p, "M"); // picked twice: off again
    p = setText(qs[1], p, "XL");
    // blanks are dropped; what is kept goes as it was typed
    expect(collectAnswers(qs, p)).toEqual({ "Which colour?": "  Green  ", "Which sizes?": "S, L, XL" });
    expect(collectAnswers(qs, setText(qs[0], newProgress(), "   "))).toEqual({});
  });

  it("picks by number in the active question, a single choice replacing the last", () => {
    let r = questionKey(qs, newProgress(), "2");
    expect(r).toMatchObject({ took: true, picked: 1 });
    r = questionKey(qs, r.progress, "1");
    expect(r.progress.picks["Which colour?"]).toEqual(["Red"]);
    expect(questionKey(qs, r.progress, "3").took).toBe(false);
    const multi = questionKey(qs, questionKey(qs, { ...newProgress(), active: 1 }, "1").progress, "3");
    expect(multi.progress.picks["Which sizes?"]).toEqual(["S", "L"]);
  });
});

describe("the secret card", () => {
  const ask: SecretAsk = { requestId: "r", name: "API_KEY", reason: "to deploy" };
  const choices = { mode: "paste" as const, value: "  sk-123  ", save: false, always: false, savedName: "API_KEY" };

  it("answers paste, saved and decline with the fields the command reads", () => {
    expect(secretAnswerArgs("s", "r", choices)).toEqual({
      sessionId: "s",
      requestId: "r",
      value: "sk-123",
      keep: false,
      useSaved: false,
      always: false,
      from: null,
    });
    expect(secretAnswerArgs("s", "r", { ...choices, always: true, save: true })).toMatchObject({ keep: true, always: true });
    expect(secretAnswerArgs("s", "r", { ...choices, mode: "saved", savedName: "PROD_KEY" })).toEqual({
      sessionId: "s",
      requestId: "r",
      value: null,
      keep: false,
      useSaved: true,
      always: false,
      from: "PROD_KEY",
    });
    expect(secretAnswerArgs("s", "r", { ...choices, always: true }, true)).toMatchObject({ value: null, always: false, useSaved: false });
  });

  it("says where the value goes", () => {
    expect(secretNote(ask, false, false)).toBe("Kept out of chat and logs. Deleted in 24 hours.");
    expect(secretNote(ask, true, false)).toBe("Kept out of chat and logs. Saved on this machine.");
    expect(secretNote({ ...ask, task: { sessionId: "t", machine: "box" } }, true, false)).toBe("Kept out of chat and logs. On box for 24 hours.");
  });

  it("shortens addresses and matches saved names by every word", () => {
    expect(shortUrl("https://dash.example.com/keys/?tab=1#x")).toBe("dash.example.com/keys");
    expect(shortUrl("https://example.com/")).toBe("example.com");
    const names = ["OPENAI_API_KEY", "STRIPE_KEY", "OPENAI_ORG", "api_token"];
    expect(matchSaved(names, "openai key")).toEqual(["OPENAI_API_KEY"]);
    expect(matchSaved(names, "API")).toEqual(["OPENAI_API_KEY", "api_token"]);
    expect(matchSaved(names, "open_org")).toEqual(["OPENAI_ORG"]);
    expect(matchSaved(names, "")).toEqual(names);
  });

  it("keeps the value out of the failure it shows and logs nothing", async () => {
    expect(withoutSecret("bad value sk-123 here", "  sk-123 ")).toBe("bad value ••• here");
    const logged: unknown[] = [];
    const original = { warn: console.warn, error: console.error, log: console.log };
    console.warn = console.error = console.log = (...a: unknown[]) => void logged.push(a);
    try {
      const deps: CardDeps = {
        call: async () => {
          throw new Error("refused sk-secret-9 for now");
        },
        serverOf: () => "local",
        reportError: (e) => logged.push(e),
        closeAsk: () => {},
      };
      const failure = await answerSecret(deps, secretAnswerArgs("s", "r", { ...choices, value: "sk-secret-9" }));
      expect(failure).toBe("refused ••• for now");
    } finally {
      Object.assign(console, original);
    }
    expect(logged).toEqual([]);
  });
});
