import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { BotChat } from "./BotChat";
import { buildChatItems } from "./items";
import { recordedChat } from "./fixtures/recorded";

const text = (html: string) => html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim();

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
      "Started a new task F Fix the login bug",
      "Messaged F Fix the login bug",
      "3 messages with F Fix the login bug",
      "Messaged H helper",
      "Reply from H helper Looks good to me.",
      "Rule Run the tests before pushing Undo",
      "New skill How this project deploys Undone",
      "Started a new task S Ship the nightly fix",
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
