// Appearance: the theme swatches, mode, zoom keys and the side panel.
import { useSyncExternalStore } from "react";
import type { Mode, ThemeId } from "../../prefs";
import { KeyHint, useShortcutLabel } from "../../shortcuts";
import { THEMES, resolveMode, themeController } from "../../theme";
import { Card, RadioGroup, Row, Section, Switch } from "../blocks";
import type { PageContext } from "../tabContext";

interface Palette {
  bg: string;
  panel: string;
  fg: string;
  accent: string;
}

// The colours a swatch is drawn in (the same as the page's own themes).
const PALETTES: Record<ThemeId, { light: Palette; dark: Palette }> = {
  default: {
    light: { bg: "#ffffff", panel: "#f8f9fb", fg: "#1f2328", accent: "#047857" },
    dark: { bg: "#16181d", panel: "#1b1e24", fg: "#e6e6e6", accent: "#34d399" },
  },
  catppuccin: {
    light: { bg: "#eff1f5", panel: "#e6e9ef", fg: "#4c4f69", accent: "#8337e6" },
    dark: { bg: "#1e1e2e", panel: "#181825", fg: "#cdd6f4", accent: "#cba6f7" },
  },
  cobalt2: {
    light: { bg: "#193549", panel: "#15232d", fg: "#ffffff", accent: "#ffc600" },
    dark: { bg: "#193549", panel: "#15232d", fg: "#ffffff", accent: "#ffc600" },
  },
  "one-dark-pro": {
    light: { bg: "#282c34", panel: "#21252b", fg: "#abb2bf", accent: "#61afef" },
    dark: { bg: "#282c34", panel: "#21252b", fg: "#abb2bf", accent: "#61afef" },
  },
  gruvbox: {
    light: { bg: "#fbf1c7", panel: "#f2e5bc", fg: "#3c3836", accent: "#8b5b0f" },
    dark: { bg: "#282828", panel: "#1d2021", fg: "#ebdbb2", accent: "#fabd2f" },
  },
};

function Swatch({ palette }: { palette: Palette }) {
  return (
    <svg className="st-swatch" viewBox="0 0 96 60" width="96" height="60" aria-hidden="true">
      <rect x="0.5" y="0.5" width="95" height="59" rx="6" fill={palette.bg} stroke={palette.panel} />
      <rect x="0.5" y="0.5" width="28" height="59" rx="6" fill={palette.panel} />
      <rect x="6" y="10" width="16" height="3" rx="1.5" fill={palette.fg} opacity="0.6" />
      <rect x="6" y="18" width="12" height="3" rx="1.5" fill={palette.fg} opacity="0.35" />
      <rect x="36" y="12" width="48" height="4" rx="2" fill={palette.fg} opacity="0.8" />
      <rect x="36" y="22" width="36" height="4" rx="2" fill={palette.fg} opacity="0.45" />
      <rect x="36" y="40" width="22" height="9" rx="4.5" fill={palette.accent} />
    </svg>
  );
}

function useTheme() {
  const controller = themeController();
  return useSyncExternalStore(controller.subscribe, controller.get, controller.get);
}

const systemDark = () => typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches;

export function AppearanceTab({ context }: { context: PageContext }) {
  const controller = themeController();
  const state = useTheme();
  const { autoHidePanel: autoHide, onAutoHidePanelChange: setAutoHide, panelSide: side, onPanelSideChange: setSide } = context.values;
  const themeKeys = useShortcutLabel("theme.next");
  const zoomIn = useShortcutLabel("zoom.in");
  const zoomOut = useShortcutLabel("zoom.out");
  const zoomReset = useShortcutLabel("zoom.reset");
  const darkOnly = THEMES.find((t) => t.id === state.theme)?.darkOnly ?? false;
  const zooms = [
    ["In", zoomIn],
    ["Out", zoomOut],
    ["Reset", zoomReset],
  ].filter(([, keys]) => keys !== "");
  return (
    <>
      <Section title="Theme" action={themeKeys ? <kbd className="key-hint">{themeKeys}</kbd> : undefined}>
        <RadioGroup<ThemeId>
          label="Theme"
          variant="swatch"
          value={state.theme}
          onChange={(id) => controller.setTheme(id)}
          options={THEMES.map((t) => ({
            id: t.id,
            label: t.label,
            picture: <Swatch palette={PALETTES[t.id][resolveMode(t.id, state.mode, systemDark())]} />,
          }))}
        />
      </Section>
      <Card>
        {darkOnly ? (
          <Row label="Mode" group description="This theme is dark only." />
        ) : (
          <Row
            label="Mode"
            group
            trailing={<KeyHint ids={["mode.toggle"]} />}
            control={({ labelId }) => (
              <RadioGroup<Mode>
                labelledBy={labelId}
                value={state.mode}
                onChange={(m) => controller.setMode(m)}
                options={[
                  { id: "system", label: "System" },
                  { id: "light", label: "Light" },
                  { id: "dark", label: "Dark" },
                ]}
              />
            )}
          />
        )}
        <Row
          label="Zoom"
          group
          control={() => (
            <span className="st-zoom-keys">
              {zooms.map(([label, keys]) => (
                <span key={label} className="st-zoom-key">
                  {label} <kbd className="key-hint">{keys}</kbd>
                </span>
              ))}
            </span>
          )}
        />
      </Card>
      <Card>
        <Row label="Auto-hide side panel outside Chat" control={({ controlId }) => <Switch id={controlId} checked={autoHide} onChange={setAutoHide} />} />
        <Row
          label="Panel side"
          group
          trailing={<KeyHint ids={["panel.side"]} />}
          control={({ labelId }) => (
            <RadioGroup<"left" | "right">
              labelledBy={labelId}
              value={side}
              onChange={setSide}
              options={[
                { id: "left", label: "Left" },
                { id: "right", label: "Right" },
              ]}
            />
          )}
        />
      </Card>
    </>
  );
}
