import { describe, expect, it } from "vitest";

import type { Project, SessionIndexItem } from "../store/types";
import {
  buildSections,
  buildTrees,
  draftLabel,
  draftSections,
  emptyText,
  FRESH_MS,
  projectHeading,
  settledRowsDrawn,
  showsChecksSpinner,
  type ListInput,
  type Section,
} from "./sections";
import { pinChange, rowMenu, settleButton } from "./menu";

const NOW = Date.parse("2026-12-19T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

function item(id: string, over: Partial<SessionIndexItem> = {}): SessionIndexItem {
  return {
    sessionId: id,
    harness: "claude_code",
    title: `Task ${id}`,
    status: "idle",
    cwd: "/repo",
    projectPath: "/repo",
    created: ago(60_000),
    modified: ago(60_000),
    archived: false,
    pinned: false,
    ...over,
  };
}

function input(items: SessionIndexItem[], over: Partial<ListInput> = {}): ListInput {
  return {
    items,
    statusOf: (i) => i.status,
    asking: new Set(),
    projects: [{ path: "/repo", name: "repo" }],
    space: null,
    projectFilter: null,
    query: "",
    settled: false,
    now: NOW,
    ...over,
  };
}

// "kind[:state]" → ids, in order.
function shape(sections: Section[]): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const s of sections) {
    const name = s.kind === "stage" ? `stage:${s.state}` : s.key;
    out[name] = s.rows.map((r) => r.item.sessionId);
  }
  return out;
}

describe("stages", () => {
  it("keeps fewer than three fresh rows in one stage, the most urgent", () => {
    const two = [item("a"), item("b", { modified: ago(1000) })];
    expect(shape(buildSections(input(two, { asking: new Set(["a"]) })))).toEqual({
      "stage:asking": ["b", "a"],
    });
    const three = [...two, item("c", { modified: ago(2000) })];
    expect(shape(buildSections(input(three, { asking: new Set(["a"]) })))).toEqual({
      "stage:asking": ["a"],
      "stage:idle": ["b", "c"],
    });
  });

  it("folds single-row stages of a merge list into the first, and a larger stage breaks the run", () => {
    const items = [
      item("ask", { modified: ago(1000) }),
      item("done", { status: "completed", modified: ago(2000) }),
      item("idle1", { modified: ago(3000) }),
      item("pr1", { branch: "p1", modified: ago(4000) }),
      item("pr2", { branch: "p2", modified: ago(5000) }),
      item("chk", { branch: "c1", modified: ago(6000) }),
      item("mrg", { branch: "m1", modified: ago(7000) }),
    ];
    const prOf = (_: string, branch: string | null | undefined) => {
      if (branch?.startsWith("p")) return { number: 1, state: "OPEN", open: true, merged: false, checksRunning: false };
      if (branch === "c1") return { number: 2, state: "OPEN", open: true, merged: false, checksRunning: true };
      if (branch === "m1") return { number: 3, state: "MERGED", open: false, merged: true, checksRunning: false };
      return undefined;
    };
    expect(shape(buildSections(input(items, { asking: new Set(["ask"]), prOf })))).toEqual({
      "stage:asking": ["ask", "done"],
      "stage:idle": ["idle1"],
      "stage:pr": ["pr1", "pr2"],
      // checks alone after a two-row stage starts a new run and takes merged
      "stage:checks": ["chk", "mrg"],
    });
  });

  it("gives a tree the stage of its most urgent row", () => {
    const items = [
      item("p", { modified: ago(5000) }),
      item("c", { parentSessionId: "p", status: "completed", modified: ago(6000) }),
      item("x", { modified: ago(1000) }),
      item("y", { modified: ago(2000) }),
    ];
    expect(shape(buildSections(input(items)))).toEqual({
      "stage:completed": ["p", "c"],
      "stage:idle": ["x", "y"],
    });
  });

  it("moves what is untouched for 72 hours to the aside stage unless a child is fresh", () => {
    const items = [
      item("old", { modified: ago(FRESH_MS + 1) }),
      item("oldParent", { modified: ago(FRESH_MS + 5) }),
      item("kid", { parentSessionId: "oldParent", modified: ago(1000) }),
      item("set", { aside: true, modified: ago(10) }),
      item("edge", { modified: ago(FRESH_MS) }),
    ];
    expect(shape(buildSections(input(items)))).toEqual({
      "stage:idle": ["edge", "oldParent", "kid"],
      "stage:aside": ["set", "old"],
    });
  });
});

