import { beforeEach, describe, expect, it } from "vitest";
import { memoryStorage, readJson, setStorage } from "../prefs";
import { ShortcutRegistry, type KeyLike } from "./registry";
import { chordsLabel, digitFamilyLabel, shortcutsLabel } from "./render";
import { SHORTCUTS, SHARED_PAIRS, type Chord } from "./table";

const linux = { mac: false, desktop: false };
const P = (key: string, m: Partial<Chord> = {}): Chord => ({ key, meta: true, shift: false, alt: false, ...m });
const key = (k: string, m: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  code: "",
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...m,
});

function fresh(stored: Record<string, string> = {}, platform = linux) {
  const storage = memoryStorage(stored);
  setStorage(storage);
  return { r: new ShortcutRegistry(platform), storage };
}

beforeEach(() => setStorage(memoryStorage()));

describe("loading the overrides", () => {
  it("gives every shortcut its default and writes nothing when none are stored", () => {
    const { r, storage } = fresh();
    for (const s of SHORTCUTS) if (s.id !== "dictate") expect(r.bindingOf(s.id)).toEqual(s.chord);
    expect(storage.getItem("ulo.shortcuts")).toBeNull();
  });

  it("keeps the defaults apart except for the shared pairs", () => {
    for (const a of SHORTCUTS) {
      for (const b of SHORTCUTS) {
        if (a.id >= b.id) continue;
        const same =
          a.chord.key.toLowerCase() === b.chord.key.toLowerCase() &&
          a.chord.meta === b.chord.meta &&
          a.chord.shift === b.chord.shift &&
          a.chord.alt === b.chord.alt;
        const shared = SHARED_PAIRS.some(([x, y]) => (x === a.id && y === b.id) || (x === b.id && y === a.id));
        expect(same, `${a.id} / ${b.id}`).toBe(shared);
      }
    }
  });

  it("moves pulls.open to its fallback when sidebar.toggle takes Primary+P, and unbinds it when that is taken too", () => {
    let { r, storage } = fresh({ "ulo.shortcuts": JSON.stringify({ "sidebar.toggle": P("p") }) });
    expect(r.bindingOf("pulls.open")).toEqual(P("i", { shift: true }));
    expect(readJson<Record<string, unknown>>("ulo.shortcuts", {})["pulls.open"]).toEqual(P("i", { shift: true }));
    expect(shortcutsLabel(r, ["pulls.open"])).toBe("Ctrl+Shift+I");

    ({ r, storage } = fresh({
      "ulo.shortcuts": JSON.stringify({ "sidebar.toggle": P("p"), "issues.open": P("i", { shift: true }) }),
    }));
    expect(r.bindingOf("pulls.open")).toBeNull();
    expect(JSON.parse(storage.getItem("ulo.shortcuts")!)["pulls.open"]).toBeNull();
  });

  it("reads an unreadable or odd store as no overrides and drops unknown ids and empty keys", () => {
    let { r } = fresh({ "ulo.shortcuts": "{not json" });
    expect(r.bindingOf("sidebar.toggle")).toEqual(P("b"));
    ({ r } = fresh({
      "ulo.shortcuts": JSON.stringify({
        "no.such": P("k"),
        "sidebar.toggle": { key: "" },
        "panel.toggle": { key: "K", meta: "yes", shift: true, code: 7 },
        search: null,
      }),
    }));
    expect(r.bindingOf("sidebar.toggle")).toEqual(P("b"));
    expect(r.bindingOf("panel.toggle")).toEqual({ key: "K", meta: false, shift: true, alt: false });
    expect(r.bindingOf("search")).toBeNull();
    expect(r.overridden("no.such")).toBe(false);
  });

  it("leaves dictate out of an ordinary browser", () => {
    expect(fresh().r.bindingOf("dictate")).toBeNull();
    expect(fresh({}, { mac: false, desktop: true }).r.bindingOf("dictate")).toEqual(P("d"));
  });
});

