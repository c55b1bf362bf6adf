import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PREFS, readPref, rightPanelWidthPref, writePref, type PrefSpec } from "./registry";
import { memoryStorage, setStorage, type StorageLike } from "./storage";
import { forgetPrefStores, prefStore } from "./store";

let storage: StorageLike;
beforeEach(() => {
  storage = memoryStorage();
  setStorage(storage);
  forgetPrefStores();
});
afterEach(() => setStorage(null));

describe("the preference registry", () => {
  it("gives every key's default when it is missing or not JSON", () => {
    for (const pref of Object.values(PREFS) as PrefSpec<unknown>[]) {
      expect(readPref(pref), pref.key).toEqual(pref.fallback);
      if (pref.plain) continue;
      storage.setItem(pref.key, "{not json");
      expect(readPref(pref), pref.key).toEqual(pref.fallback);
    }
  });

  it.each([
    [PREFS.theme, "cobalt2", "cobalt2"],
    [PREFS.theme, "solarized", "default"],
    [PREFS.mode, "dark", "dark"],
    [PREFS.mode, "dim", "system"],
    [PREFS.zoom, "1.5", 1.5],
    [PREFS.zoom, "4", 1],
    [PREFS.zoom, "0.25", 1],
    [PREFS.zoom, '"big"', 1],
    [PREFS.pullsPeople, '"everyone"', "involving"],
    [PREFS.pullsScope, '"mine"', "space"],
    [PREFS.pullsOwner, '""', null],
    [PREFS.pullsOwner, '"acme"', "acme"],
    [PREFS.sidebarCollapsed, '"yes"', false],
    [PREFS.spaces, '{"a":1}', []],
    [PREFS.spaces, '["Work",null,3,"Home"]', ["Work", "Home"]],
    [PREFS.disabledAgents, '["codex",{"h":"pi"}]', ["codex"]],
    [PREFS.composerPrefs, '{"fast":true}', { ...PREFS.composerPrefs.fallback, fast: true }],
    [
      PREFS.composerPrefs,
      '{"harness":7,"modelByHarness":null,"effortByModel":{"m":"high","n":3},"permissionMode":false,"useWorktree":"yes","fast":1}',
      { ...PREFS.composerPrefs.fallback, effortByModel: { m: "high" } },
    ],
    [
      PREFS.composerPrefs,
      '{"harness":"codex","modelByHarness":{"codex":"o3"},"useWorktree":true}',
      { ...PREFS.composerPrefs.fallback, harness: "codex", modelByHarness: { codex: "o3" }, useWorktree: true },
    ],
    [PREFS.recentCommands, JSON.stringify(Array.from({ length: 25 }, (_, i) => `c${i}`)), Array.from({ length: 20 }, (_, i) => `c${i}`)],
    [PREFS.onboarded, "1", "1"],
    [PREFS.starredModelsByHarness, '{"codex":["o3",4],"pi":5,"fx:gateway":[]}', { codex: ["o3"], "fx:gateway": [] }],
    [PREFS.offeredModels, '{"codex":"o3"}', {}],
    [PREFS.boat, '{"auto":true,"minutes":30}', { minutes: 30, auto: true, offered: false }],
    [PREFS.boat, '{"auto":"no","minutes":"x","offered":1}', PREFS.boat.fallback],
  ] as [PrefSpec<unknown>, string, unknown][])("%s read from %s is %j", (pref, stored, read) => {
    storage.setItem(pref.key, stored);
    expect(readPref(pref)).toEqual(read);
  });

  it("writes plain keys as text and the rest as JSON", () => {
    writePref(PREFS.theme, "gruvbox");
    writePref(PREFS.zoom, 1.25);
    writePref(PREFS.projectFilter, null);
    expect(storage.getItem("ulo.theme")).toBe("gruvbox");
    expect(storage.getItem("ulo.zoom")).toBe("1.25");
    expect(storage.getItem("ulo.projectFilter")).toBe("null");
  });

  it("keeps a right panel width per session", () => {
    writePref(rightPanelWidthPref("s1"), 600);
    expect(readPref(rightPanelWidthPref("s1"))).toBe(600);
    expect(readPref(rightPanelWidthPref("s2"))).toBe(512);
    expect(readPref(rightPanelWidthPref(null))).toBe(512);
  });

  it("ignores a storage that refuses writes", () => {
    setStorage({
      getItem: () => null,
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => {},
      length: 0,
    });
    expect(() => writePref(PREFS.zoom, 2)).not.toThrow();
  });
});

describe("preference stores", () => {
  it("share one value per key, notify on change and store it", () => {
    const a = prefStore(PREFS.sidebarWidth);
    const b = prefStore(PREFS.sidebarWidth);
    let seen = 0;
    b.subscribe(() => seen++);
    a.set((w) => w + 10);
    expect(b.get()).toBe(250);
    expect(seen).toBe(1);
    expect(storage.getItem("ulo.sidebarWidth")).toBe("250");
  });
});

describe("reading by key name", () => {
  it("uses the registry's checks for known keys and the given default", () => {
    storage.setItem("ulo.zoom", "9");
    expect(readPref("ulo.zoom", 1)).toBe(1);
    storage.setItem("ulo.theme", "gruvbox");
    expect(readPref<string>("ulo.theme", "default")).toBe("gruvbox");
    expect(readPref("ulo.unlisted", 7)).toBe(7);
    writePref("ulo.unlisted", 8);
    expect(readPref("ulo.unlisted", 7)).toBe(8);
  });
});
