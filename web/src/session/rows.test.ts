import { describe, expect, it } from "vitest";

import { isTinted, parseBubble, splitRelayed } from "./bubble";
import { partialAddedLines, partialField } from "./LiveBlock";
import { numberedRange } from "./rows";
import { compactedText, permissionDeniedText, rateLimitedText, reactionLabel, REACTIONS, retryText, secretAnsweredText } from "./texts";
import { callLabel, callTarget, diffCounts, foldTodos, groupVerb, isOrdinaryRefusal, mcpLabel, plural, TOOL_TABLE, toolWords } from "./tools";

describe("tool table", () => {
  it("has the 72 names with verbs and nouns", () => {
    expect(Object.keys(TOOL_TABLE)).toHaveLength(72);
    const rows: [string, string, string, string][] = [
      ["Read", "Reading", "Read", "file"],
      ["Edit", "Editing", "Edited", "file"],
      ["Write", "Writing", "Wrote", "file"],
      ["Bash", "Bash", "Bash", "command"],
      ["powershell", "PowerShell", "PowerShell", "command"],
      ["Grep", "Searching", "Searched", "pattern"],
      ["WebFetch", "Fetching", "Fetched", "page"],
      ["WebSearch", "Searching web", "Searched web", "query"],
      ["AskUserQuestion", "Asking", "Asked", "question"],
      ["Skill", "Reading Skill", "Read Skill", "skill"],
      ["ls", "Listing", "Listed", "directory"],
      ["subagent", "Delegating", "Delegated", "task"],
      ["subagent_wait", "Waiting for subagents", "Waited for subagents", "wait"],
      ["toolbox_search", "Searching tools", "Searched tools", "search"],
      ["TodoWrite", "Todo", "Todo", "todo list"],
      ["monitor", "Watching", "Watched", "command"],
      ["use_tool", "Running", "Ran", "tool"],
      ["scheduler_create", "Scheduling", "Scheduled", "task"],
      ["enter_plan_mode", "Entering plan mode", "Entered plan mode", "plan"],
      ["exit_plan_mode", "Presenting plan", "Presented plan", "plan"],
      ["sleep", "Waiting", "Waited", "pause"],
    ];
    for (const [name, present, past, noun] of rows) expect(toolWords(name)).toEqual({ present, past, noun });
    expect(toolWords("frobnicate")).toEqual({ present: "frobnicate", past: "frobnicate", noun: "call" });
  });

  it("picks the toolbox and subagent rows from the input", () => {
    expect(toolWords("toolbox", { search: "git" }).present).toBe("Searching tools");
    expect(toolWords("toolbox", { kind: "skill" }).present).toBe("Reading Skill");
    expect(toolWords("toolbox", { open: "x" })).toBe(TOOL_TABLE.toolbox_open);
    expect(toolWords("subagent", { action: "wait" }).past).toBe("Waited for subagents");
    expect(toolWords("subagent", { action: "spawn" }).present).toBe("Delegating");
  });

  it("uses the group verbs and pluralises nouns", () => {
    expect(groupVerb("Bash", true)).toBe("Running");
    expect(groupVerb("Bash", false)).toBe("Ran");
    expect(groupVerb("TodoWrite", false)).toBe("Updated");
    expect(groupVerb("WebSearch", true)).toBe("Searching");
    expect(groupVerb("Read", false)).toBe("Read");
    expect(plural("file", 3)).toBe("files");
    expect(plural("query", 2)).toBe("queries");
    expect(plural("key", 2)).toBe("keys");
    expect(plural("directory", 1)).toBe("directory");
  });

  it("labels MCP tools by server and method", () => {
    expect(mcpLabel("mcp__github_tools__create-issue")).toEqual({ server: "Github Tools", method: "Create Issue" });
    expect(mcpLabel("linear · list_issues")).toEqual({ server: "Linear", method: "List Issues" });
    expect(callLabel("mcp__fs__read_file", {}, false)).toBe("MCP Fs Read File");
    expect(callLabel("Read", {}, true)).toBe("Reading");
    expect(callLabel("Read", {}, false)).toBe("Read");
  });

  it("finds a call's target in order", () => {
    const t = (name: string, input: Record<string, unknown>, title?: string, toolType?: string) => callTarget(name, input, title, toolType)?.text;
    expect(t("Read", { file_path: "/a/b/c/d.ts" }, "Given title")).toBe("Given title");
    expect(t("Read", { file_path: "/a/b/c/d.ts" })).toBe("c/d.ts");
    expect(callTarget("Read", { file_path: "/a/b/c/d.ts" })?.path).toBe("/a/b/c/d.ts");
    expect(t("Skill", { skill: "pdf" })).toBe("pdf");
    expect(t("skill", { location: "/skills/deploy/SKILL.md" })).toBe("SKILL.md");
    expect(t("skill", { name: "deploy" })).toBe("deploy");
    expect(t("toolbox", { search: "git" })).toBe("git");
    expect(t("subagent", { action: "message", agent: "a7" })).toBe("a7");
    expect(t("use_tool", { tool_name: "jira" })).toBe("jira");
    expect(t("Grep", { pattern: "TODO", path: "/src" })).toBe("TODO");
    expect(t("x", { request: { task: "do it" } })).toBe("do it");
    expect(t("x", { command: "ls -la" }, undefined, "shell")).toBe("ls -la");
    expect(t("x", { url: "https://e.com" }, undefined, "web")).toBe("https://e.com");
    expect(t("Task", { subagent_type: "Explore" }, undefined, "subagent_spawn")).toBe("Explore");
    expect(t("x", { prompt: "hello" })).toBe("hello");
    expect(t("x", {})).toBeUndefined();
  });

  it("tells ordinary refusals from errors", () => {
    for (const text of [
      "cd: /tmp is isolated in the worktree",
      "ls: foo: No such file or directory",
      "zsh: no matches found: *.x",
      "bash: rg: command not found: rg",
      "first line\nBlocked: outside the project",
    ]) {
      expect(isOrdinaryRefusal(text)).toBe(true);
    }
    expect(isOrdinaryRefusal("TypeError: x is undefined")).toBe(false);
  });

  it("folds to-do lists and counts diff lines", () => {
    const todos = foldTodos([
      {
        todos: [
          { id: "1", content: "a", status: "pending" },
          { id: "2", content: "b", status: "weird" },
        ],
      },
      {
        merge: true,
        todos: [
          { id: "1", content: "a", status: "completed" },
          { id: "3", content: "c", status: "in_progress" },
        ],
      },
    ]);
    expect(todos.map((t) => `${t.id}:${t.status}`)).toEqual(["1:completed", "2:pending", "3:in_progress"]);
    expect(foldTodos([{ todos: [{ id: "1", content: "a" }] }, { todos: [] }])).toEqual([]);
    expect(diffCounts(["--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d"])).toEqual({ added: 2, removed: 1 });
  });
});