describe("pinned", () => {
  it("pins children through their ancestor, not an aside item, and a pinned child alone", () => {
    const items = [
      item("pp", { pinned: true, modified: ago(100) }),
      item("ppKid", { parentSessionId: "pp", modified: ago(200) }),
      item("ppAside", { parentSessionId: "pp", aside: true, modified: ago(300) }),
      item("up", { modified: ago(400) }),
      item("upKid", { parentSessionId: "up", pinned: true, modified: ago(500) }),
      item("pinnedAside", { pinned: true, aside: true, modified: ago(600) }),
      item("z", { modified: ago(700) }),
    ];
    const s = buildSections(input(items));
    expect(shape(s)).toEqual({
      pinned: ["pp", "ppKid", "upKid"],
      "stage:idle": ["up", "z"],
      "stage:aside": ["ppAside", "pinnedAside"],
    });
  });

  it("puts split groups first in column order and takes their sessions out of the rest", () => {
    const items = [item("a", { pinned: true }), item("b"), item("c"), item("d")];
    const groups = [{ id: 3, columns: [["c"], ["a", "gone"]] }];
    const s = buildSections(input(items, { groups }));
    expect(shape(s)).toEqual({ "group:3": ["c", "a"], "stage:idle": ["b", "d"] });
    expect(s.map((x) => x.kind)).toEqual(["group", "stage"]);
  });

  it("draws no group of one: a group whose other sessions are gone gives its last one back to the list", () => {
    const items = [item("a"), item("b"), item("c")];
    const groups = [
      { id: 1, columns: [["a"], ["gone"]] },
      { id: 2, columns: [["b", "c"]] },
    ];
    expect(shape(buildSections(input(items, { groups })))).toEqual({ "group:2": ["b", "c"], "stage:idle": ["a"] });
  });
});

describe("trees", () => {
  it("orders roots and children newest first, with guides and openers", () => {
    const rows = buildTrees([
      item("r1", { modified: ago(10) }),
      item("r2", { modified: ago(5) }),
      item("k1", { parentSessionId: "r1", modified: ago(30) }),
      item("k2", { parentSessionId: "r1", modified: ago(20) }),
      item("g1", { parentSessionId: "k2", modified: ago(40) }),
    ]).flat();
    expect(rows.map((r) => [r.item.sessionId, r.depth, r.guides, r.opens])).toEqual([
      ["r2", 0, [], false],
      ["r1", 0, [], true],
      ["k2", 1, [true], true],
      ["g1", 2, [true, false], false],
      ["k1", 1, [false], false],
    ]);
  });

  it("places every member of a parent cycle once", () => {
    const rows = buildTrees([item("a", { parentSessionId: "b" }), item("b", { parentSessionId: "a" })]).flat();
    expect(rows.map((r) => r.item.sessionId).sort()).toEqual(["a", "b"]);
  });
});

