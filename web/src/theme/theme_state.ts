// The theme state: the stored theme and mode, the mode they resolve to, and
// their marks on the root element.
import { PREFS, readPref, writePref, type Mode, type ThemeId } from "../prefs/registry";
import { createStore, type Store } from "../prefs/store";
import { codeThemeId, nextThemeId, resolveMode, DARK_ONLY } from "./themes";

export interface ThemeState {
  theme: ThemeId;
  mode: Mode;
  resolved: "light" | "dark";
}

export interface ThemeEnvironment {
  root: { setAttribute(n: string, v: string): void; classList: { toggle(c: string, on: boolean): void }; style: { colorScheme: string } } | null;
  systemDark(): boolean;
  // Subscribes to changes of the system preference.
  onSystemChange(listener: () => void): void;
  // The desktop window's own theme (absent in a browser).
  setNativeTheme?(theme: "light" | "dark" | null): void;
}

function browserEnvironment(): ThemeEnvironment {
  const query = typeof matchMedia === "undefined" ? null : matchMedia("(prefers-color-scheme: dark)");
  return {
    root: typeof document === "undefined" ? null : document.documentElement,
    systemDark: () => query?.matches ?? false,
    onSystemChange: (listener) => query?.addEventListener("change", listener),
  };
}

export function applyThemeMarks(env: ThemeEnvironment, state: ThemeState): void {
  const root = env.root;
  if (!root) return;
  root.setAttribute("data-theme", state.theme);
  root.setAttribute("data-mode", state.resolved);
  root.classList.toggle("dark", state.resolved === "dark");
  root.style.colorScheme = state.resolved;
}

export interface ThemeController extends Store<ThemeState> {
  setTheme(theme: ThemeId): void;
  setMode(mode: Mode): void;
  nextTheme(): void;
  toggleMode(): void;
}

export function createThemeController(env: ThemeEnvironment = browserEnvironment()): ThemeController {
  const read = (): ThemeState => {
    const theme = readPref(PREFS.theme);
    const mode = readPref(PREFS.mode);
    return { theme, mode, resolved: resolveMode(theme, mode, env.systemDark()) };
  };
  const store = createStore<ThemeState>(read);
  const apply = (theme: ThemeId, mode: Mode) => {
    const state = { theme, mode, resolved: resolveMode(theme, mode, env.systemDark()) };
    applyThemeMarks(env, state);
    writePref(PREFS.theme, theme);
    writePref(PREFS.mode, mode);
    env.setNativeTheme?.(mode === "system" ? null : state.resolved);
    store.set(state);
  };
  let watching = false;
  const watch = () => {
    if (watching) return;
    watching = true;
    env.onSystemChange(() => {
      const current = store.get();
      if (current.mode !== "system") return;
      const resolved = resolveMode(current.theme, "system", env.systemDark());
      applyThemeMarks(env, { ...current, resolved });
      if (resolved !== current.resolved) store.set({ ...current, resolved });
    });
  };
  return {
    get: () => {
      watch();
      return store.get();
    },
    subscribe: (l) => {
      watch();
      return store.subscribe(l);
    },
    set: (next) => {
      const resolved = typeof next === "function" ? next(store.get()) : next;
      apply(resolved.theme, resolved.mode);
    },
    setTheme: (theme) => apply(theme, store.get().mode),
    setMode: (mode) => apply(store.get().theme, mode),
    nextTheme: () => apply(nextThemeId(store.get().theme), store.get().mode),
    toggleMode: () => {
      const current = store.get();
      if (DARK_ONLY.has(current.theme)) return;
      apply(current.theme, current.resolved === "dark" ? "light" : "dark");
    },
  };
}

let pageTheme: ThemeController | null = null;
export function themeController(): ThemeController {
  return (pageTheme ??= createThemeController());
}

export function storedCodeTheme(): string {
  return codeThemeId(readPref(PREFS.codeTheme));
}
