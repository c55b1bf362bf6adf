import { BridgeError } from "../bridge/errors";
import { describe, expect, it } from "vitest";
import {
  applyChange,
  colorStyle,
  drawableImage,
  emptyIssuesText,
  groupByState,
  issueError,
  issueErrorText,
  issuePrompt,
  labelColor,
  luminanceOf,
  newQuery,
  panelErrorText,
  prChip,
  priorityGlyph,
  priorityLabel,
  safeFileName,
  sendErrorText,
  shownIdentifier,
  toggledDetails,
  trackerOfIdentifier,
  type Issue,
  type IssueQuery,
} from "./logic";

const lum = (hex: string) => luminanceOf([parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16)]);

describe("label colours", () => {
  it("white in light mode is darkened to at most 0.3 within the rounds; dark mode keeps it", () => {
    const dark = labelColor("#ffffff", false);
    expect(lum(dark)).toBeLessThanOrEqual(0.3);
    expect(lum(dark)).toBeGreaterThan(0.2);
    expect(labelColor("#ffffff", true)).toBe("#ffffff");
  });
  it.each(["#fbca04", "#a2eeef", "#00ff00", "#7057ff"])("%s reads on white", (c) => expect(lum(labelColor(c, false))).toBeLessThanOrEqual(0.3));
  it("leaves dark colours and odd forms as they are", () => {
    expect(labelColor("#1d76db", false)).toBe("#1d76db");
    expect(labelColor("red", false)).toBe("red");
    expect(labelColor("#fff", false)).toBe("#fff");
  });
  it("only a colour reaches a style, as a style object", () => {
    expect(colorStyle("#ffffff", true, "color")).toEqual({ color: "#ffffff" });
    expect(colorStyle("#1d76db", false, "borderColor")).toEqual({ borderColor: "#1d76db" });
    // Without "#" six digits are no colour: the value is taken as it comes.
    for (const bad of ["ffffff", "red; background: url(x)", "expression(alert(1))", "#12345g", "url(javascript:x)", ""])
      expect(colorStyle(bad, false, "color")).toBeUndefined();
  });
});

describe("glyphs, chips and identifiers", () => {
  it.each([
    ["urgent", { kind: "urgent" }, "Urgent"],
    ["high", { kind: "bars", lit: 3 }, "High priority"],
    ["medium", { kind: "bars", lit: 2 }, "Medium priority"],
    ["low", { kind: "bars", lit: 1 }, "Low priority"],
    ["none", { kind: "none" }, "No priority"],
    [null, { kind: "none" }, "No priority"],
  ] as const)("priority %s", (p, glyph, label) => {
    expect(priorityGlyph(p)).toEqual(glyph);
    expect(priorityLabel(p)).toBe(label);
  });
  it("the pull-request chip", () => {
    expect(prChip([])).toBeNull();
    expect(prChip(undefined)).toBeNull();
    expect(prChip([12])).toBe("#12");
    expect(prChip([12, 13])).toBe("2 PRs");
  });
  it("shows a GitHub identifier from its last #, a Linear one whole", () => {
    expect(shownIdentifier("acme/app#12")).toBe("#12");
    expect(shownIdentifier("ENG-4")).toBe("ENG-4");
    expect(trackerOfIdentifier("acme/app#12")).toBe("github");
    expect(trackerOfIdentifier("ENG-4")).toBe("linear");
  });
});

describe("the details beside the list", () => {
  it("panel.toggle closes open details, else opens the remembered row, and nothing without one", () => {
    const cases: [string | null, string | null, string | null][] = [
      ["ENG-1", "ENG-2", null],
      [null, "ENG-2", "ENG-2"],
      [null, null, null],
    ];
    for (const [picked, remembered, after] of cases) expect(toggledDetails(picked, remembered)).toBe(after);
  });
});

