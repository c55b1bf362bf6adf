// The window's side of the settings page: its state in the navigation
// store, the shortcut that opens it, and its chunk loaded on first use (or
// warmed once the page is idle).
import { useCallback, useEffect } from "react";
import { lazyView } from "../frame/lazy";
import { navigation, type SettingsSection } from "../frame/navigation";
import { platform } from "../frame/platform";
import { settingsSections } from "../frame/navigation";
import { useStore } from "../prefs";
import { useShortcut } from "../shortcuts";
import type { SettingsPageProps } from "./SettingsPage";
import { useSettingsValues } from "./values";

const Page = lazyView<SettingsPageProps, typeof import("./SettingsPage")>(() => import("./SettingsPage"), "SettingsPage");

export function openSettings(section?: SettingsSection): void {
  const flags = platform();
  const first = settingsSections(flags.desktop, flags.desktop)[0];
  navigation.set((s) => ({ ...s, settings: { open: true, section: section ?? first } }));
}

export function closeSettings(): void {
  navigation.set((s) => ({ ...s, settings: { ...s.settings, open: false } }));
}

export function SettingsHost() {
  const { settings } = useStore(navigation);
  useShortcut("settings", () => openSettings());
  useEffect(() => {
    const warm = () => void import("./SettingsPage").catch(() => {});
    if (typeof requestIdleCallback === "function") {
      const id = requestIdleCallback(warm);
      return () => cancelIdleCallback(id);
    }
    const t = setTimeout(warm, 2000);
    return () => clearTimeout(t);
  }, []);
  const close = useCallback(() => closeSettings(), []);
  const values = useSettingsValues(settings.open);
  if (!settings.open) return null;
  return <Page open onClose={close} initialTab={settings.section} {...values} />;
}