describe("changing bindings", () => {
  it("removes the entry for a default chord, stores null when cleared and renders unbound as nothing", () => {
    const { r, storage } = fresh();
    let told = 0;
    r.subscribe(() => told++);
    r.setBinding("sidebar.toggle", P("j"));
    expect(JSON.parse(storage.getItem("ulo.shortcuts")!)).toEqual({ "sidebar.toggle": P("j") });
    r.setBinding("sidebar.toggle", P("B"));
    expect(JSON.parse(storage.getItem("ulo.shortcuts")!)).toEqual({});
    r.clearBinding("sidebar.toggle");
    expect(JSON.parse(storage.getItem("ulo.shortcuts")!)).toEqual({ "sidebar.toggle": null });
    expect(r.bindingOf("sidebar.toggle")).toBeNull();
    expect(shortcutsLabel(r, ["sidebar.toggle"])).toBe("");
    expect(told).toBe(3);
  });

  it("resets through a shared chord, and refuses while another shortcut holds the default", () => {
    const { r } = fresh({ "ulo.shortcuts": JSON.stringify({ "doc.save": P("k"), "panel.toggle": P("b"), "sidebar.toggle": P("j") }) });
    expect(r.resetBinding("doc.save")).toBeNull();
    expect(r.bindingOf("doc.save")).toEqual(P("s"));
    expect(r.bindingOf("composer.draft")).toEqual(P("s"));
    expect(r.resetBinding("sidebar.toggle")).toBe("panel.toggle");
    expect(r.bindingOf("sidebar.toggle")).toEqual(P("j"));
    r.resetAll();
    expect(r.bindingOf("sidebar.toggle")).toEqual(P("b"));
  });

  it("finds conflicts past the shared partner and knows the reserved chords", () => {
    const { r } = fresh();
    expect(r.conflictOf(P("s"), "doc.save")).toBeNull();
    expect(r.conflictOf(P("s"), "sidebar.toggle")).toBe("doc.save");
    expect(r.conflictOf(P("B"), null)).toBe("sidebar.toggle");
    expect(r.conflictOf(P("d"), null)).toBeNull(); // dictate is not offered here
    expect(r.isReserved(P("z", { shift: true }))).toBe(true);
    expect(r.isReserved(P("y"))).toBe(false);
  });
});

describe("matching", () => {
  const cases: [string, string, KeyLike, boolean, { platformOnly?: boolean; mac?: boolean; modal?: boolean }?][] = [
    ["Control takes the primary modifier", "sidebar.toggle", key("b", { ctrlKey: true }), true],
    ["so does Command off macOS", "sidebar.toggle", key("b", { metaKey: true }), true],
    ["the key's case is ignored", "sidebar.toggle", key("B", { ctrlKey: true }), true],
    ["Shift must match", "sidebar.toggle", key("b", { ctrlKey: true, shiftKey: true }), false],
    ["Alt must match", "sidebar.toggle", key("b", { ctrlKey: true, altKey: true }), false],
    ["a Primary chord needs a modifier", "sidebar.toggle", key("b"), false],
    ["Alt chords match by the letter's code", "theme.next", key("†", { code: "KeyT", ctrlKey: true, altKey: true }), true],
    ["a code matches whatever the key reads", "panel.tab.prev", key("“", { code: "BracketLeft", ctrlKey: true, altKey: true }), true],
    ["a chord without Primary refuses Control", "model.next", key("Tab", { shiftKey: true, ctrlKey: true }), false],
    ["Shift+Tab", "model.next", key("Tab", { shiftKey: true }), true],
    ["platform-only wants Control off macOS", "pulls.open", key("p", { metaKey: true }), false, { platformOnly: true }],
    ["platform-only wants Command on macOS", "pulls.open", key("p", { metaKey: true }), true, { platformOnly: true, mac: true }],
    ["a modal layer stops the sidebar", "sidebar.toggle", key("b", { ctrlKey: true }), false, { modal: true }],
    ["a modal layer keeps the theme", "theme.next", key("t", { ctrlKey: true, altKey: true }), true, { modal: true }],
    ["and the zoom", "zoom.in", key("=", { ctrlKey: true }), true, { modal: true }],
  ];
  it.each(cases)("%s", (_name, id, event, expected, opts = {}) => {
    const { r } = fresh({}, { mac: opts.mac ?? false, desktop: false });
    expect(r.hits(id, event, { platformOnly: opts.platformOnly, modal: opts.modal })).toBe(expected);
  });

  it("skips text fields only when asked", () => {
    const { r } = fresh();
    const target = { tagName: "TEXTAREA" };
    expect(r.hits("sidebar.toggle", key("b", { ctrlKey: true, target }))).toBe(true);
    expect(r.hits("sidebar.toggle", key("b", { ctrlKey: true, target }), { skipInTextField: true })).toBe(false);
    expect(r.hits("sidebar.toggle", key("b", { ctrlKey: true, target: { tagName: "INPUT", type: "checkbox" } }), { skipInTextField: true })).toBe(true);
  });
});

describe("recording a chord", () => {
  const cases: [string, KeyLike, Chord | null][] = [
    ["a modifier alone", key("Control", { ctrlKey: true }), null],
    ["Escape", key("Escape", { ctrlKey: true }), null],
    ["a letter without Primary or Alt", key("a", { shiftKey: true, code: "KeyA" }), null],
    ["Primary and a letter", key("K", { ctrlKey: true, code: "KeyK" }), P("k")],
    [
      "Alt+2 where Alt+2 types another character",
      key("™", { altKey: true, code: "Digit2" }),
      { key: "2", meta: false, shift: false, alt: true, code: "Digit2" },
    ],
    ["Primary+Alt+2 likewise", key("@", { ctrlKey: true, altKey: true, code: "Digit2" }), { key: "2", meta: true, shift: false, alt: true, code: "Digit2" }],
    [
      "Shift keeps the code of a symbol",
      key("{", { ctrlKey: true, shiftKey: true, code: "BracketLeft" }),
      { key: "{", meta: true, shift: true, alt: false, code: "BracketLeft" },
    ],
    ["a named key alone", key("ArrowUp", { code: "ArrowUp" }), null],
    ["a named key with Shift", key("ArrowUp", { shiftKey: true, code: "ArrowUp" }), { key: "ArrowUp", meta: false, shift: true, alt: false }],
  ];
  it.each(cases)("%s", (_name, event, expected) => {
    expect(fresh().r.chordFromKey(event)).toEqual(expected);
  });
});

