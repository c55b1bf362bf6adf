import { describe, expect, it } from "vitest";
import {
  beforeOpening,
  breadcrumbOf,
  titlePrBadge,
  navigation,
  panelTabs,
  parseLinkTarget,
  settingsSections,
  shownPanelTab,
  shownSessionTab,
  switchTab,
  type NavigationState,
  type PanelFacts,
} from "./navigation";

const none: PanelFacts = { botChat: false, openPullRequest: false, documents: false, linkedIssues: false, plan: false, more: false };

describe("the right panel's tabs", () => {
  it("are built in order and fall back to the pull request, else the changes", () => {
    expect(panelTabs({ ...none, botChat: true, documents: true })).toEqual(["tasks"]);
    // a bot's library and routines come in its More view
    expect(panelTabs({ ...none, botChat: true, more: true })).toEqual(["tasks", "more"]);
    expect(panelTabs(none)).toEqual(["changes"]);
    expect(panelTabs({ botChat: false, openPullRequest: true, documents: true, linkedIssues: true, plan: true, more: true })).toEqual([
      "pr",
      "changes",
      "docs",
      "issue",
      "plan",
      "more",
    ]);
    expect(shownPanelTab("docs", { ...none, documents: true })).toBe("docs");
    expect(shownPanelTab("docs", none)).toBe("changes");
    expect(shownPanelTab(undefined, { ...none, openPullRequest: true })).toBe("pr");
    // a merged or closed request keeps its view, but the panel opens on the changes
    expect(panelTabs({ ...none, pullRequest: true })).toEqual(["pr", "changes"]);
    expect(shownPanelTab(undefined, { ...none, pullRequest: true })).toBe("changes");
    expect(shownPanelTab("pr", { ...none, pullRequest: true })).toBe("pr");
    expect(shownPanelTab("changes", { ...none, botChat: true })).toBe("tasks");
  });
});

describe("navigation", () => {
  it("falls back to the chat for a tab whose subject is gone", () => {
    expect(shownSessionTab("files", () => false)).toBe("chat");
    expect(shownSessionTab("files", () => true)).toBe("files");
    expect(shownSessionTab(undefined, () => true)).toBe("chat");
  });

  it("closes the main view, the settings page and the draft before opening anything", () => {
    const state = { ...navigation.get(), mainView: "issues" as const, settings: { open: true, section: "about" as const }, openDraft: "d1" };
    expect(beforeOpening(state)).toMatchObject({ mainView: null, settings: { open: false, section: "about" }, openDraft: null });
  });

  it("hides the open panel while another tab is shown and brings it back with the chat", () => {
    let state: NavigationState = { ...navigation.get(), panels: { s: { open: true } } };
    state = switchTab(state, "s", "browser", true);
    expect(state.panels.s.open).toBe(false);
    state = switchTab(state, "s", "files", true);
    expect(state.panels.s.open).toBe(false);
    state = switchTab(state, "s", "chat", true);
    expect(state.panels.s.open).toBe(true);
    expect(switchTab({ ...navigation.get(), panels: { s: { open: true } } }, "s", "browser", false).panels.s.open).toBe(true);
  });

  it("reads the targets of highlights and prompts", () => {
    expect(parseLinkTarget("new-task")).toEqual({ kind: "new-task" });
    expect(parseLinkTarget("settings/appearance")).toEqual({ kind: "settings", section: "appearance" });
    expect(parseLinkTarget("settings/nowhere")).toBeNull();
    expect(parseLinkTarget("https://x.y/z")).toEqual({ kind: "address", address: "https://x.y/z" });
    expect(parseLinkTarget("http://x.y")).toBeNull();
    expect(settingsSections(false, false)).not.toContain("devaze");
    expect(settingsSections(true, true)).toHaveLength(13);
  });
});

describe("the title strip's breadcrumb", () => {
  const items: Record<string, { parentSessionId?: string | null; title: string }> = {
    parent: { title: "Plan the release" },
    child: { parentSessionId: "parent", title: "Write the notes" },
    orphan: { parentSessionId: "elsewhere", title: "Its parent is on another machine" },
    self: { parentSessionId: "self", title: "Names itself" },
    nulled: { parentSessionId: null, title: "No parent" },
  };
  const find = (id: string) => items[id];
  it.each([
    ["child", { id: "parent", label: "Plan the release /" }],
    ["parent", null],
    ["orphan", null],
    ["self", null],
    ["nulled", null],
    ["unknown", null],
    [null, null],
  ] as const)("for %s is %j", (selected, crumb) => {
    expect(breadcrumbOf(selected, find)).toEqual(crumb);
  });
});

describe("the title strip's pull-request badge", () => {
  it("names the number and spins while checks run; none without a pull request", () => {
    expect(titlePrBadge({ number: 42, checksRunning: false })).toEqual({ text: "#42", spinning: false });
    expect(titlePrBadge({ number: 7, checksRunning: true })).toEqual({ text: "#7", spinning: true });
    expect(titlePrBadge(undefined)).toBeNull();
  });
});