describe("user bubbles", () => {
  it("takes the relayed header off and reads the sender", () => {
    const text =
      '[message from the Nolm session "Fix \\"the\\" login" (0190-aa) on laptop, which this machine cannot message back; it asks for an answer: end your turn with it, written for that bot, and Nolm passes it back]\n\nPlease check.';
    const { header, body } = splitRelayed(text);
    expect(body).toBe("Please check.");
    expect(header).toEqual({
      kind: "session",
      title: 'Fix \\"the\\" login',
      sessionId: "0190-aa",
      machine: "laptop",
      cannotReply: true,
      asks: true,
      reply: false,
    });
    const reply = splitRelayed('[reply from the Nolm bot "Helper" (b-1) to your question, passed back by Nolm; it needs no answer]\n\nYes.');
    expect(reply.body).toBe("Yes.");
    expect(reply.header).toMatchObject({ kind: "bot", title: "Helper", reply: true, asks: false });
    for (const plain of ["[message from someone]\n\nhi", '[message from the Nolm session "x" (1)]no blank line', "hello"]) {
      expect(splitRelayed(plain).header).toBeNull();
    }
  });

  it("parses mentions, issues, links and emphasis", () => {
    expect(parseBubble("see @src/app/main.tsx:12 and @README.md, #42, ENG-7 #ENG-7 https://e.com/a. **now** _soft_ a_b_c")).toEqual([
      { kind: "text", text: "see " },
      { kind: "mention", path: "src/app/main.tsx", name: "main.tsx", line: 12 },
      { kind: "text", text: " and " },
      { kind: "mention", path: "README.md,", name: "README.md," },
      { kind: "text", text: " " },
      { kind: "issue", key: "42" },
      { kind: "text", text: ", ENG-7 " },
      { kind: "issue", key: "ENG-7" },
      { kind: "text", text: " " },
      { kind: "link", href: "https://e.com/a" },
      { kind: "text", text: ". " },
      { kind: "strong", text: "now" },
      { kind: "text", text: " " },
      { kind: "em", text: "soft" },
      { kind: "text", text: " a_b_c" },
    ]);
    expect(parseBubble("mail@example.com")).toEqual([{ kind: "text", text: "mail@example.com" }]);
    expect(isTinted("/greptile review")).toBe(true);
    expect(isTinted("/check-pr")).toBe(true);
    expect(isTinted("/greptiles")).toBe(false);
    expect(isTinted("please /greptile")).toBe(false);
  });

  it("reads the reference forms the composer writes", () => {
    const bot = "0b7e4c1a-1f2d-4c3b-9a8e-123456789abc";
    const task = "5d6e7f80-1234-4abc-8def-0123456789ab";
    const known = (id: string) => id === bot;
    const cases: [string, unknown[]][] = [
      [
        `ask @Reviewer Bot (${bot}) now`,
        [
          { kind: "text", text: "ask " },
          { kind: "bot", botId: bot, name: "Reviewer Bot" },
          { kind: "text", text: " now" },
        ],
      ],
      [
        `@Someone (${task})`,
        [
          { kind: "mention", path: "Someone", name: "Someone" },
          { kind: "text", text: ` (${task})` },
        ],
      ],
      [
        `see &Fix login (${task}).`,
        [
          { kind: "text", text: "see " },
          { kind: "session", sessionId: task, title: "Fix login" },
          { kind: "text", text: "." },
        ],
      ],
      [
        "#owner/repo#12 and (#nol-53) '#9'",
        [
          { kind: "issue", key: "owner/repo#12" },
          { kind: "text", text: " and (" },
          { kind: "issue", key: "NOL-53" },
          { kind: "text", text: ") '" },
          { kind: "issue", key: "9" },
          { kind: "text", text: "'" },
        ],
      ],
      [
        "[#9]",
        [
          { kind: "text", text: "[" },
          { kind: "issue", key: "9" },
          { kind: "text", text: "]" },
        ],
      ],
      [
        "(see https://e.com/a_(b)), [docs](https://e.com/d) done",
        [
          { kind: "text", text: "(see " },
          { kind: "link", href: "https://e.com/a_(b)" },
          { kind: "text", text: "), " },
          { kind: "link", href: "https://e.com/d", text: "docs" },
          { kind: "text", text: " done" },
        ],
      ],
      [
        "__bold__ ~~gone~~ `a * b` **open",
        [
          { kind: "strong", text: "bold" },
          { kind: "text", text: " " },
          { kind: "struck", text: "gone" },
          { kind: "text", text: " " },
          { kind: "code", text: "a * b" },
          { kind: "text", text: " **open" },
        ],
      ],
    ];
    for (const [text, pieces] of cases) expect(parseBubble(text, known), text).toEqual(pieces);
  });
});