describe("shown items", () => {
  const projects: Project[] = [
    { path: "/repo", name: "repo", space: "Work", remote: "github.com/me/repo" },
    { path: "/repo-2", name: "repo", space: "Work", remote: "github.com/me/repo" },
    { path: "/side", name: "side", space: "Home" },
  ];
  const items = [
    item("one", { modified: ago(10) }),
    item("two", { projectPath: "/repo-2", cwd: "/repo-2", modified: ago(20) }),
    item("side", { projectPath: "/side", cwd: "/side", title: "Fix the <b>side</b>", modified: ago(30) }),
    item("hid", { parentSessionId: "one", hidden: true }),
    item("adopted", { adoptedBy: "two", hidden: true }),
    item("orphan", { parentSessionId: "nope", hidden: true, modified: ago(40) }),
    item("bot", { cwd: "/bots/helper/x" }),
  ];
  const ids = (over: Partial<ListInput>) =>
    buildSections(input(items, { projects, botFolders: ["/bots/helper"], ...over }))
      .flatMap((s) => s.rows)
      .map((r) => r.item.sessionId)
      .sort();

  it.each([
    [{}, ["one", "orphan", "side", "two"]],
    [{ space: "Home" }, ["side"]],
    [{ projectFilter: "/repo" }, ["one", "orphan", "two"]],
    [{ query: "  SIDE " }, ["side"]],
    [{ query: "task" }, ["one", "orphan", "two"]],
  ])("filters %j", (over, expected) => {
    expect(ids(over)).toEqual(expected);
  });

  it("groups the settled view by project in list order, unknown projects after", () => {
    const settled = [
      item("s1", { projectPath: "/else", archived: true, modified: ago(10) }),
      item("s2", { projectPath: "/side", archived: true, modified: ago(20) }),
      item("s3", { projectPath: "/repo-2", archived: true, modified: ago(30) }),
      item("s4", { projectPath: "/repo", archived: true, modified: ago(40) }),
      item("s5", { projectPath: "/another", archived: true, modified: ago(50) }),
    ];
    const s = buildSections(input(settled, { projects, settled: true }));
    expect(s.map((x) => [x.key, x.rows.map((r) => r.item.sessionId)])).toEqual([
      ["project:github.com/me/repo", ["s3", "s4"]],
      ["project:/side", ["s2"]],
      ["project:/else", ["s1"]],
      ["project:/another", ["s5"]],
    ]);
  });
});

describe("texts and paging", () => {
  const base = { drafts: false, settled: false, query: "", projectFilter: null, space: null, projectCount: 1 };
  it.each([
    [{ query: "zz" }, 'No tasks matching "zz".'],
    [{ query: "zz", projectCount: 0 }, 'No tasks matching "zz".'],
    [{ projectCount: 0 }, null],
    [{}, "No tasks yet."],
    [{ settled: true }, "Nothing settled yet."],
    [{ projectFilter: "/repo" }, "No tasks in this project."],
    [{ projectFilter: "/repo", settled: true }, "Nothing settled in this project."],
    [{ space: "Work" }, "No tasks in Work."],
    [{ space: "Work", settled: true }, "Nothing settled in Work."],
    [{ drafts: true, query: "q" }, 'No drafts matching "q".'],
    [{ drafts: true, projectFilter: "/r" }, "No drafts in this project."],
    [{ drafts: true, space: "Work" }, "No drafts in Work."],
    [{ drafts: true }, "No drafts yet."],
  ])("empty list %j", (over, text) => {
    expect(emptyText({ ...base, ...over })).toBe(text);
  });

  it("draws settled rows in pages of 40, enough to reach the selected row", () => {
    expect(settledRowsDrawn(1, -1)).toBe(40);
    expect(settledRowsDrawn(1, 39)).toBe(40);
    expect(settledRowsDrawn(1, 40)).toBe(80);
    expect(settledRowsDrawn(2, 130)).toBe(160);
  });
});

describe("headings and the checks spinner", () => {
  it("names the machine of a project on another machine, and says when it is disconnected", () => {
    expect(projectHeading("app", null, true)).toEqual({ text: "app", disconnected: false });
    expect(projectHeading("app", "laptop", false)).toEqual({ text: "app - laptop", disconnected: false });
    expect(projectHeading("app", "laptop", true)).toEqual({ text: "app - laptop", disconnected: true });
  });

  it("spins for running checks of an open request in the active view only", () => {
    const rows: Section["kind"][] = ["group", "pinned", "stage", "project"];
    const running = { number: 3, state: "OPEN", open: true, merged: false, checksRunning: true };
    const shown = rows.map((kind) => showsChecksSpinner({ kind } as Section, running));
    expect(shown).toEqual([true, true, true, false]);
    const stage = { kind: "stage" } as Section;
    expect(showsChecksSpinner(stage, { ...running, checksRunning: false })).toBe(false);
    expect(showsChecksSpinner(stage, { ...running, open: false, state: "MERGED", merged: true })).toBe(false);
    expect(showsChecksSpinner(stage, undefined)).toBe(false);
  });
});

