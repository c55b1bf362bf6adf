// The app themes, the code themes and how a stored choice resolves.
import type { Mode, ThemeId } from "../prefs/registry";

export interface Theme {
  id: ThemeId;
  label: string;
  darkOnly: boolean;
  credit: { name: string; url: string } | null;
  flatInFullscreen: true;
}

export const THEMES: readonly Theme[] = [
  { id: "default", label: "Nolm", darkOnly: false, credit: null, flatInFullscreen: true },
  {
    id: "catppuccin",
    label: "Catppuccin",
    darkOnly: false,
    credit: { name: "Catppuccin", url: "https://github.com/catppuccin/catppuccin" },
    flatInFullscreen: true,
  },
  {
    id: "cobalt2",
    label: "Cobalt2",
    darkOnly: true,
    credit: { name: "Cobalt2", url: "https://github.com/wesbos/cobalt2-vscode" },
    flatInFullscreen: true,
  },
  {
    id: "one-dark-pro",
    label: "One Dark Pro",
    darkOnly: true,
    credit: { name: "One Dark Pro", url: "https://github.com/Binaryify/OneDark-Pro" },
    flatInFullscreen: true,
  },
  {
    id: "gruvbox",
    label: "Gruvbox",
    darkOnly: false,
    credit: { name: "gruvbox", url: "https://github.com/morhetz/gruvbox" },
    flatInFullscreen: true,
  },
];

// Kept equal to the boot script's list in index.html.
export const DARK_ONLY: ReadonlySet<string> = new Set(THEMES.filter((t) => t.darkOnly).map((t) => t.id));

export function themeOf(id: string): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

export function resolveMode(theme: string, mode: Mode, systemDark: boolean): "light" | "dark" {
  if (DARK_ONLY.has(theme)) return "dark";
  if (mode === "system") return systemDark ? "dark" : "light";
  return mode;
}

export function nextThemeId(current: string): ThemeId {
  const at = THEMES.findIndex((t) => t.id === current);
  return THEMES[(at + 1) % THEMES.length].id;
}

export interface CodeTheme {
  id: string;
  label: string;
  light: string;
  dark: string;
}

export const CODE_THEMES: readonly CodeTheme[] = [
  { id: "auto", label: "Match app theme", light: "", dark: "" },
  { id: "pierre", label: "Pierre", light: "pierre-light", dark: "pierre-dark" },
  { id: "github", label: "GitHub", light: "github-light", dark: "github-dark" },
  { id: "vitesse", label: "Vitesse", light: "vitesse-light", dark: "vitesse-dark" },
  { id: "one", label: "One", light: "one-light", dark: "one-dark-pro" },
  { id: "material", label: "Material", light: "material-theme-lighter", dark: "material-theme-palenight" },
  { id: "rose-pine", label: "Rosé Pine", light: "rose-pine-dawn", dark: "rose-pine-moon" },
  { id: "catppuccin", label: "Catppuccin", light: "catppuccin-latte", dark: "catppuccin-mocha" },
  { id: "nord", label: "Nord", light: "min-light", dark: "nord" },
  { id: "night-owl", label: "Night Owl", light: "night-owl-light", dark: "night-owl" },
  { id: "gruvbox", label: "Gruvbox", light: "gruvbox-light-medium", dark: "gruvbox-dark-medium" },
  { id: "tokyo-night", label: "Tokyo Night", light: "min-light", dark: "tokyo-night" },
  { id: "solarized", label: "Solarized", light: "solarized-light", dark: "solarized-dark" },
];

export function codeThemeId(stored: string): string {
  return CODE_THEMES.some((t) => t.id === stored) ? stored : "auto";
}

// "auto" follows the app theme.
export function effectiveCodeTheme(stored: string, appTheme: string): CodeTheme {
  let id = codeThemeId(stored);
  if (id === "auto") {
    const mapped: Record<string, string> = {
      catppuccin: "catppuccin",
      gruvbox: "gruvbox",
      "one-dark-pro": "one",
      cobalt2: "night-owl",
    };
    id = mapped[appTheme] ?? "pierre";
  }
  return CODE_THEMES.find((t) => t.id === id)!;
}
