// Platform flags, read once from the web view's platform string.
export interface PlatformFlags {
  mac: boolean;
  windows: boolean;
  linux: boolean;
  // macOS, Windows or Linux.
  desktop: boolean;
  name: "mac" | "windows" | "linux" | null;
  // "This {machine word}".
  machineWord: string;
}

export function platformFlags(platform: string): PlatformFlags {
  const mac = /Mac|iPhone|iPad/.test(platform);
  const windows = !mac && /Win/.test(platform);
  const linux = !mac && !windows && /Linux/.test(platform);
  return {
    mac,
    windows,
    linux,
    desktop: mac || windows || linux,
    name: mac ? "mac" : windows ? "windows" : linux ? "linux" : null,
    machineWord: mac ? "Mac" : "machine",
  };
}

let flags: PlatformFlags | null = null;
export function platform(): PlatformFlags {
  if (!flags) flags = platformFlags(typeof navigator === "undefined" ? "" : navigator.platform);
  return flags;
}

// The primary modifier is held: Command on a Mac, Control elsewhere.
export function primaryHeld(e: { ctrlKey: boolean; metaKey: boolean }, mac = platform().mac): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}
