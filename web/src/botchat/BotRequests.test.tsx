import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { PendingCards } from "../cards";
import { initialSelection, permissionKey } from "../cards/asks";
import { ChoiceRouter } from "../shortcuts";
import type { AgentEvent } from "../store/types";
import { BotRequests, cutDescription, REQUEST_DESCRIPTION_MAX } from "./BotRequests";

const text = (html: string) =>
  html
    .replace(/<[^>]+>/g, " ")
    .replace(/\s+/g, " ")
    .trim();

describe("the requests of a bot's tasks", () => {
  it("shows one task at a time with its position, and a task not loaded yet with Open", () => {
    const html = renderToStaticMarkup(
      <BotRequests
        tasks={[
          { sessionId: "t1", title: "Fix the login", events: null },
          { sessionId: "t2", title: "Write docs", events: [] },
        ]}
        renderCard={(t) => <div className="card">card of {t.sessionId}</div>}
        open={() => {}}
      />,
    );
    expect(text(html)).toBe("Fix the login Waiting for you ‹ 1/2 › Loading the request… Open");
    expect(html).toContain('aria-label="Previous request" disabled=""');
    const one = renderToStaticMarkup(
      <BotRequests tasks={[{ sessionId: "t2", title: "Write docs", events: [] }]} renderCard={(t) => <i>card of {t.sessionId}</i>} open={() => {}} />,
    );
    expect(text(one)).toBe("Write docs Waiting for you card of t2");
    expect(renderToStaticMarkup(<BotRequests tasks={[]} renderCard={() => null} open={() => {}} />)).toBe("");
  });

  it("cuts a permission's description to 140 characters", () => {
    expect(cutDescription("a".repeat(140))).toBe("a".repeat(140));
    const cut = cutDescription("b".repeat(200));
    expect(cut.length).toBe(140);
    expect(cut.endsWith("…")).toBe(true);
  });
});

describe("a bot's task cards beside its chat", () => {
  const long =
    "Run the migration script against the staging database, then compare the row counts of every table and report the tables that differ by more than one percent.";
  const ask = {
    id: "e1",
    sessionId: "task-1",
    seq: 1,
    ts: "2026-12-20T08:00:00Z",
    subagent: null,
    payload: {
      type: "permission_requested",
      requestId: "r1",
      toolUseId: "t1",
      toolName: "Bash",
      displayName: null,
      title: "Run",
      description: long,
      input: { command: "./migrate.sh" },
      blockedPath: null,
      decisionReason: null,
      decisionReasonType: null,
      agentId: null,
      options: [
        { id: "o1", label: "Allow once", kind: "once", behavior: "allow" },
        { id: "o2", label: "Deny", kind: "deny", behavior: "deny" },
      ],
    },
  } as unknown as AgentEvent;

  it("draws the first open ask with its description cut to 140 characters", () => {
    const html = renderToStaticMarkup(<PendingCards sessionId="task-1" requests={[ask]} rank={1} descriptionMax={REQUEST_DESCRIPTION_MAX} first />);
    expect(html).toContain(long.slice(0, REQUEST_DESCRIPTION_MAX - 1) + "…");
    expect(html).not.toContain(long);
    expect(renderToStaticMarkup(<PendingCards sessionId="task-1" requests={[ask]} />)).toContain(long);
  });

  it("take the keys at rank 1: below the chat's own card, and Enter answers the once option until a number picks another", () => {
    const router = new ChoiceRouter();
    const got: Record<string, string[]> = { chat: [], task: [] };
    const answers: string[] = [];
    const options = (ask.payload as unknown as { options: { id: string; label: string; kind: string; behavior: string }[] }).options;
    let taskSelected = initialSelection(options);
    const chat = router.register({ rank: 2, onKey: (k) => (got.chat.push(k), true), onState: () => {} });
    const task = router.register({
      rank: 1,
      onKey: (k) => {
        got.task.push(k);
        const r = permissionKey(options as never, taskSelected, k);
        taskSelected = r.selected;
        if (r.answer) answers.push(r.answer);
        return r.took;
      },
      onState: () => {},
    });
    router.setVisible(chat.id, true);
    router.setVisible(task.id, true);
    const key = (k: string) => ({
      key: k,
      metaKey: false,
      ctrlKey: false,
      altKey: false,
      shiftKey: false,
      target: { tagName: "DIV", getAttribute: () => null, closest: () => null },
    });
    router.handle(key("1") as never);
    expect(got).toEqual({ chat: ["1"], task: [] });
    // pressed in the task's card: its keys, Enter answering its once option
    router.clicked(task.id);
    expect(router.handle(key("Enter") as never)).toBe(true);
    expect(answers).toEqual(["o1"]);
    router.handle(key("2") as never);
    router.handle(key("Enter") as never);
    expect(answers).toEqual(["o1", "o2"]);
    router.setVisible(chat.id, false);
    router.clicked(chat.id);
    router.handle(key("1") as never);
    expect(got.task.at(-1)).toBe("1");
  });
});
