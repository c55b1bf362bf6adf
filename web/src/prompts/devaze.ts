// The overlay's settings as the window applies them: the summon key sent
// with `configure_devaze`, or "off" while the overlay is switched off.
import { call, errorText, isBrowserMode, LOCAL } from "../bridge";
import { platform, type PlatformFlags } from "../frame/platform";
import { PREFS, prefStore } from "../prefs";

export type DevazeKey = "control" | "option" | "command";

export function devazeKeyLabels(flags: Pick<PlatformFlags, "mac" | "windows" | "linux">): Record<DevazeKey, string> {
  if (flags.mac) return { control: "⌃ Control", option: "⌥ Option", command: "⌘ Command" };
  return { control: "Ctrl", option: "Alt", command: flags.windows ? "Win" : "Super" };
}

export function devazeKeyArgument(enabled: boolean, key: DevazeKey): DevazeKey | "off" {
  return enabled ? key : "off";
}

// The overlay runs beside the desktop window only: a page in a browser has
// no shell that starts it, and its server knows none of its commands.
export function overlayReachable(): boolean {
  return platform().desktop && !isBrowserMode();
}

// At start and on every change; only desktop platforms have the overlay.
export function applyDevazeSettings(change: { enabled?: boolean; key?: DevazeKey } = {}): Promise<void> {
  if (!overlayReachable()) return Promise.resolve();
  const enabled = change.enabled ?? prefStore(PREFS.devazeEnabled).get();
  const key = change.key ?? prefStore(PREFS.devazeKey).get();
  return call("configure_devaze", { key: devazeKeyArgument(enabled, key) }, LOCAL).then(
    () => undefined,
    (err) => console.warn(`[devaze] ${errorText(err)}`),
  );
}
