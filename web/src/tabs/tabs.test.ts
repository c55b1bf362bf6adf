import { describe, expect, it } from "vitest";
import {
  addTabOffers,
  closeMember,
  closeTab,
  cycleTab,
  fileTabLabels,
  groupLabel,
  groupOf,
  CLOSED_KEPT,
  initialTabs,
  keepTabs,
  leadMember,
  moveMember,
  moveTab,
  openTab,
  pickTab,
  reopenTab,
  detachMember,
  splitOffer,
  splitTab,
  tabKind,
  taskMachine,
  type TabState,
} from "./tabs";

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

  it("reopens the last 25 closed tabs, the most recent first", () => {
    const keys = Array.from({ length: 30 }, (_, i) => `file:/w/f${String(i).padStart(2, "0")}.ts`);
    let s = open(...keys);
    for (const k of keys) s = closeTab(s, k);
    for (const k of keys.slice(5).reverse()) {
      s = reopenTab(s);
      expect(s.active).toBe(k);
    }
    expect(reopenTab(s)).toBe(s);
    expect(s.order).toEqual(["chat", ...keys.slice(5)]);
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

  it("keeps the last 25 of 30 closed tabs, the oldest dropped first", () => {
    let s = initialTabs();
    for (let i = 0; i < 30; i++) s = closeTab(openTab(s, `subagent:${i}`), `subagent:${i}`);
    expect(s.closed.length).toBe(CLOSED_KEPT);
    expect(s.closed[0].key).toBe("subagent:5");
    expect(s.closed[CLOSED_KEPT - 1].key).toBe("subagent:29");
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
    expect([...fileTabLabels(["/w/src/index.ts", "/w/test/index.ts", "/w/a.md"]).values()]).toEqual(["index.ts — src", "index.ts — test", "a.md"]);
  });
});

describe("adding a tab and naming a task's machine", () => {
  it("offers Diff, Files and Browser until both Diff and Files are open", () => {
    const cases: [string[], string[] | null][] = [
      [["chat"], ["Diff", "Files", "Browser"]],
      [
        ["chat", "changes"],
        ["Diff", "Files", "Browser"],
      ],
      [
        ["chat", "files"],
        ["Diff", "Files", "Browser"],
      ],
      [["chat", "changes", "files"], null],
    ];
    for (const [order, labels] of cases) expect(addTabOffers(order)?.map((o) => o.label) ?? null).toEqual(labels);
  });

  it("names the machine of a task held elsewhere, none for this machine or other tabs", () => {
    const serverOf = (id: string) => (id === "far" ? "box" : "local");
    const cases: [string, string | null][] = [
      ["task:far", "box"],
      ["task:near", null],
      ["subagent:far", null],
      ["chat", null],
    ];
    for (const [key, machine] of cases) expect(taskMachine(key, serverOf, "local")).toBe(machine);
  });
});

