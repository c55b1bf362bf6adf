import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { BotRequests, cutDescription } from "./BotRequests";

const text = (html: string) => html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim();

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