describe("row texts", () => {
  const now = new Date(2026, 11, 19, 10, 0, 0).getTime();
  it("reads permission denials, limits, compaction, secrets and retries", () => {
    expect(permissionDeniedText("User denied the Bash call\nmore")).toBe("User denied the Bash call");
    expect(permissionDeniedText("Not allowed here")).toBe("Permission denied. Not allowed here");
    expect(permissionDeniedText(`${"x".repeat(41)} denied`)).toBe(`Permission denied. ${"x".repeat(41)} denied`);
    const tomorrow = new Date(2026, 11, 20, 15, 30).getTime();
    expect(rateLimitedText({ usingOverage: true }, now)).toEqual({ text: "Plan limit reached — now billed as usage.", error: false });
    expect(rateLimitedText({ resetsAt: tomorrow / 1000, overageDisabledReason: "org_level_disabled" }, now)).toEqual({
      text: "Usage limit reached. Resets 15:30 tomorrow. Your organization has overage turned off.",
      error: true,
    });
    expect(compactedText({ preTokens: 150_000, postTokens: 20_000 })).toBe("Compacted · Saved 130k tokens");
    expect(compactedText({ preTokens: 5, postTokens: 5 })).toBe("Compacted");
    expect(secretAnsweredText({ outcome: "declined", name: "KEY" })?.text).toBe("Declined KEY");
    expect(secretAnsweredText({ outcome: "declined", name: "KEY", task: { title: "T" } })?.text).toBe("Declined KEY for");
    expect(secretAnsweredText({ outcome: "saved", name: "KEY", task: { title: "T" } })?.text).toBe("Sent KEY to");
    expect(secretAnsweredText({ outcome: "used", name: "KEY", auto: true })?.text).toBe("Used saved KEY without asking");
    expect(secretAnsweredText({ outcome: "used", name: "KEY", auto: true, task: { title: "T" } })?.text).toBe("Sent KEY to");
    expect(secretAnsweredText({ outcome: "saved", name: "KEY", kept: true })?.text).toBe("Saved KEY on this machine");
    expect(secretAnsweredText({ outcome: "saved", name: "KEY" })?.text).toBe("Saved KEY for 24 hours");
    expect(secretAnsweredText({ outcome: "timed_out", name: "KEY" })).toBeNull();
    expect(retryText({ attempt: 2, maxRetries: 10, status: 529, reason: "overloaded" })).toBe("Retrying — attempt 2 of 10 (529 overloaded)");
    expect(retryText({ attempt: 1, maxRetries: 0 })).toBe("Retrying — attempt 1");
    expect(retryText({ message: "Waiting for the API" })).toBe("Waiting for the API");
    expect(REACTIONS.map((r) => r.label)).toEqual(["Like", "Dislike", "Love", "Laughing", "Celebrating", "Done", "Seen", "Sad"]);
    expect(reactionLabel("👍", true)).toBe("You reacted: Like");
    expect(reactionLabel("😢", false)).toBe("Bot reacted: Sad");
  });

  it("reads a tool's partial input while it streams", () => {
    const partial = '{"file_path":"/src/a.ts","content":"one\\ntwo\\nthr';
    expect(partialField(partial, ["file_path"])).toBe("/src/a.ts");
    expect(partialAddedLines(partial)).toBe(3);
    expect(partialField('{"comm', ["command"])).toBeUndefined();
  });
});

describe("a read's numbered range", () => {
  it.each([
    ["    40\tconst a = 1;\n    41\t\n    42\t}\n", { first: 40, text: "const a = 1;\n\n}" }],
    ["7→x\n8→y", { first: 7, text: "x\ny" }],
    // gaps, text without numbers, and nothing at all are no range
    ["  1\ta\n  3\tb", null],
    ["File does not exist.", null],
    ["", null],
  ])("%j", (text, want) => {
    expect(numberedRange(text)).toEqual(want);
  });
});
