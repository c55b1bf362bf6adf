import { beforeEach, describe, expect, it } from "vitest";
import { readBreakReminder, type BreakReminder } from "../../prefs/registry";
import { memoryStorage, setStorage } from "../../prefs/storage";
import { countdownText, countTick, isActive, pickExercise, reminderDue, toggleCard, type Activity } from "../../prompts/breaks";
import { devazeKeyArgument, devazeKeyLabels } from "../../prompts/devaze";
import { ShortcutRegistry } from "../../shortcuts/registry";
import { DIGIT_FAMILIES } from "../../shortcuts/table";
import { dropIndex, moved } from "../reorder";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { ComposerTab, previewLabels, removeLabel } from "./ComposerTab";
import { runtimeAction, runtimeLine } from "../../browser/logic";
import { chosenApp, noEditorText, type OpenApp } from "./IntegrationsTab";
import { chordRefusal, familyRefusal, matchesSearch } from "./shortcutEditing";
import { nameChange, spaceNames } from "./SpacesTab";
import { layoutOf, placementOf } from "./DevazeTab";

describe("the break setting as it is read", () => {
  it.each<[unknown, BreakReminder]>([
    [{ minutes: 20 }, { on: true, minutes: 60, off: ["Pull-ups", "Push-ups"] }],
    [
      { on: "yes", minutes: 45, off: ["Walk", 3, null, "Twist"] },
      { on: true, minutes: 45, off: ["Walk", "Twist"] },
    ],
    [
      { on: false, minutes: 90, off: [] },
      { on: false, minutes: 90, off: [] },
    ],
    [{ minutes: "30" }, { on: true, minutes: 60, off: ["Pull-ups", "Push-ups"] }],
    // an `off` that is no list has no text entries to keep
    [{ off: "Walk" }, { on: true, minutes: 60, off: [] }],
    [
      { on: 1, off: null },
      { on: true, minutes: 60, off: [] },
    ],
    [{ off: { Walk: true } }, { on: true, minutes: 60, off: [] }],
    [{ off: [1, { x: "Walk" }] }, { on: true, minutes: 60, off: [] }],
  ])("%j reads as %j", (stored, expected) => {
    expect(readBreakReminder(stored)).toEqual(expected);
  });
});

describe("break counting", () => {
  const tick = (a: Activity, active: boolean, ms: number) => countTick(a, active, ms);
  it("counts active ticks up to a minute apart and treats a longer gap as away", () => {
    let a: Activity = { used: 0, away: 0 };
    a = tick(a, true, 30_000);
    a = tick(a, true, 59_000);
    expect(a).toEqual({ used: 89_000, away: 0 });
    a = tick(a, true, 61_000);
    expect(a).toEqual({ used: 89_000, away: 61_000 });
    // activity again resets the time away, not the use
    a = tick(a, true, 30_000);
    expect(a).toEqual({ used: 119_000, away: 0 });
  });
  it("forgets the use after ten minutes away in total", () => {
    let a: Activity = { used: 50 * 60_000, away: 0 };
    for (let i = 0; i < 19; i++) a = tick(a, false, 30_000);
    expect(a.used).toBe(50 * 60_000);
    a = tick(a, false, 30_000);
    expect(a).toEqual({ used: 0, away: 600_000 });
  });
  it("is due at the set minutes", () => {
    expect(reminderDue({ used: 59 * 60_000 + 59_999, away: 0 }, 60)).toBe(false);
    expect(reminderDue({ used: 60 * 60_000, away: 0 }, 60)).toBe(true);
  });
  it.each([
    [120, true, 0, true],
    [300, true, 0, false],
    // no idle reading: the window's focus and its last input decide
    [null, true, 299_999, true],
    [null, true, 300_000, false],
    [null, false, 0, false],
  ])("idle %j, focused %j, input %j ms ago: active %j", (idle, focused, since, expected) => {
    expect(isActive(idle as number | null, focused as boolean, since as number)).toBe(expected);
  });
  it("picks only cards that are on, and any card when all are off", () => {
    const all = ["Twist", "Pull-ups", "Side bend", "Walk", "Squats", "Push-ups"];
    for (const r of [0, 0.3, 0.99])
      expect(
        pickExercise(
          all.filter((n) => n !== "Walk"),
          () => r,
        ).name,
      ).toBe("Walk");
    expect(all).toContain(pickExercise(all, () => 0.5).name);
    expect(pickExercise([], () => 0.9999).name).toBe("Push-ups");
  });
  it("keeps the last card on", () => {
    let s: BreakReminder = { on: true, minutes: 60, off: ["Pull-ups", "Push-ups", "Twist", "Side bend"] };
    s = toggleCard(s, "Walk");
    expect(s.off).toHaveLength(5);
    expect(toggleCard(s, "Squats")).toBe(s);
    expect(toggleCard(s, "Walk").off).toHaveLength(4);
  });
  it("writes the countdown as m:ss", () => {
    expect(countdownText(60)).toBe("1:00");
    expect(countdownText(9.2)).toBe("0:10");
    expect(countdownText(-1)).toBe("0:00");
  });
});

