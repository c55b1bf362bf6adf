import { describe, expect, it } from "vitest";
import { recordedChat } from "./fixtures/recorded";
import { nolmCommands, nolmMessages, startsTask } from "./commandLine";
import { buildChatItems, learnedLabel, talkLabel, talkSessions, type ChatItem } from "./items";
import { needsTimeLine, timeLabel } from "./timeLine";

const A1 = "0193f1c2-0000-7000-8000-0000000000a1";

describe("the command lines a bot runs", () => {
  it.each<[string, string, unknown[]]>([
    ["a quoted text to a session", `nolm send ${A1} 'hello there'`, [{ kind: "session", target: A1, text: "hello there" }]],
    ["double quotes with escapes", `nolm send abcdef12 "say \\"hi\\" \\$HOME"`, [{ kind: "session", target: "abcdef12", text: 'say "hi" $HOME' }]],
    ["session send, options skipped", `nolm --ask session send --machine box --machine=b abcdef12 hi`, [{ kind: "session", target: "abcdef12", text: "hi" }]],
    ["a bot", `nolm bot send helper "look"`, [{ kind: "bot", bot: "helper", text: "look" }]],
    ["--help refuses", `nolm send abcdef12 "hi" --help`, []],
    ["-h refuses", `nolm send -h`, []],
    ["a target that is no id", `nolm send Fixer "hi"`, []],
    ["a short id", `nolm send abc1234 "hi"`, []],
    ["inside quotes is no command", `echo "nolm send abcdef12 hi"`, []],
    ["nolm only as a word", `xnolm send abcdef12 hi; nolmx send abcdef12 hi`, []],
    [
      "stops at ; & |",
      `nolm send abcdef12 one; nolm send abcdef13 two && nolm send abcdef14 three | cat`,
      [
        { kind: "session", target: "abcdef12", text: "one" },
        { kind: "session", target: "abcdef13", text: "two" },
        { kind: "session", target: "abcdef14", text: "three" },
      ],
    ],
    ["a line continuation", "nolm send \\\n  abcdef12 \\\n  'wrapped'", [{ kind: "session", target: "abcdef12", text: "wrapped" }]],
    [
      "a here-document through cat, unquoted",
      "nolm send abcdef12 $(cat <<EOF\nline one\nline two\nEOF\n)",
      [{ kind: "session", target: "abcdef12", text: "line one\nline two" }],
    ],
    [
      "a here-document through cat, quoted",
      `nolm send abcdef12 "$(cat <<'END'\nit's "quoted"\nEND\n)"`,
      [{ kind: "session", target: "abcdef12", text: `it's "quoted"` }],
    ],
    [
      "nolm inside a here-document is text",
      "cat <<EOF > notes.txt\nnolm send abcdef12 hi\nEOF\nnolm send abcdef13 real",
      [{ kind: "session", target: "abcdef13", text: "real" }],
    ],
  ])("%s", (_name, line, expected) => {
    expect(nolmMessages(line)).toEqual(expected);
  });

  it("knows the commands that start a task", () => {
    expect(startsTask("nolm new 'x'")).toBe(true);
    expect(startsTask("cd a && nolm session new --project a")).toBe(true);
    expect(startsTask("nolm new --help")).toBe(false);
    expect(startsTask("echo 'nolm new'")).toBe(false);
    expect(nolmCommands("nolm send -h")).toEqual([null]);
  });
});

