import { renderToStaticMarkup } from "react-dom/server";
import { beforeEach, describe, expect, it } from "vitest";
import type { SettingsSection } from "../frame/navigation";
import { memoryStorage, setStorage } from "../prefs/storage";
import { SettingsPage } from "./SettingsPage";
import { moved, projectDelta, type SettingsValues } from "./values";

const nothing = () => {};
const done = () => Promise.resolve();

function values(over: Partial<SettingsValues> = {}): SettingsValues {
  return {
    projects: [],
    spaces: [],
    openNewSpace: false,
    onSetProjectSpace: done,
    onRemoveProject: done,
    onCreateSpace: nothing,
    onRenameSpace: done,
    onRemoveSpace: done,
    onMoveSpace: nothing,
    onMoveProject: done,
    autoHidePanel: true,
    onAutoHidePanelChange: nothing,
    panelSide: "right",
    onPanelSideChange: nothing,
    linear: null,
    linearBusy: false,
    linearError: null,
    onDisconnectLinear: nothing,
    update: { status: null, manual: "idle", blocked: false, onCheck: nothing, onInstall: nothing, channel: "stable", onChannelChange: nothing },
    cwd: null,
    ...over,
  };
}

function page(tab: SettingsSection, over: Partial<SettingsValues>): string {
  return renderToStaticMarkup(<SettingsPage open onClose={nothing} initialTab={tab} {...values(over)} />);
}

describe("the settings page shows what the window opens it with", () => {
  beforeEach(() => setStorage(memoryStorage()));

  it.each<[SettingsSection, Partial<SettingsValues>, RegExp]>([
    ["appearance", { autoHidePanel: false }, /role="switch"[^>]*aria-checked="false"/],
    ["appearance", { panelSide: "left" }, /role="radio" aria-checked="true"[^>]*>Left</],
    ["spaces", { spaces: ["Work"], projects: [{ path: "/repo/app", name: "app", space: "Work" }] }, /data-space="Work"[^]*repo\/app[^]*>Work</],
    ["spaces", { openNewSpace: true }, /aria-label="New space"/],
    ["integrations", { linear: { orgName: "Acme", userName: "Ada" } }, /Acme, as Ada/],
    ["integrations", { linear: { orgName: "Acme", userName: "Ada" }, linearError: "the key was refused" }, /the key was refused/],
    ["about", { update: { ...values().update, status: { state: "ready", version: "9.9.9", percent: null } } }, /Restart to update \(v9\.9\.9\)/],
    [
      "about",
      { update: { ...values().update, status: { state: "ready", version: "9.9.9", percent: null }, blocked: true } },
      /title="Waiting for the running turn to finish\."/,
    ],
  ])("%s with %j", (tab, over, shown) => {
    expect(page(tab, over)).toMatch(shown);
  });
});

describe("moves", () => {
  const projects = [
    { path: "/a", name: "a" },
    { path: "/b", name: "b" },
    { path: "nolm://lab/c", name: "c" },
    { path: "/d", name: "d" },
  ];
  it.each<[string, number, number | null]>([
    ["/a", 1, 1],
    ["/a", 3, 2],
    ["/d", 0, -2],
    ["/a", 2, null], // another machine's project
    ["/b", 1, null],
  ])("a project %s moved to place %i goes %j places in its machine's list", (path, index, delta) => {
    expect(projectDelta(projects, path, index)).toBe(delta);
  });
  it("moves an item", () => {
    expect(moved(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
  });
});
