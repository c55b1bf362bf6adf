import { describe, expect, it } from "vitest";
import { installEscapeHandler, registerEscape } from "./escape";

function fakeWindow() {
  let listener: ((e: KeyboardEvent) => void) | null = null;
  return {
    target: { addEventListener: (_: string, l: (e: KeyboardEvent) => void) => (listener = l) } as unknown as Window,
    press(init: Partial<KeyboardEvent>) {
      let prevented = false;
      listener!({
        altKey: false,
        ctrlKey: false,
        metaKey: false,
        shiftKey: false,
        defaultPrevented: false,
        ...init,
        preventDefault: () => (prevented = true),
      } as KeyboardEvent);
      return prevented;
    },
  };
}

describe("the global Escape", () => {
  it("runs the one registered action for a plain unhandled Escape only, and always prevents the default of Escape and ⌘.", () => {
    const w = fakeWindow();
    installEscapeHandler(w.target);
    const ran: string[] = [];
    const first = registerEscape(() => ran.push("first"));
    const second = registerEscape(() => ran.push("second"));
    first(); // no longer the registered one: clears nothing
    expect(w.press({ key: "Escape" })).toBe(true);
    expect(w.press({ key: ".", metaKey: true })).toBe(true);
    expect(w.press({ key: "Escape", shiftKey: true })).toBe(true);
    expect(w.press({ key: "Escape", defaultPrevented: true })).toBe(true);
    expect(w.press({ key: "a" })).toBe(false);
    expect(ran).toEqual(["second"]);
    second();
    w.press({ key: "Escape" });
    expect(ran).toHaveLength(1);
  });
});