describe("the devaze", () => {
  it.each([
    [{ mac: true, windows: false, linux: false }, ["⌃ Control", "⌥ Option", "⌘ Command"]],
    [{ mac: false, windows: true, linux: false }, ["Ctrl", "Alt", "Win"]],
    [{ mac: false, windows: false, linux: true }, ["Ctrl", "Alt", "Super"]],
  ])("names its keys on %j", (flags, labels) => {
    expect(Object.values(devazeKeyLabels(flags))).toEqual(labels);
  });
  it("sends off while switched off, and reads unknown preferences as the defaults", () => {
    expect(devazeKeyArgument(false, "option")).toBe("off");
    expect(devazeKeyArgument(true, "option")).toBe("option");
    expect(placementOf({ "devaze.placement": "left" })).toBe("notch");
    expect(placementOf({ "devaze.placement": "bottom" })).toBe("bottom");
    expect(layoutOf({})).toBe("expanded");
    expect(layoutOf({ "devaze.mode": "compact" })).toBe("compact");
  });
});

describe("the shortcut editor", () => {
  let reg: ShortcutRegistry;
  beforeEach(() => {
    setStorage(memoryStorage());
    reg = new ShortcutRegistry({ mac: false, desktop: true });
  });
  const ctrl = (key: string, more: { shift?: boolean; alt?: boolean } = {}) => ({ key, meta: true, shift: !!more.shift, alt: !!more.alt });
  it("refuses reserved chords, chords in use and digit slots, in that order", () => {
    expect(chordRefusal(reg, "session.new", ctrl("q"))).toBe("Reserved for a system shortcut.");
    expect(chordRefusal(reg, "session.new", ctrl("b"))).toBe("Already used by Toggle sidebar.");
    // Ctrl+3 is a slot of "Go to tab"
    expect(chordRefusal(reg, "session.new", ctrl("3"))).toBe("Already used by Go to tab (9 is the last).");
    expect(chordRefusal(reg, "session.new", { key: "5", meta: false, shift: false, alt: true })).toBe("Already used by Jump to session.");
    expect(chordRefusal(reg, "session.new", ctrl("k"))).toBeNull();
    // its own chord is no conflict
    expect(chordRefusal(reg, "session.new", ctrl("n"))).toBeNull();
  });
  it("refuses a family's modifiers without Ctrl or Alt, and ones another family holds", () => {
    const jump = DIGIT_FAMILIES.find((f) => f.id === "session.jump")!;
    const none = { meta: false, ctrl: false, alt: false, shift: false };
    expect(familyRefusal(reg, jump, { ...none, shift: true })).toBe("Hold Ctrl or Alt.");
    // Ctrl+0, its tenth slot, is Actual size
    expect(familyRefusal(reg, jump, { ...none, ctrl: true })).toBe("Already used by Actual size.");
    const pane = DIGIT_FAMILIES.find((f) => f.id === "pane.focus")!;
    expect(familyRefusal(reg, pane, { ...none, ctrl: true })).toBe("Already used by Go to tab (9 is the last).");
    expect(familyRefusal(reg, jump, { ...none, alt: true, shift: true })).toBeNull();
    // a shortcut bound to Ctrl+Shift+2 blocks that set
    reg.setBinding("search", ctrl("2", { shift: true }));
    expect(familyRefusal(reg, jump, { ...none, ctrl: true, shift: true })).toBe("Already used by Search sessions.");
  });
  it.each([
    ["ZOOM", true],
    ["gener", true],
    ["panel", false],
    ["", true],
    // the text as typed, blanks included
    [" in", true],
    ["in ", false],
    ["  ", false],
  ])("matches the search %j on label or group, without regard to case", (query, kept) => {
    expect(matchesSearch(query, "Zoom in", "General")).toBe(kept);
  });
});

