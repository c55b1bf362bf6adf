import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { navigation } from "../frame/navigation";
import { BackgroundTasks, QueuedBubble, QueueHint } from "./LiveBlock";

// The count of background tasks is a way to the side panel that lists them.
describe("the background tasks line", () => {
  it.each([
    [1, "1 Background Task", "Show 1 background task in the subagent panel"],
    [3, "3 Background Tasks", "Show 3 background tasks in the subagent panel"],
  ])("with %i task(s) is a button reading %s", (count, text, label) => {
    const html = renderToStaticMarkup(<BackgroundTasks sessionId="s1" count={count} />);
    expect(html).toMatch(/^<button /);
    expect(html).toContain(`aria-label="${label}"`);
    expect(html).toContain(`>${text}</button>`);
  });

  it("opens the session's panel on its subagents view", () => {
    const element = BackgroundTasks({ sessionId: "s7", count: 2 });
    (element.props as { onClick: () => void }).onClick();
    expect(navigation.get().panels["s7"]).toMatchObject({ open: true, tab: "more" });
  });
});

// A queued message shows its pictures as a sent one does; other files stay
// out of the strip.
describe("a queued message", () => {
  it("draws its pictures above its dimmed text", () => {
    const html = renderToStaticMarkup(<QueuedBubble q={{ id: "q1", text: "look", attachmentPaths: ["/up/a.png", "/up/notes.txt", "/up/b.JPG"] }} />);
    expect(html).toContain("data-dim");
    expect(html.match(/class="tl-thumb[ "]/g)).toHaveLength(2);
    expect(html).not.toContain("notes.txt");
    expect(html.indexOf("tl-thumbs")).toBeLessThan(html.indexOf("look"));
  });

  it("without pictures is its text alone", () => {
    const html = renderToStaticMarkup(<QueuedBubble q={{ text: "later", attachmentPaths: ["/up/a.txt"] }} />);
    expect(html).not.toContain("tl-thumbs");
    expect(html).toContain(">later<");
  });
});

// Under the queue: "Esc to cancel", and "Now" with its key where the agent
// takes no message mid-turn.
describe("the queue's hint", () => {
  it.each([
    ["fx", true],
    ["opencode", true],
    ["claude_code", false],
  ])("for %s offers Now: %s", (harness, now) => {
    const html = renderToStaticMarkup(<QueueHint harness={harness} onNow={() => {}} />);
    expect(html).toContain("Esc to cancel");
    if (!now) return expect(html).not.toContain("Now");
    expect(html).toMatch(/title="Now \((Ctrl\+|⌘)⏎\)"/);
    expect(html).toContain(">Now</button>");
  });
});