describe("splitting the page with a tab", () => {
  // chat active, a task and a file open behind it.
  const base = (): TabState => ({ ...open("task:t1", "file:/w/a.ts", "subagent:s"), active: "chat" });

  it("offers a side only for tabs that split out and only when the area is wide enough", () => {
    const cases: [string, string, number, number, string | null][] = [
      // key, active, pointer x, area width, label
      ["task:t1", "chat", 100, 726, "Split left"],
      ["task:t1", "chat", 500, 726, "Split right"],
      ["task:t1", "chat", 100, 725, null], // 360 + 360 + 6
      ["file:/w/a.ts", "chat", 700, 686, "Split right"], // 360 + 320 + 6
      ["file:/w/a.ts", "chat", 700, 685, null],
      ["subagent:s", "chat", 100, 2000, null], // a subagent's tab stays in the strip
      ["chat", "task:t1", 100, 2000, null],
      ["task:t1", "task:t1", 100, 2000, null], // the active tab has nothing to pair with
      ["task:t9", "chat", 100, 2000, null], // not open
      ["page:3", "chat", 100, 2000, null], // pages only where the native view can be pinned
    ];
    for (const [key, active, x, width, label] of cases) {
      expect(splitOffer({ ...base(), active }, key, x, width)?.label ?? null, `${key} over ${active} at ${x}/${width}`).toBe(label);
    }
  });

  it("splits a browser page out where pages can be pinned, and a closed pane puts it back after its group", () => {
    const s0 = { ...base(), order: [...base().order, "page:3", "blank:1"] };
    expect(splitOffer(s0, "page:3", 700, 686, true)?.label).toBe("Split right");
    // A blank tab has no page to pin.
    expect(splitOffer(s0, "blank:1", 700, 2000, true)).toBeNull();
    const s1 = splitTab(s0, "page:3", "right", true);
    const g = groupOf(s1, s1.active)!;
    expect(g.members).toEqual(["chat", "page:3"]);
    const s2 = detachMember(s1, g.key, "page:3");
    expect(s2.groups).toEqual([]);
    expect(s2.order.slice(0, 2)).toEqual(["chat", "page:3"]);
    expect(s2.active).toBe("chat");
    expect(detachMember(s1, g.key, "chat")).toBe(s1);
  });

  it("groups the dropped tab with the active one on its side; a third member needs room for three", () => {
    let s = splitTab(base(), "task:t1", "left");
    const g = groupOf(s, s.active)!;
    expect(g.members).toEqual(["task:t1", "chat"]);
    expect(g.lead).toBe("task:t1");
    expect(s.order).toEqual([g.key, "file:/w/a.ts", "subagent:s"]);
    expect(groupLabel(g.members, (k) => (k === "chat" ? "Fix login" : "Task one"))).toBe("Task one and Fix login");
    expect(splitOffer(s, "file:/w/a.ts", 900, 1050)).toBeNull();
    expect(splitOffer(s, "file:/w/a.ts", 900, 1052)?.side).toBe("right");
    s = splitTab(s, "file:/w/a.ts", "right");
    expect(groupOf(s, s.active)!.members).toEqual(["task:t1", "chat", "file:/w/a.ts"]);
    expect(s.order).toEqual([g.key, "subagent:s"]);
    // The group holds the chat: it keeps the first place.
    expect(moveTab(s, g.key, 1)).toBe(s);
    expect(moveTab(s, "subagent:s", 0)).toBe(s);
  });

  it("moves members, passes the lead on when the lead closes and gives the place back to the last member", () => {
    let s = splitTab(splitTab(base(), "task:t1", "right"), "file:/w/a.ts", "right");
    const key = s.active;
    expect(groupOf(moveMember(s, key, "file:/w/a.ts", 0), key)!.members).toEqual(["file:/w/a.ts", "chat", "task:t1"]);
    expect(moveMember(s, key, "chat", 0)).toBe(s);
    // The file leads and is last: closing it passes the lead to the member before it.
    s = closeTab(s, key);
    expect(groupOf(s, key)!.members).toEqual(["chat", "task:t1"]);
    expect(groupOf(s, key)!.lead).toBe("task:t1");
    s = leadMember(s, key, "chat");
    // The chat leads and cannot close; the task can, from its own pane.
    expect(closeTab(s, key)).toBe(s);
    s = closeMember(s, key, "task:t1");
    expect(s.groups).toEqual([]);
    expect(s.order).toEqual(["chat", "subagent:s"]);
    expect(s.active).toBe("chat");
    // Reopening brings the task back as a tab of its own.
    s = reopenTab(s);
    expect(s.order).toEqual(["chat", "task:t1", "subagent:s"]);
    expect(s.active).toBe("task:t1");
  });

  it("shows a member's group when the member is opened, and drops members whose subject is gone", () => {
    let s = splitTab(base(), "task:t1", "right");
    const key = s.active;
    s = openTab({ ...s, active: "subagent:s" }, "chat");
    expect(s.active).toBe(key);
    expect(groupOf(s, key)!.lead).toBe("chat");
    s = keepTabs(s, (k) => k !== "task:t1");
    expect(s.groups).toEqual([]);
    expect(s.order[0]).toBe("chat");
    expect(s.active).toBe("chat");
  });
});