describe("a bot's chat from a recorded log", () => {
  const items = buildChatItems(recordedChat());
  const kinds = items.map((i) => i.kind);
  const find = <K extends ChatItem["kind"]>(k: K) => items.filter((i): i is Extract<ChatItem, { kind: K }> => i.kind === k);

  it("turns the events into the conversation, in order", () => {
    expect(kinds).toEqual([
      "user",
      "assistant",
      "task",
      "talk",
      "assistant",
      "talk",
      "botSent",
      "botMessage",
      "learned",
      "learned",
      "task",
      "card",
      "user",
      "assistant",
      "notice",
      "notice",
    ]);
  });

  it("takes the bot's reaction to the user's message and drops blank replies", () => {
    const [first, second] = find("user");
    expect(first.reaction).toBe("👍");
    expect(second.reaction).toBeNull();
    expect(second.text).toBe("Thanks! <b>bold</b>");
    expect(find("assistant").map((a) => a.text)).toEqual(["On it, starting a task.", "The task is running; I'll tell you when it reports.", "You're welcome."]);
  });

  it("names the task a `nolm new` printed, and one the log started titled from its merge card", () => {
    const tasks = find("task");
    expect(tasks.map((t) => [t.sessionId, t.title])).toEqual([
      [A1, ""],
      ["0193f1c2-0000-7000-8000-0000000000a3", "Ship the nightly fix"],
    ]);
    expect(tasks[0].key).toBe("c1:0");
  });

  it("shows a here-document's text as the message, and a --help call as nothing", () => {
    const [messaged, exchange] = find("talk");
    expect(talkLabel(messaged)).toBe("Messaged");
    expect(messaged.items).toEqual([
      expect.objectContaining({ kind: "sent", target: A1, text: 'Look at auth.ts first.\nKeep the "remember me" tests.', key: "c2:0" }),
    ]);
    // two reports and the sent answer: one exchange
    expect(exchange.items.map((i) => i.kind)).toEqual(["report", "report", "sent"]);
    expect(talkLabel(exchange)).toBe("3 messages with");
    expect(talkSessions(exchange)).toEqual([A1]);
  });

  it("takes a bot's id from the client's line, and a bot's reply as a message from it", () => {
    const [sent] = find("botSent");
    expect(sent).toMatchObject({ bot: "helper", botId: "0193f1c2-0000-7000-8000-0000000000b2", text: "Can you review PR 12?" });
    const [reply] = find("botMessage");
    expect(reply).toMatchObject({ title: "helper", reply: true, text: "Looks good to me." });
  });

  it("lists each learned file, the undone one marked, with its label", () => {
    const learned = find("learned");
    expect(learned.map((l) => [learnedLabel(l.file), l.file.summary, l.undone])).toEqual([
      ["Rule", "Run the tests before pushing", false],
      ["New skill", "How this project deploys", true],
    ]);
    expect(learnedLabel({ path: "m", kind: "memory", change: "removed", summary: "" })).toBe("Removed memory");
    expect(learnedLabel({ path: "m", kind: "other", change: "changed", summary: "" })).toBe("Lesson");
  });

  it("hides the replies after a review kickoff, and a failed turn's repeated reply", () => {
    expect(items.some((i) => i.kind === "assistant" && i.text.includes("quietly"))).toBe(false);
    const notices = find("notice").map((n) => n.text);
    expect(notices).toEqual(["API rate limit reached", "Saved STRIPE_KEY on this machine"]);
    expect(items.some((i) => i.kind === "assistant" && i.text === "API rate limit reached")).toBe(false);
  });

  it("takes a started task only from a result line that is exactly its UUID", () => {
    const printed = (text: string) =>
      buildChatItems(
        recordedChat().map((e) =>
          e.payload.type === "tool_call_completed" && e.payload.callId === "c1" ? { ...e, payload: { ...e.payload, result: { text } } } : e,
        ),
      )
        .filter((i) => i.kind === "task")
        .map((t) => (t.kind === "task" ? t.sessionId : ""));
    expect(printed(`${A1}\r\n`)).toContain(A1);
    expect(printed(`  ${A1}`)).not.toContain(A1);
    expect(printed(`Started ${A1}`)).not.toContain(A1);
  });

  it("keeps a sent message out when its call failed", () => {
    const events = recordedChat().map((e) =>
      e.payload.type === "tool_call_completed" && e.payload.callId === "c2"
        ? { ...e, payload: { ...e.payload, result: { text: "no such task", isError: true } } }
        : e,
    );
    const [messaged] = buildChatItems(events).filter((i) => i.kind === "talk");
    expect(messaged.kind === "talk" && messaged.items.map((i) => i.kind)).toEqual(["report", "report", "sent"]);
  });
});

describe("time lines", () => {
  const now = new Date(2026, 11, 20, 10, 0).getTime();
  it.each<[Date, string]>([
    [new Date(2026, 11, 20, 8, 5), "Today 08:05"],
    [new Date(2026, 11, 19, 23, 59), "Yesterday 23:59"],
    [new Date(2026, 11, 16, 9, 0), "Wednesday 09:00"],
    [new Date(2026, 11, 1, 14, 30), "Tue, Dec 1 14:30"],
    [new Date(2025, 5, 3, 7, 0), "Tue, Jun 3 2025 07:00"],
  ])("%s reads %s", (at, text) => {
    expect(timeLabel(at.getTime(), now)).toBe(text);
  });
  it("stands before the first item and after 15 minutes", () => {
    expect(needsTimeLine(1000, null)).toBe(true);
    expect(needsTimeLine(15 * 60_000 - 1, 0)).toBe(false);
    expect(needsTimeLine(15 * 60_000, 0)).toBe(true);
  });
});
