import { describe, expect, it } from "vitest";
import { badgeCount, platformOf, urgencyChange, windowMaterial } from "./window_state";

describe("badge and urgency", () => {
  it("counts asking sessions and finished unread ones, the live status first", () => {
    expect(
      badgeCount([
        { asking: true },
        { asking: false, storedStatus: "completed" },
        { asking: false, storedStatus: "completed", liveStatus: "working" },
        { asking: false, storedStatus: "idle", liveStatus: "completed" },
        { asking: false, storedStatus: "idle" },
      ]),
    ).toBe(3);
  });

  it.each([
    [2, 0, false, false],
    [0, 1, false, true],
    [0, 1, true, null],
    [2, 1, false, null],
    [0, 0, false, null],
  ])("from %s to %s (focused %s) says %s", (previous, next, focused, urgent) => {
    expect(urgencyChange(previous, next, focused)).toBe(urgent);
  });
});

describe("window material", () => {
  it("is flat on Windows and Linux and for dark default or fullscreen on macOS", () => {
    expect(windowMaterial("linux", "gruvbox", "light", false)).toEqual({ transparency: false, vibrancy: false, leadingSpace: 48 });
    expect(windowMaterial("mac", "gruvbox", "light", false)).toEqual({ transparency: true, vibrancy: true, leadingSpace: 114 });
    expect(windowMaterial("mac", "default", "dark", false).transparency).toBe(false);
    expect(windowMaterial("mac", "cobalt2", "dark", true)).toEqual({ transparency: false, vibrancy: false, leadingSpace: 48 });
    expect([platformOf("MacIntel"), platformOf("Win32"), platformOf("Linux x86_64"), platformOf("")]).toEqual(["mac", "windows", "linux", null]);
  });
});
