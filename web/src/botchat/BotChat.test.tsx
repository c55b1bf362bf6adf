import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { BotChat } from "./BotChat";
import { buildChatItems, focusRange, type ChatItem } from "./items";
import { focusScrollTop } from "./focus";
import { seedAvatar } from "./face";
import { recordedChat } from "./fixtures/recorded";

const text = (html: string) =>
  html
    .replace(/<[^>]+>/g, " ")
    .replace(/\s+/g, " ")
    .trim();

describe("the bot chat drawn from a recorded log", () => {
  const items = buildChatItems(recordedChat());
  const now = Date.parse("2026-12-20T10:00:00.000Z");
  const html = renderToStaticMarkup(
    <BotChat
      sessionId="0193f1c2-0000-7000-8000-00000000b0c1"
      items={items}
      now={now}
      unreadOnOpen
      titleOf={(id) => (id.endsWith("a1") ? "Fix the login bug" : undefined)}
      botName={() => "helper"}
    />,
  );
  const shown = text(html);

  it("draws the conversation's lines in their words", () => {
    for (const line of [
      "Please fix the login bug 👍",
      "Started a new task Fix the login bug",
      "Messaged Fix the login bug",
      "3 messages with Fix the login bug",
      "Messaged helper",
      "Reply from helper Looks good to me.",
      "Rule Run the tests before pushing Undo",
      "New skill How this project deploys Undone",
      "Started a new task Ship the nightly fix",
      "Saved STRIPE_KEY on this machine",
      "API rate limit reached",
    ]) {
      expect(shown).toContain(line);
    }
  });

  it("puts time lines before the first item and after gaps of 15 minutes", () => {
    const times = [...html.matchAll(/class="bc-time"[^>]*>([^<]*)</g)].map((m) => m[1]);
    const hhmm = (iso: string) => {
      const d = new Date(iso);
      return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    };
    expect(times).toEqual([
      `Yesterday ${hhmm("2026-12-19T09:00:00.000Z")}`,
      `Yesterday ${hhmm("2026-12-19T09:20:00.000Z")}`,
      `Yesterday ${hhmm("2026-12-19T09:41:00.000Z")}`,
      `Today ${hhmm("2026-12-20T08:00:00.000Z")}`,
    ]);
  });

  it("marks the first reply after the user's last message as new, only when unread", () => {
    expect(html.indexOf('aria-label="New messages"')).toBeGreaterThan(html.indexOf("Thanks!"));
    expect(html.indexOf('aria-label="New messages"')).toBeLessThan(html.indexOf("You&#x27;re welcome."));
    const read = renderToStaticMarkup(<BotChat sessionId="s" items={items} now={now} />);
    expect(read).not.toContain("New messages");
  });

  it("keeps markup in messages as text", () => {
    expect(html).toContain("Thanks! &lt;b&gt;bold&lt;/b&gt;");
    expect(html).not.toContain("<b>bold</b>");
  });

  it("shows the streaming reply, else the working line", () => {
    expect(text(renderToStaticMarkup(<BotChat sessionId="s" items={[]} streaming="Half a rep" working="Thinking" />))).toBe("Half a rep");
    expect(text(renderToStaticMarkup(<BotChat sessionId="s" items={[]} working="Thinking" />))).toBe("Thinking");
  });
});

describe("focusing on what a task reported", () => {
  const ev = (id: string, payload: Record<string, unknown>) =>
    ({ id, sessionId: "chat", seq: 0, ts: "2026-12-20T09:00:00.000Z", subagent: null, payload }) as never;
  const report = (id: string, task: string, text: string) => ev(id, { type: "user_message", text, kickoff: true, from: { sessionId: task, title: task } });
  const items: ChatItem[] = buildChatItems([
    ev("u1", { type: "user_message", text: "Fix both bugs" }),
    report("r1", "task-a", "A: half done"),
    ev("a1", { type: "assistant_text", text: "Noted A." }),
    report("r2", "task-b", "B: done"),
    ev("a2", { type: "assistant_text", text: "Noted B." }),
    report("r3", "task-a", "A: all done"),
    ev("a3", { type: "assistant_text", text: "A is finished." }),
    ev("a4", { type: "assistant_text", text: "Merging it now." }),
    ev("u2", { type: "user_message", text: "Thanks" }),
    ev("a5", { type: "assistant_text", text: "Any time." }),
  ]);

  it("takes the task's last report and what follows, up to the next user message, report or bot message", () => {
    const keys = (r: { start: number; end: number } | null) => (r ? items.slice(r.start, r.end).map((i) => i.key) : null);
    expect(keys(focusRange(items, "task-a"))).toEqual(["r3", "a3", "a4"]);
    expect(keys(focusRange(items, "task-b"))).toEqual(["r2", "a2"]);
    expect(focusRange(items, "task-c")).toBeNull();
  });

  it("wraps those items, lit, and puts reaction controls under the replies", () => {
    const html = renderToStaticMarkup(
      <BotChat
        sessionId="chat"
        items={items}
        focus={{ chat: "chat", task: "task-a", at: 1 }}
        renderReaction={(id) => (
          <button className="react" data-for={id}>
            React
          </button>
        )}
      />,
    );
    const wrapped = /<div class="bc-focus" data-task="task-a" data-lit="true">(.*?)<\/div><div class="bc-item bc-user"/.exec(html)?.[1] ?? "";
    expect(text(wrapped)).toBe("From task-a A is finished. React Merging it now. React");
    expect(html.match(/bc-focus/g)).toHaveLength(1);
    expect([...html.matchAll(/data-for="([^"]+)"/g)].map((m) => m[1])).toEqual(["a1", "a2", "a3", "a4", "a5"]);
    expect(renderToStaticMarkup(<BotChat sessionId="chat" items={items} />)).not.toContain("bc-focus");
  });

  it("scrolls the wrapped items to 12 pixels below the scroller's top", () => {
    expect(focusScrollTop(400, 100, 700)).toBe(988);
    expect(focusScrollTop(0, 100, 90)).toBe(0);
  });
});

describe("faces", () => {
  it("take their shape and hue from the seed, the same seed always the same", () => {
    expect(seedAvatar("a")).toEqual({ shape: "round", hue: 80 });
    expect(seedAvatar("helper")).toEqual({ shape: "round", hue: 295 });
    expect(seedAvatar("0193f1c2-0000-7000-8000-0000000000a1")).toEqual(seedAvatar("0193f1c2-0000-7000-8000-0000000000a1"));
    const shapes = new Set(Array.from({ length: 60 }, (_, i) => seedAvatar(`bot ${i}`).shape));
    expect(shapes.size).toBeGreaterThan(5);
  });
});