describe("row menu", () => {
  const ctx = { status: "idle" as const, pinnedByAncestor: false, parentInList: false, insideBotFolder: false, bots: [] };
  const labels = (i: SessionIndexItem, over = {}) => rowMenu(i, { ...ctx, ...over }).map((e) => e.label);

  it("offers what the row allows", () => {
    expect(labels(item("a"))).toEqual(["Fork", "Pin", "Set aside", "Mark unread", "Delete"]);
    expect(labels(item("a", { archived: true }))).toEqual(["Fork", "Delete"]);
    expect(labels(item("a", { pinned: true, aside: true, forkFrom: "x" }), { status: "completed", parentInList: true })).toEqual([
      "Fork",
      "Unpin",
      "Bring back",
      "Detach from parent",
      "Delete",
    ]);
    expect(labels(item("a"), { pinnedByAncestor: true })).not.toContain("Pin");
    const fork = rowMenu(item("a"), { ...ctx, status: "in_progress" })[0];
    expect(fork).toMatchObject({ id: "fork", disabled: true });
  });

  it("names the one bot, else lists bots with this machine first", () => {
    const bots = [{ id: "b1", name: "Remy", server: "box" }];
    expect(labels(item("a"), { bots })).toContain("Attach to Remy");
    const two = [...bots, { id: "b2", name: "Ada", server: "local" }];
    const entry = rowMenu(item("a"), { ...ctx, bots: two }).find((e) => e.id === "attach");
    expect(entry).toMatchObject({ label: "Attach to bot", bots: [{ id: "b2" }, { id: "b1" }] });
    expect(labels(item("a"), { bots, insideBotFolder: true })).not.toContain("Attach to Remy");
  });

  it("pins an aside row back into the list and hides Settle while running", () => {
    expect(pinChange(item("a", { aside: true }))).toEqual({ pinned: true, aside: false });
    expect(pinChange(item("a", { pinned: true }))).toEqual({ pinned: false });
    expect(settleButton(item("a"), "in_progress")).toBeNull();
    expect(settleButton(item("a", { archived: true }), "idle")).toBe("Unsettle");
  });
});

describe("drafts", () => {
  const projects: Project[] = [
    { path: "/b", name: "b" },
    { path: "/a", name: "a", space: "Work" },
  ];
  const d = (id: string, projectPath: string, created: string, prompt = `Draft ${id}`) => ({ id, prompt, projectPath, created });
  const drafts = [
    d("1", "/a", "2026-12-01T00:00:00Z"),
    d("2", "/b", "2026-12-02T00:00:00Z", "  Fix the build\nand the tests"),
    d("3", "/a", "2026-12-03T00:00:00Z"),
    d("4", "/gone", "2026-12-04T00:00:00Z"),
  ];
  const shape = (over: Partial<ListInput> = {}) =>
    draftSections(drafts, { projects, space: null, projectFilter: null, query: "", ...over }).map((s) => [s.key, s.drafts.map((x) => x.id)]);

  it("groups drafts by project in list order, newest first", () => {
    expect(shape()).toEqual([
      ["drafts:/b", ["2"]],
      ["drafts:/a", ["3", "1"]],
      ["drafts:/gone", ["4"]],
    ]);
  });

  it("filters by space, project and the words of the label", () => {
    expect(shape({ space: "Work" })).toEqual([["drafts:/a", ["3", "1"]]]);
    expect(shape({ projectFilter: "/b" })).toEqual([["drafts:/b", ["2"]]]);
    expect(shape({ query: "the build" })).toEqual([["drafts:/b", ["2"]]]);
    // The label is the first line only.
    expect(shape({ query: "the tests" })).toEqual([]);
  });

  it("labels a draft by the first line of its trimmed prompt", () => {
    const cases: [string, string][] = [
      ["  Fix the build\nand the tests", "Fix the build"],
      ["\n\n  second try  \nmore", "second try"],
      ["one   line", "one   line"],
      ["  \n ", "Empty draft"],
    ];
    for (const [prompt, label] of cases) expect(draftLabel({ prompt })).toBe(label);
  });
});
