import { beforeEach, describe, expect, it } from "vitest";
import { memoryStorage, setStorage, type StorageLike } from "../prefs/storage";
import { createThemeController, type ThemeEnvironment } from "./theme_state";
import { codeThemeId, effectiveCodeTheme, THEMES } from "./themes";

function fakeRoot() {
  const attrs: Record<string, string> = {};
  const classes = new Set<string>();
  return {
    attrs,
    classes,
    setAttribute: (n: string, v: string) => void (attrs[n] = v),
    classList: { toggle: (c: string, on: boolean) => void (on ? classes.add(c) : classes.delete(c)) },
    style: { colorScheme: "" },
  };
}

let storage: StorageLike;
let systemDark = false;
let systemListeners: (() => void)[] = [];
let root: ReturnType<typeof fakeRoot>;
const env = (): ThemeEnvironment => ({
  root,
  systemDark: () => systemDark,
  onSystemChange: (l) => systemListeners.push(l),
});

beforeEach(() => {
  storage = memoryStorage();
  setStorage(storage);
  systemDark = false;
  systemListeners = [];
  root = fakeRoot();
});

describe("theme state", () => {
  it("draws a dark-only theme dark whatever the mode, and the stored mode comes back after it", () => {
    storage.setItem("ulo.theme", "cobalt2");
    storage.setItem("ulo.mode", "light");
    const theme = createThemeController(env());
    expect(theme.get()).toEqual({ theme: "cobalt2", mode: "light", resolved: "dark" });
    theme.toggleMode();
    expect(storage.getItem("ulo.mode")).toBe("light");
    theme.setTheme("catppuccin");
    expect(theme.get().resolved).toBe("light");
    expect(storage.getItem("ulo.mode")).toBe("light");
    expect(root.attrs).toEqual({ "data-theme": "catppuccin", "data-mode": "light" });
    expect(root.classes.has("dark")).toBe(false);
  });

  it("reads unknown stored values as the defaults and follows the system while the mode is system", () => {
    storage.setItem("ulo.theme", "neon");
    storage.setItem("ulo.mode", "dim");
    const theme = createThemeController(env());
    let notified = 0;
    theme.subscribe(() => notified++);
    expect(theme.get()).toEqual({ theme: "default", mode: "system", resolved: "light" });
    systemDark = true;
    systemListeners.forEach((l) => l());
    expect(theme.get().resolved).toBe("dark");
    expect(root.classes.has("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");
    expect(notified).toBe(1);
    theme.setMode("light");
    systemDark = false;
    systemListeners.forEach((l) => l());
    expect(notified).toBe(2);
  });

  it("steps through the themes in order and wraps; toggles light and dark from the resolved mode", () => {
    const theme = createThemeController(env());
    const seen = [];
    for (let i = 0; i < THEMES.length; i++) {
      theme.nextTheme();
      seen.push(theme.get().theme);
    }
    expect(seen).toEqual(["catppuccin", "cobalt2", "one-dark-pro", "gruvbox", "default"]);
    systemDark = true;
    theme.toggleMode();
    expect(theme.get()).toMatchObject({ mode: "dark", resolved: "dark" });
    theme.toggleMode();
    expect(theme.get()).toMatchObject({ mode: "light", resolved: "light" });
  });
});

describe("code themes", () => {
  it.each([
    ["catppuccin", "catppuccin"],
    ["gruvbox", "gruvbox"],
    ["one-dark-pro", "one"],
    ["cobalt2", "night-owl"],
    ["default", "pierre"],
  ])("auto with %s is %s", (app, code) => {
    expect(effectiveCodeTheme("auto", app).id).toBe(code);
  });

  it("reads an unknown stored code theme as auto", () => {
    expect(codeThemeId("monokai")).toBe("auto");
    expect(effectiveCodeTheme("nord", "gruvbox").dark).toBe("nord");
  });
});
