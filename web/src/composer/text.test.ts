import { describe, expect, it } from "vitest";
import {
  botReference,
  continueList,
  draftLabel,
  hashToken,
  leadingCommand,
  pickCommand,
  placeholder,
  putBack,
  rankCommands,
  recentShownCount,
  rememberCommand,
  replaceToken,
  sendButton,
  aboveField,
  slashToken,
  taskReference,
  wordToken,
} from "./text";

// "|" marks the caret.
function at(s: string): [string, number] {
  return [s.replace("|", ""), s.indexOf("|")];
}

describe("completion tokens", () => {
  it.each([
    ["@sr|", "sr"],
    ["see @src/ma|in.ts now", "src/main.ts"],
    ["mail@host|", null],
    ["@|", ""],
    ["@a b|", null],
  ])("@ in %j reads %j", (s, query) => {
    const [text, caret] = at(s);
    expect(wordToken(text, caret, "@")?.query ?? null).toBe(query);
  });

  it.each([
    ["(#12|", "12"],
    ["a#12|", null],
    ["see #ENG-4|", "ENG-4"],
    ['["#x|', "x"],
    ["#|", ""],
    ["#1|2 more", "12"],
    ["# |", null],
  ])("# in %j reads %j", (s, query) => {
    const [text, caret] = at(s);
    expect(hashToken(text, caret)?.query ?? null).toBe(query);
  });

  it("opens the slash commands only on the first word", () => {
    expect(slashToken(...at("/rev|"))?.query).toBe("rev");
    expect(slashToken(...at("/review some|"))).toBe(null);
    expect(slashToken(...at("say /rev|"))).toBe(null);
    expect(slashToken(...at("//x|"))).toBe(null);
  });

  it("replaces the token by the reference and one space", () => {
    const [text, caret] = at("look at @ma| please");
    const token = wordToken(text, caret, "@")!;
    const edit = replaceToken(text, token, "@src/main.ts");
    expect(edit.text).toBe("look at @src/main.ts please");
    expect(edit.caret).toBe("look at @src/main.ts ".length);
    expect(replaceToken("@ma", { start: 0, end: 3 }, "@a.ts")).toEqual({ text: "@a.ts ", caret: 6 });
  });

  it("writes task and bot references", () => {
    const id = "0190f0a0-0000-7000-8000-000000000001";
    expect(taskReference(`Fix it (${id})`, "s1")).toBe("&Fix it (s1)");
    expect(botReference("@Help  &me", id)).toBe(`@Help me (${id})`);
  });
});

describe("list continuation", () => {
  it.each([
    ["- one|", "- one\n- |"],
    ["  * a|", "  * a\n  * |"],
    ["1. one|\n2. two\n3. three\nafter", "1. one\n2. |\n3. two\n4. three\nafter"],
    ["3) c|", "3) c\n4) |"],
    ["text\n- |", "text\n|"],
    ["- a\n1.|", "- a\n|"],
    ["plain|", null],
  ])("Shift+Enter in %j", (s, want) => {
    const [text, caret] = at(s);
    const edit = continueList(text, caret);
    if (want === null) return expect(edit).toBe(null);
    expect(edit!.text.slice(0, edit!.caret) + "|" + edit!.text.slice(edit!.caret)).toBe(want);
  });
});

