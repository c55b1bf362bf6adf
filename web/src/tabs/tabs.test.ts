import { describe, expect, it } from "vitest";
import { closeTab, cycleTab, fileTabLabels, initialTabs, keepTabs, moveTab, openTab, pickTab, reopenTab, tabKind, type TabState } from "./tabs";

const open = (...keys: string[]): TabState => keys.reduce((s, k) => openTab(s, k), initialTabs());

describe("the tab strip", () => {
  it("keeps the kinds in order: chat, Diff, Files, pages, files, picks, subagents, tasks", () => {
    const s = open("task:t1", "subagent:a1", "file:/w/a.ts", "changes", "page:1", "files", "task:t2");
    expect(s.order).toEqual(["chat", "changes", "files", "page:1", "file:/w/a.ts", "subagent:a1", "task:t1", "task:t2"]);
    expect(s.active).toBe("task:t2");
    expect(tabKind("pickfile:3:/w/x")).toBe("pick");
  });

  it("never closes the chat or a locked tab; the active tab gives way to its left neighbour, else the right", () => {
    const s = open("subagent:a", "subagent:b", "subagent:c");
    expect(closeTab(s, "chat")).toBe(s);
    expect(closeTab(s, "subagent:c", (k) => k === "subagent:c")).toBe(s);
    const left = closeTab({ ...s, active: "subagent:b" }, "subagent:b");
    expect(left.active).toBe("subagent:a");
    expect(left.order).toEqual(["chat", "subagent:a", "subagent:c"]);
    const inactive = closeTab({ ...s, active: "subagent:c" }, "subagent:a");
    expect(inactive.active).toBe("subagent:c");
  });

  it("reopens the last closed tab at its old position, Diff included", () => {
    let s = open("changes", "files", "subagent:a");
    s = closeTab({ ...s, active: "changes" }, "changes");
    expect(s.order).toEqual(["chat", "files", "subagent:a"]);
    s = closeTab(s, "subagent:a");
    s = reopenTab(s);
    expect(s.order).toEqual(["chat", "files", "subagent:a"]);
    s = reopenTab(s);
    expect(s.order).toEqual(["chat", "changes", "files", "subagent:a"]);
    expect(s.active).toBe("changes");
    expect(reopenTab(s)).toBe(s);
  });

  it("keeps at most 25 closed tabs", () => {
    let s = initialTabs();
    for (let i = 0; i < 30; i++) s = closeTab(openTab(s, `subagent:${i}`), `subagent:${i}`);
    expect(s.closed.length).toBe(25);
    expect(s.closed[0].key).toBe("subagent:5");
  });

  it("picks by digit, 9 the last, and cycles both ways wrapping", () => {
    const s = open("subagent:a", "subagent:b", "task:t");
    expect(pickTab(s, 0).active).toBe("chat");
    expect(pickTab(s, 1).active).toBe("subagent:a");
    expect(pickTab(s, 8).active).toBe("task:t");
    expect(pickTab(s, 6)).toBe(s);
    expect(cycleTab({ ...s, active: "task:t" }, 1).active).toBe("chat");
    expect(cycleTab({ ...s, active: "chat" }, -1).active).toBe("task:t");
  });

  it("moves a dragged tab, never before the chat, and drops tabs whose subject is gone", () => {
    const s = open("subagent:a", "subagent:b");
    expect(moveTab(s, "subagent:b", 1).order).toEqual(["chat", "subagent:b", "subagent:a"]);
    expect(moveTab(s, "subagent:b", 0)).toBe(s);
    const kept = keepTabs(s, (k) => k !== "subagent:b");
    expect(kept.order).toEqual(["chat", "subagent:a"]);
    expect(kept.active).toBe("chat");
  });

  it("names files, with the folder when two share a name", () => {
    expect([...fileTabLabels(["/w/src/index.ts", "/w/test/index.ts", "/w/a.md"]).values()]).toEqual([
      "index.ts — src",
      "index.ts — test",
      "a.md",
    ]);
  });
});