describe("digit families", () => {
  const digit = (n: number, m: Partial<KeyLike> = {}) => key(String(n), { code: `Digit${n}`, ...m });
  it("maps digits to slots with the family's exact modifiers", () => {
    const { r } = fresh();
    expect(r.digitSlot("session.jump", digit(3, { altKey: true }))).toBe(2);
    expect(r.digitSlot("session.jump", digit(0, { altKey: true }))).toBe(9);
    expect(r.digitSlot("session.jump", digit(3, { altKey: true, shiftKey: true }))).toBeNull();
    expect(r.digitSlot("session.jump", digit(3))).toBeNull();
    // Control+Alt+3 focuses the third pane off macOS; Command+Alt on a Mac.
    expect(r.digitSlot("pane.focus", digit(3, { ctrlKey: true, altKey: true }))).toBe(2);
    expect(r.digitSlot("pane.focus", digit(3, { metaKey: true, altKey: true }))).toBeNull();
    expect(fresh({}, { mac: true, desktop: false }).r.digitSlot("pane.focus", digit(3, { metaKey: true, altKey: true }))).toBe(2);
    // A family of nine slots ignores 0.
    expect(r.digitSlot("pane.focus", digit(0, { ctrlKey: true, altKey: true }))).toBeNull();
  });

  it("leaves a digit to a regular shortcut that holds it", () => {
    const { r } = fresh();
    expect(r.digitSlot("tab.pick", digit(3, { ctrlKey: true }))).toBe(2);
    expect(r.digitConflict({ meta: false, ctrl: true, alt: false, shift: false }, 9)).toBe("zoom.reset");
    r.setBinding("sidebar.toggle", P("4"));
    expect(r.digitSlot("tab.pick", digit(4, { ctrlKey: true }))).toBeNull();
    expect(r.digitConflict({ meta: false, ctrl: true, alt: true, shift: false }, 3)).toBeNull();
    expect(r.digitConflict({ meta: false, ctrl: false, alt: true, shift: false }, 3)).toBeNull();
  });

  it("counts the pressed modifier key as held and stores only changed modifiers", () => {
    const { r, storage } = fresh();
    expect(r.heldMods(key("Alt")).alt).toBe(true);
    r.setDigitModifiers("session.jump", { meta: false, ctrl: true, alt: false, shift: true });
    expect(JSON.parse(storage.getItem("ulo.digitChords")!)).toEqual({ "session.jump": { meta: false, ctrl: true, alt: false, shift: true } });
    expect(r.anyDigitOverride()).toBe(true);
    expect(r.digitSlot("session.jump", digit(1, { ctrlKey: true, shiftKey: true }))).toBe(0);
    r.setDigitModifiers("session.jump", { meta: false, ctrl: false, alt: true, shift: false });
    expect(JSON.parse(storage.getItem("ulo.digitChords")!)).toEqual({});
    expect(r.anyDigitOverride()).toBe(false);
  });
});

describe("key hints", () => {
  it("renders modifiers, key names and shared modifier sets", () => {
    const { r } = fresh();
    expect(shortcutsLabel(r, ["session.prev", "session.next"])).toBe("Ctrl+Shift+↑ ↓");
    expect(shortcutsLabel(r, ["session.next"])).toBe("Ctrl+Shift+↓");
    expect(shortcutsLabel(r, ["filter.prev", "filter.next"])).toBe("Ctrl+Alt+← →");
    expect(shortcutsLabel(r, ["sidebar.toggle", "panel.side"])).toBe("Ctrl+B/Ctrl+Alt+E");
    expect(shortcutsLabel(r, ["tab.prev"])).toBe("Ctrl+Shift+[");
    expect(chordsLabel([{ key: " ", meta: false, shift: true, alt: false }], false)).toBe("Shift+Space");
    expect(digitFamilyLabel(r, "session.jump")).toBe("Alt+1–0");
    expect(digitFamilyLabel(r, "pane.focus")).toBe("Ctrl+Alt+1–9");
    const mac = fresh({}, { mac: true, desktop: false }).r;
    expect(shortcutsLabel(mac, ["zoom.in"])).toBe("⌘=");
    expect(digitFamilyLabel(mac, "pane.focus")).toBe("⌘⌥1–9");
  });
});