describe("spaces", () => {
  it("lists stored spaces, then the ones only projects name", () => {
    expect(
      spaceNames(
        ["b", "a"],
        [
          { path: "/p", name: "p", space: "c" },
          { path: "/q", name: "q", space: "a" },
        ],
      ),
    ).toEqual(["b", "a", "c"]);
  });
  it.each([
    ["  ", null, null],
    ["Work", "Work", null],
    ["  Home ", null, "Home"],
    ["Play", "Work", "Play"],
  ])("committing %j over %j gives %j", (text, previous, expected) => {
    expect(nameChange(text as string, previous as string | null)).toBe(expected);
  });
});

describe("reordering", () => {
  it.each([
    [1, 0, 1],
    [1, 14, 1],
    [1, 16, 2],
    [1, 50, 3],
    [1, 500, 3],
    [2, -16, 1],
    [2, -200, 0],
  ])("a row %i dragged %i px lands at %i", (index, offset, expected) => {
    expect(dropIndex(index, offset, [30, 30, 30, 30])).toBe(expected);
  });
  it("moves an item", () => {
    expect(moved(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
  });
});

describe("the composer buttons", () => {
  it.each(["commit", "pr", "runServer"])("draws the built-in %s's row with its icon", (id) => {
    setStorage(memoryStorage());
    const html = renderToStaticMarkup(createElement(ComposerTab));
    const row = new RegExp(`data-button="${id}"[^]*?data-icon="${id}"[^]*?</div>`);
    expect(html).toMatch(row);
  });
  it("previews built-ins that are on and custom buttons with any text", () => {
    expect(
      previewLabels([
        { kind: "builtin", id: "commit", on: true },
        { kind: "builtin", id: "pr", on: false },
        { kind: "custom", id: "custom-1", label: "", prompt: "run the whole test suite now" },
        { kind: "custom", id: "custom-2", label: "", prompt: "  " },
        { kind: "custom", id: "custom-3", label: " Ship ", prompt: "" },
      ]),
    ).toEqual(["Commit", "run the whole", "Ship"]);
    expect(removeLabel("", "")).toBe("Remove button");
    expect(removeLabel("", "push it all now")).toBe("Remove push it all");
  });
});

describe("integrations", () => {
  const apps: OpenApp[] = [
    { name: "Code", path: "/usr/bin/code", kind: "editor" },
    { name: "Files", path: "/usr/bin/nautilus", kind: "files" },
    { name: "Terminal", path: "/usr/bin/xterm", kind: "terminal" },
  ];
  it("falls back to the file manager when the choice is gone", () => {
    expect(chosenApp(apps, "/usr/bin/code")?.name).toBe("Code");
    expect(chosenApp(apps, "/gone")?.name).toBe("Files");
    expect(chosenApp(apps, "/usr/bin/xterm")?.name).toBe("Files");
    expect(noEditorText(apps)).toBeNull();
    expect(noEditorText(apps.slice(1))).toBe("No editor Nolm knows about is installed, so filenames open in Files");
    expect(noEditorText([])).toBe("No editor Nolm knows about is installed, so filenames open in the file manager");
  });
  it("writes the runtime's status line", () => {
    expect(runtimeLine({ state: "downloading", received: 50, total: 200 })).toBe("Downloading Chromium for the browser… 25%");
    expect(runtimeLine({ state: "downloading", received: 50 })).toBe("Downloading Chromium for the browser… 0%");
    expect(runtimeLine({ state: "absent" })).toBe("Chromium isn't installed, so the browser is off. Install it with `sudo apt install chromium`.");
    expect(runtimeLine({ state: "failed", message: "disk full" })).toBe("Chromium could not be downloaded: disk full");
    // The runtime is the system's package: the absent state only checks again.
    expect([
      runtimeAction({ state: "absent" }),
      runtimeAction({ state: "failed" }),
      runtimeAction({ state: "ready" }),
      runtimeAction({ state: "extracting" }),
    ]).toEqual(["Check again", "Retry", null, null]);
  });
});