describe("texts", () => {
  it.each([
    [{ text: "x" }, "No issue matches that."],
    [{ tracker: "github", settled: true, scope: "all" }, "No closed issues in this repository."],
    [{ tracker: "github", settled: true }, "Nothing closed is assigned to you."],
    [{ scope: "created" }, "Nothing you filed is open."],
    [{ tracker: "github", scope: "all" }, "No open issues in this repository."],
    [{}, "Nothing assigned to you."],
  ] as [Partial<IssueQuery>, string][])("empty %j", (over, text) => expect(emptyIssuesText({ ...newQuery("linear", null), ...over })).toBe(text));

  it("errors per tracker and in the panel", () => {
    expect(issueErrorText(issueError({ kind: "unauthorized" }), "linear")).toBe(
      "Linear rejected the saved key. Disconnect it in Settings, then paste a new one.",
    );
    expect(issueErrorText(issueError({ kind: "not_connected" }), "github")).toBe("Not signed in to GitHub. Run `gh auth login`.");
    expect(issueErrorText(issueError({ data: { kind: "other", detail: "boom" } }), "github")).toBe("boom");
    expect(issueErrorText(issueError(new Error("lost")), "linear")).toBe("lost");
    // the page in a browser: the server's error object as the bridge keeps it
    expect(issueErrorText(issueError(new BridgeError({ kind: "not_connected" })), "github")).toBe("Not signed in to GitHub. Run `gh auth login`.");
    expect(panelErrorText({ kind: "not_connected" })).toBe("Connect a tracker on the Issues page to see this issue.");
    expect(sendErrorText("unknown command send_issue_to_bot", "Bo")).toBe("Update Bo's server to send it issues.");
  });

  it("the prompt of a task on an issue", () => {
    const issue = { identifier: "ENG-4", title: "Crash", url: "https://linear.test/i/ENG-4" };
    expect(issuePrompt(issue, "  Steps\n", " now ")).toBe("#ENG-4 Crash\nhttps://linear.test/i/ENG-4\n\nSteps\n\nnow");
    expect(issuePrompt(issue, null, "")).toBe("#ENG-4 Crash\nhttps://linear.test/i/ENG-4");
  });
});

describe("lists", () => {
  const issue = (identifier: string, kind: string, over: Partial<Issue> = {}): Issue => ({
    id: identifier,
    identifier,
    tracker: "linear",
    title: identifier,
    url: "",
    state: { id: kind, name: kind, kind: kind as never },
    ...over,
  });
  it("groups by state in their order", () => {
    const groups = groupByState([issue("A", "backlog"), issue("B", "started"), issue("C", "weird"), issue("D", "triage")]);
    expect(groups.map((g) => [g.label, g.issues.map((i) => i.identifier)])).toEqual([
      ["In Progress", ["B"]],
      ["Triage", ["D"]],
      ["Backlog", ["A"]],
      ["Other", ["C"]],
    ]);
  });
  it("a change replaces the field and moves the issue out of a list of the other kind", () => {
    const list = [issue("A", "started"), issue("B", "started")];
    const done = { id: "d", name: "Done", kind: "completed" as const };
    expect(applyChange(list, "A", { priority: "high" }, false)[0].priority).toBe("high");
    expect(applyChange(list, "A", { state: done }, false).map((i) => i.identifier)).toEqual(["B"]);
    expect(applyChange(list, "A", { state: done }, null)[0].state).toEqual(done);
  });
});

describe("assets", () => {
  it.each([
    ["data:image/png;base64,AAAA", true],
    ["data:IMAGE/JPEG;base64,AAAA", true],
    ["data:text/html;base64,PHNjcmlwdD4=", false],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["javascript:alert(1)", false],
    [null, false],
  ])("%s drawn: %s", (url, drawn) => expect(drawableImage(url)).toBe(drawn));
  it.each([
    ["shot.png", "shot.png"],
    ["../../etc/passwd", ".._.._etc_passwd"],
    ["a\\b/c", "a_b_c"],
    ["..", "file"],
    ["", "file"],
  ])("download name %j", (name, safe) => expect(safeFileName(name)).toBe(safe));
});
