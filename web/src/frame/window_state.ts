// The desktop window's badge, urgency and material, as pure rules (a browser
// tab has none of them).

export interface BadgeSession {
  // An open permission request, question or secret request.
  asking: boolean;
  storedStatus?: string;
  liveStatus?: string;
}

// Sessions that ask something or finished unread ("completed"), the live
// status taken over the stored one.
export function badgeCount(sessions: readonly BadgeSession[]): number {
  return sessions.filter((s) => s.asking || (s.liveStatus ?? s.storedStatus) === "completed").length;
}

// What "set_window_urgent" is called with (Linux only) when the count moves
// from `previous` to `next`; none when nothing is to be said.
export function urgencyChange(previous: number, next: number, focused: boolean): boolean | null {
  if (next === 0 && previous !== 0) return false;
  if (next > previous && !focused) return true;
  return null;
}

export interface Material {
  transparency: boolean;
  vibrancy: boolean;
  // Room kept at the start of the title strip, in pixels.
  leadingSpace: number;
}

// On macOS the default theme in dark mode, or any theme in fullscreen, is
// flat; Windows and Linux are always opaque.
export function windowMaterial(platform: "mac" | "windows" | "linux" | null, theme: string, resolved: "light" | "dark", fullscreen: boolean): Material {
  if (platform !== "mac") return { transparency: false, vibrancy: false, leadingSpace: 48 };
  const flat = fullscreen || (theme === "default" && resolved === "dark");
  return { transparency: !flat, vibrancy: !flat, leadingSpace: fullscreen ? 48 : 114 };
}

export function platformOf(platformString: string): "mac" | "windows" | "linux" | null {
  if (/Mac|iPhone|iPad/.test(platformString)) return "mac";
  if (/Win/.test(platformString)) return "windows";
  if (/Linux/.test(platformString)) return "linux";
  return null;
}