describe("slash commands", () => {
  const cmds = [
    { name: "review", description: "Review the code" },
    { name: "plugin:deploy", description: "Ship it" },
    { name: "mine", description: "My thing (user)" },
    { name: "compact", description: "Compact the chat", aliases: ["squash"] },
    { name: "preview", description: "Look" },
  ];

  it("orders recently used, own, then plugin and user commands", () => {
    expect(rankCommands(cmds, "", ["compact", "gone"]).map((c) => c.name)).toEqual(["compact", "review", "preview", "plugin:deploy", "mine"]);
  });

  it.each<[string, string[], number]>([
    ["", ["compact", "gone"], 1],
    ["", ["gone"], 0],
    ["", ["compact", "review", "preview", "mine", "plugin:deploy"], 4],
    ["re", ["review"], 0],
  ])("puts %j with recent %j under the recently used heading: %i rows", (query, recent, count) => {
    expect(recentShownCount(cmds, query, recent)).toBe(count);
  });

  it("ranks a query by name, alias, after colon, contains, description", () => {
    expect(rankCommands(cmds, "sq", []).map((c) => c.name)).toEqual(["compact"]);
    expect(rankCommands(cmds, "de", []).map((c) => c.name)).toEqual(["plugin:deploy", "review"]);
    expect(rankCommands(cmds, "view", []).map((c) => c.name)).toEqual(["review", "preview"]);
    expect(rankCommands(cmds, "re", []).map((c) => c.name)).toEqual(["review", "preview"]);
    expect(rankCommands(cmds, "chat", []).map((c) => c.name)).toEqual(["compact"]);
  });

  it("keeps 20 recent commands, newest first", () => {
    let recent: string[] = [];
    for (let i = 0; i < 25; i++) recent = rememberCommand(recent, `c${i}`);
    recent = rememberCommand(recent, "c10");
    expect(recent.length).toBe(20);
    expect(recent.slice(0, 2)).toEqual(["c10", "c24"]);
  });

  it("picks a command in place of the first word", () => {
    expect(pickCommand("/rev the diff", "review")).toEqual({ text: "/review the diff", caret: 8 });
    expect(pickCommand("/rev", "review")).toEqual({ text: "/review ", caret: 8 });
    expect(leadingCommand("/review now")).toBe("review");
    expect(leadingCommand("//x")).toBe(null);
  });
});

describe("placeholder, button and put-back", () => {
  it("joins the placeholder's parts", () => {
    expect(placeholder({ newTask: true })).toBe("Describe a task. @files. /skills.");
    expect(placeholder({ newTask: false, otherTasks: true, github: true })).toBe("Follow-up. @files. /skills. &tasks. #issues and PRs.");
    expect(placeholder({ newTask: false, botChat: true, otherTracker: true })).toBe("Follow-up. @bots. /skills. #issues.");
  });

  it("stops a running turn only with an empty field", () => {
    expect(sendButton("", true)).toEqual({ kind: "stop", label: "Stop" });
    // Attached files do not make an empty field a send while the turn runs;
    // blanks are text, so the field is not empty.
    expect(sendButton("  ", true)).toEqual({ kind: "send", label: "Send — queued onto this turn" });
    expect(sendButton("x", true)).toEqual({ kind: "send", label: "Send — queued onto this turn" });
    expect(sendButton("x", false)).toEqual({ kind: "send", label: "Send" });
    expect(sendButton("", false)).toEqual({ kind: "send", label: "Send" });
  });

  it("puts a queued text back on a new line and labels drafts", () => {
    expect(putBack("", "queued")).toBe("queued");
    expect(putBack("now", "queued")).toBe("now\nqueued");
    expect(draftLabel("  \n first line \nsecond")).toBe("first line");
    expect(draftLabel("   ")).toBe("Empty draft");
  });
});

describe("the line above the field", () => {
  const none = { error: false, harnessDiffers: false, holdSend: false, continueAt: false, continueOff: false };
  it.each([
    ["nothing", {}, null],
    ["an error before everything", { error: true, harnessDiffers: true, holdSend: true, continueAt: true }, "error"],
    ["the next agent before an update that holds sending", { harnessDiffers: true, holdSend: true }, "harness"],
    ["an update before the usage-limit wait", { holdSend: true, continueAt: true }, "holdSend"],
    ["the wait with its switch on", { continueAt: true }, "continueOn"],
    ["the wait with its switch off", { continueAt: true, continueOff: true }, "continueOff"],
    ["a switch off without a wait", { continueOff: true }, null],
  ])("%s", (_name, given, shown) => {
    expect(aboveField({ ...none, ...given })).toBe(shown);
  });
});
